/*
 * Puts file paths on the clipboard and asks the desktop's file manager over D-Bus to select files.
 * An empty list is refused by both functions before they touch the desktop. The copy is finished
 * and checked on return, while the file manager answers later through the event loop, so its
 * fallback can run after the caller has moved on.
 */
#include "Vardel/app/base/file_sharing.h"

#include "Vardel/support/app_logger.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringList>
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
    // No parent and no delete here: setMimeData takes ownership.
    auto* data = new QMimeData;
    data->setText(paths.join(QLatin1Char('\n')));
    data->setUrls(urls);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(data);
    // setMimeData reports no result, so the text is read back and compared.
    const QMimeData* held = clipboard->mimeData();
    return held && held->text() == paths.join(QLatin1Char('\n'));
}

void revealInFileManager(const FileList& files) {
    if (files.empty()) return;
    // Captured by value below, since the caller's list may be gone when the reply arrives.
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
        // Deferred, because this runs inside the watcher's own signal.
        watcher->deleteLater();
    });
}

}  // namespace vardel
