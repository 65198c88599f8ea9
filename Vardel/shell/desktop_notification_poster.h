#pragma once

// Work notifications through the desktop's notification server (org.freedesktop.Notifications on
// the session bus). Every call is asynchronous: the GUI thread never waits for the server. The
// server may show notifications when it owns the name or the bus can start it (its capabilities
// answer); then a notification of a project offers its default action only when the server lists
// "actions", and its body is escaped when the server reads "body-markup". A click on a
// notification of ours (ActionInvoked with its id) is handed to onClick; other ids are ignored.

#include "Vardel/app/work_notifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QStringList>

#include <optional>

namespace vardel {

class DesktopNotificationPoster : public QObject, public WorkNotificationPosting {
    Q_OBJECT
public:
    static constexpr auto service = "org.freedesktop.Notifications";
    static constexpr auto path = "/org/freedesktop/Notifications";
    static constexpr auto interface = "org.freedesktop.Notifications";
    // The desktop entry and icon name of the application.
    static constexpr auto desktopEntry = "com.quorvane.Vardel";

    explicit DesktopNotificationPoster(QDBusConnection bus, QObject* parent = nullptr);
    ~DesktopNotificationPoster() override;

    void permission(std::function<void(NotificationPermission)> done) override;
    void requestAuthorization(std::function<void(bool)> done) override;
    void post(const WorkNotification& notification) override;

    // The server's capabilities as last read; none before the first answer.
    const std::optional<QStringList>& capabilities() const { return capabilities_; }
    // Notifications posted and not yet closed, by the server's id.
    qsizetype pendingClicks() const { return clickable_.size(); }

private Q_SLOTS:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    void readCapabilities(std::function<void(bool reachable)> done);
    void send(const WorkNotification& notification);

    QDBusConnection bus_;
    std::optional<QStringList> capabilities_;
    struct Target {
        QUuid projectID;
        std::optional<QString> path;
    };
    QHash<uint, Target> clickable_;
};

}  // namespace vardel
