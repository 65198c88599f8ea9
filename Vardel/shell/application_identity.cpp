#include "Vardel/shell/application_identity.h"

#include "Vardel/components/symbol_icons.h"
#include "Vardel/shell/single_instance.h"

#include <QApplication>

namespace vardel {

// Made by the build from the project's version (application_version.cpp.in).
const char* builtApplicationVersion();

QString applicationVersion() { return QString::fromLatin1(builtApplicationVersion()); }

QIcon applicationIcon() {
    // The freedesktop icon folders, which a platform without a desktop theme does not search.
    SymbolIcons::ensureIconTheme();
    static const QIcon builtIn(QStringLiteral(":/shell/com.quorvane.Vardel.svg"));
    return QIcon::fromTheme(QString::fromLatin1(applicationIconName), builtIn);
}

void applyApplicationIdentity() {
    QApplication::setApplicationName(QStringLiteral("Vardel"));
    QApplication::setOrganizationName(QStringLiteral("Vardel"));
    QApplication::setApplicationVersion(applicationVersion());
    QApplication::setDesktopFileName(QString::fromLatin1(SingleInstance::defaultBusName));
    QApplication::setWindowIcon(applicationIcon());
}

QString commandLineUsage() {
    return QStringLiteral(
        "Usage: vardel [OPTION...] [FOLDER|FILE|file:ADDRESS ...]\n"
        "Organises the images, videos and audio that AI image generators make.\n"
        "Opens each named folder as a project (a named file opens its folder); with nothing named,\n"
        "opens the projects of the last session or the start window. A second launch hands what it\n"
        "names to the running Vardel.\n"
        "\n"
        "Options:\n"
        "  -h, --help            show this help and exit\n"
        "      --version         show the version and exit\n"
        "      --report-startup  print a line when the first window is painted and one when\n"
        "                        each window comes up\n"
        "\n"
        "See vardel(1) for the files and the environment it reads.\n");
}

}  // namespace vardel
