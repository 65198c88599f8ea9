#include "Vardel/components/share_button.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/open_with.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/support/app_logger.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QUrl>

namespace vardel {

bool copyFilePaths(const FileList& files) {
    if (files.empty()) return false;
    QStringList paths;
    QList<QUrl> urls;
    for (const auto& file : files) {
        paths << QString::fromStdString(file.string());
        urls << QUrl::fromLocalFile(paths.back());
    }
    auto* data = new QMimeData;
    data->setText(paths.join(QLatin1Char('\n')));
    data->setUrls(urls);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(data);
    const QMimeData* held = clipboard->mimeData();
    return held && held->text() == paths.join(QLatin1Char('\n'));
}

void revealInFileManager(const FileList& files) {
    if (files.empty()) return;
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(files.front().parent_path().string()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QStringList uris;
    for (const auto& file : files) uris << QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [watcher, folder] {
        const QDBusPendingReply<> reply = *watcher;
        if (reply.isError()) {
            AppLogger::ui().info("no file manager answered on the session bus: {}", reply.error().message().toStdString());
            QDesktopServices::openUrl(folder);
        }
        watcher->deleteLater();
    });
}

ShareButton::ShareButton(std::function<FileList()> files, QWidget* parent) : QToolButton(parent), files_(std::move(files)) {
    setText(tr("Share"));
    setToolTip(tr("Share"));
    setAccessibleName(tr("Share"));
    setIcon(SymbolIcons::icon("square.and.arrow.up", systemColors(QGuiApplication::palette()).label));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setAutoRaise(true);
    connect(this, &QToolButton::clicked, this, &ShareButton::press);
}

void ShareButton::fillShareMenu(QMenu& menu, const FileList& files, QWidget* chooserParent) {
    QAction* copy = menu.addAction(files.size() == 1 ? tr("Copy File Path") : tr("Copy %1 File Paths").arg(files.size()));
    connect(copy, &QAction::triggered, &menu, [files] { copyFilePaths(files); });
    QAction* reveal = menu.addAction(tr("Show in File Manager"));
    connect(reveal, &QAction::triggered, &menu, [files] { revealInFileManager(files); });
    menu.addSeparator();
    QMenu* send = menu.addMenu(tr("Send With"));
    fillOpenWithMenu(*send, files, chooserParent);
}

QMenu* ShareButton::openMenu() const { return menu_.data(); }

void ShareButton::press() {
    // Asked now, so the files are those of this moment.
    const FileList files = files_ ? files_() : FileList{};
    if (files.empty()) return;
    if (menu_) menu_->close();
    menu_ = new QMenu(this);
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    fillShareMenu(*menu_, files, window());
    menu_->popup(mapToGlobal(QPoint(0, height())));
}

}  // namespace vardel

#include "moc_share_button.cpp"
