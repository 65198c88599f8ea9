#include "Vardel/shell/vardel_main.h"
#include "Vardel/shell/web_page_opener.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/shell/application_identity.h"
#include "Vardel/app/container_config.h"
#include "Vardel/shell/desktop_appearance.h"
#include "Vardel/shell/diagnostics_startup.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/file_uri.h"
#include "Vardel/shell/local_generation_services.h"
#include "Vardel/shell/message_box_dialogs.h"
#include "Vardel/shell/process_switches.h"
#include "Vardel/app/project_opening.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/single_instance.h"
#include "Vardel/shell/standard_services.h"
#include "Vardel/shell/unix_signal_relay.h"
#include "Vardel/shell/vardel_shell.h"
#include "metadata/vips_startup.h"

#include <filesystem>
#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vardel {

namespace {

struct Arguments {
    bool reportStartup = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> items;
    std::string unknownOption;
};

Arguments parse(int argc, char** argv) {
    Arguments a;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsEnded && arg == "--") optionsEnded = true;
        else if (!optionsEnded && arg == "--report-startup") a.reportStartup = true;
        else if (!optionsEnded && (arg == "--help" || arg == "-h")) a.help = true;
        else if (!optionsEnded && arg == "--version") a.version = true;
        else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') a.unknownOption = arg;
        else a.items.push_back(arg);
    }
    return a;
}

QString activationToken() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* value = std::getenv(name); value && *value) return QString::fromUtf8(value);
    return {};
}

}  // namespace

int runVardel(int argc, char** argv, StartWindowContent startWindowContent, ProjectWindowContent projectWindowContent,
              ProgramServices programServices) {
    const Arguments arguments = parse(argc, argv);
    if (arguments.help) {
        std::fputs(commandLineUsage().toUtf8().constData(), stdout);
        return 0;
    }
    if (arguments.version) {
        std::printf("vardel %s\n", applicationVersion().toUtf8().constData());
        return 0;
    }
    if (!arguments.unknownOption.empty()) {
        std::fprintf(stderr, "vardel: unknown option %s (see vardel --help)\n", arguments.unknownOption.c_str());
        return 1;
    }

    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    QStringList uris;
    for (const auto& path : pathsFromArguments(arguments.items, here)) uris.append(fileUriFromPath(path));
    const bool namedSomething = !arguments.items.empty();

    ContainerConfig config = ContainerConfig::standard();
    SingleInstance instance({config.lockFile(), config.runtimeDirectory});
    if (!instance.tryLock() && instance.lockProblem()) {
        // Nobody holds the lock: it cannot be written. The program starts and shows why its
        // library cannot be opened, instead of waiting for an instance that is not there.
        config.libraryFolderNotWritable = instance.lockProblem();
    } else if (!instance.isLocked()) {
        QCoreApplication app(argc, argv);
        if (namedSomething && uris.isEmpty()) {
            std::fprintf(stderr, "vardel: nothing that was named is a local folder or file\n");
            return 1;
        }
        switch (instance.handOver(uris, activationToken(), std::chrono::seconds(10))) {
        case SingleInstance::HandOver::delivered: return 0;
        case SingleInstance::HandOver::refused:
            std::fprintf(stderr, "vardel: nothing that was named can be opened\n");
            return 1;
        case SingleInstance::HandOver::unreachable:
            std::fprintf(stderr, "vardel: Vardel is already running but does not answer\n");
            return 1;
        }
        return 1;
    }

    if (instance.isLocked()) {
        // This launch holds the single-instance lock, so no other Vardel uses the settings file: a
        // lock beside it was left by a launch that was killed while it wrote them. Qt would wait for
        // it to grow stale (half a minute) at the first write, with the window frozen.
        std::error_code ignored;
        std::filesystem::remove(config.settingsFile.string() + ".lock", ignored);
    }
    applyProcessSwitches();
    QApplication app(argc, argv);
    // libvips starts beside the first window, on a thread of its own. Its start wrote VIPSHOME into
    // the environment while this thread read it (the application object, the icon theme's file
    // times), and the program crashed now and then at launch: applyProcessSwitches() sets it
    // first, so the start writes nothing.
    provenix::startVipsInBackground();
    applyApplicationIdentity();
    QApplication::setQuitOnLastWindowClosed(false);

    int exitCode = 0;
    {
        ServiceContainer container;
        // Before any model is listed: a development build's own pins, read once.
        useDevelopmentModelPins();
        registerStandardServices(container, config);
        if (programServices.add) programServices.add(container);
        // Before the library opens, so that a failure to load it can be reported.
        startDiagnostics(container.resolve<AppSettings>(services::appDefaults), std::getenv("VARDEL_TEST_RUN") != nullptr);
        MessageBoxDialogs dialogs;
        ShellPlatform platform;
        platform.dialogs = &dialogs;
        platform.quitPrompts = &dialogs;
        platform.chooseFolder = chooseProjectFolder;
        platform.exit = [](int code) { QCoreApplication::exit(code); };
        platform.launchPasses = config.launchPasses;
        platform.startWindowContent = std::move(startWindowContent);
        platform.projectWindowContent = std::move(projectWindowContent);
        platform.localGenerationSettings = std::move(programServices.localGenerationSettings);
        platform.desktopAppearance = [] { return std::make_unique<DesktopAppearance>(QDBusConnection::sessionBus()); };
        platform.openUrl = [](const QUrl& url, std::function<void(bool)> done) { openWebPage(url, std::move(done)); };
        VardelShell shell(container, config, platform);

        if (instance.isLocked()) instance.listen(
            [&shell](const QStringList& requested, const QString&) { return shell.openRequest(requested); });
        UnixSignalRelay relay({SIGTERM, SIGINT});
        QObject::connect(&relay, &UnixSignalRelay::received, &shell,
                         [&shell](int) { shell.requestQuit(QuitReason::signal); });
        if (arguments.reportStartup) {
            QObject::connect(&shell, &VardelShell::firstWindowPainted, &shell, [] {
                std::printf("vardel: first window painted\n");
                std::fflush(stdout);
            });
            QObject::connect(&shell, &VardelShell::windowCameUp, &shell, [](const QString& identifier) {
                std::printf("vardel: window %s\n", identifier.toUtf8().constData());
                std::fflush(stdout);
            });
        }

        shell.start(namedSomething);
        if (programServices.launched) programServices.launched(container);
        if (namedSomething && !shell.openRequest(uris))
            AppLogger::ui().notice("Nothing named on the command line could be opened");
        exitCode = app.exec();
        // Work of the services on the thread pool ends before the services do.
        QThreadPool::globalInstance()->waitForDone();
    }
    // The loads that ended meanwhile posted their results, which hold what the loads used.
    dropPostedEvents();
    return exitCode;
}

void dropPostedEvents() {
    // Qt deletes what it removes here after it has let go of its lock. What the deleted calls held
    // may post again as it goes (a deleteLater): a second pass takes that.
    for (int pass = 0; pass < 2; ++pass) QCoreApplication::removePostedEvents(nullptr);
}

}  // namespace vardel
