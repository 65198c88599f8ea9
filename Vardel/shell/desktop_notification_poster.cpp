#include "Vardel/shell/desktop_notification_poster.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace vardel {

DesktopNotificationPoster::DesktopNotificationPoster(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    bus_.connect(QString(), QString::fromLatin1(path), QString::fromLatin1(interface), QStringLiteral("ActionInvoked"),
                 this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(QString(), QString::fromLatin1(path), QString::fromLatin1(interface),
                 QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

DesktopNotificationPoster::~DesktopNotificationPoster() = default;

void DesktopNotificationPoster::readCapabilities(std::function<void(bool)> done) {
    if (!bus_.isConnected()) return done(false);
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(interface), QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, done = std::move(done)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError()) return done(false);
        capabilities_ = reply.value();
        done(true);
    });
}

void DesktopNotificationPoster::permission(std::function<void(NotificationPermission)> done) {
    readCapabilities([done = std::move(done)](bool reachable) {
        done(reachable ? NotificationPermission::allowed : NotificationPermission::denied);
    });
}

void DesktopNotificationPoster::requestAuthorization(std::function<void(bool)> done) {
    // The desktop asks nobody: a server that answers shows notifications.
    readCapabilities(std::move(done));
}

void DesktopNotificationPoster::post(const WorkNotification& notification) {
    if (capabilities_) return send(notification);
    readCapabilities([this, notification](bool reachable) {
        if (reachable) send(notification);
    });
}

void DesktopNotificationPoster::send(const WorkNotification& notification) {
    const QStringList& caps = *capabilities_;
    QString body = notification.body;
    // Names of projects and models are text, never markup.
    if (caps.contains(QStringLiteral("body-markup"))) body = body.toHtmlEscaped();
    QStringList actions;
    if (notification.projectID && caps.contains(QStringLiteral("actions")))
        actions << QStringLiteral("default") << QStringLiteral("Show");
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(desktopEntry));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(interface), QStringLiteral("Notify"));
    call << QStringLiteral("Vardel") << 0u << QString::fromLatin1(desktopEntry) << notification.title << body << actions
         << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    std::optional<Target> target;
    if (notification.projectID && !actions.isEmpty()) target = Target{*notification.projectID, notification.path};
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, target](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<uint> reply = *w;
        if (reply.isError() || !target) return;
        clickable_.insert(reply.value(), *target);
    });
}

void DesktopNotificationPoster::actionInvoked(uint id, const QString& actionKey) {
    Q_UNUSED(actionKey);
    const auto it = clickable_.constFind(id);
    if (it == clickable_.constEnd()) return;
    const Target target = *it;
    clickable_.erase(it);
    if (onClick) onClick(target.projectID, target.path);
}

void DesktopNotificationPoster::notificationClosed(uint id, uint reason) {
    Q_UNUSED(reason);
    // A click's ActionInvoked comes before the close; an id seen closed can no longer be clicked.
    clickable_.remove(id);
}

}  // namespace vardel

#include "moc_desktop_notification_poster.cpp"
