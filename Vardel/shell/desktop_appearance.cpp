#include "Vardel/shell/desktop_appearance.h"

#include "Vardel/support/app_logger.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QElapsedTimer>

namespace vardel {

namespace {

constexpr auto colorSchemeKey = "color-scheme";
constexpr auto contrastKey = "contrast";

constexpr auto interfaceNamespace = "org.gnome.desktop.interface";
constexpr auto animationsKey = "enable-animations";

// The portal's answers hold the value in one or two variants (Read wraps it twice).
QVariant unwrap(QVariant value) {
    for (int depth = 0; depth < 3 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace

DesktopAppearance::DesktopAppearance(QDBusConnection bus, std::chrono::milliseconds initialWait, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    QElapsedTimer timer;
    timer.start();
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0), initialWait - std::chrono::milliseconds(timer.elapsed()));
    };
    read(QString::fromLatin1(appearanceNamespace), QString::fromLatin1(colorSchemeKey), initialWait);
    read(QString::fromLatin1(appearanceNamespace), QString::fromLatin1(contrastKey), left());
    read(QString::fromLatin1(interfaceNamespace), QString::fromLatin1(animationsKey), left());
    // After the first calls: a connection made a moment ago may not take a signal hook yet.
    const bool following =
        bus_.connect(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                     QString::fromLatin1(settingsInterface), QStringLiteral("SettingChanged"), QStringList(),
                     QStringLiteral("ssv"), this, SLOT(settingChanged(QString,QString,QDBusVariant)));
    if (!following) AppLogger::ui().error("The desktop portal's changes cannot be followed");
}

DesktopAppearance::~DesktopAppearance() = default;

void DesktopAppearance::read(const QString& group, const QString& key, std::chrono::milliseconds wait) {
    const auto call = [&group, &key](const char* method) {
        QDBusMessage m =
            QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                           QString::fromLatin1(settingsInterface), QString::fromLatin1(method));
        m << group << key;
        return m;
    };
    // The answer, or what to do without one.
    enum class Outcome { taken, noPortal, tryOlder, later };
    const auto take = [this, group, key](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage) {
            if (!reply.arguments().isEmpty()) {
                hasPortal_ = true;
                apply(group, key, unwrap(reply.arguments().first()));
            }
            return Outcome::taken;
        }
        // Portals before ReadOne have only Read.
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) return Outcome::tryOlder;
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")) return Outcome::later;
        return Outcome::noPortal;
    };
    const char* method = "ReadOne";
    if (wait.count() > 0) {
        Outcome outcome = take(bus_.call(call(method), QDBus::Block, static_cast<int>(wait.count())));
        if (outcome == Outcome::tryOlder) {
            method = "Read";
            outcome = take(bus_.call(call(method), QDBus::Block, static_cast<int>(wait.count())));
        }
        if (outcome != Outcome::later) return;
    }
    // A portal slower than the wait (one being started, say) is taken when it answers.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call(method)), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [take](QDBusPendingCallWatcher* w) {
        take(w->reply());
        w->deleteLater();
    });
}

void DesktopAppearance::apply(const QString& group, const QString& key, const QVariant& value) {
    const bool isNumber = value.typeId() == QMetaType::UInt || value.typeId() == QMetaType::Int;
    if (group == QLatin1String(appearanceNamespace) && key == QLatin1String(colorSchemeKey) && isNumber) {
        const uint v = value.toUInt();
        const ColorScheme scheme = v == 1 ? ColorScheme::dark : v == 2 ? ColorScheme::light : ColorScheme::noPreference;
        if (scheme == scheme_) return;
        scheme_ = scheme;
    } else if (group == QLatin1String(appearanceNamespace) && key == QLatin1String(contrastKey) && isNumber) {
        const bool high = value.toUInt() == 1;
        if (high == highContrast_) return;
        highContrast_ = high;
    } else if (group == QLatin1String(interfaceNamespace) && key == QLatin1String(animationsKey) &&
               value.typeId() == QMetaType::Bool) {
        const bool reduce = !value.toBool();
        if (reduce == reduceMotion_) return;
        reduceMotion_ = reduce;
    } else {
        return;
    }
    Q_EMIT changed();
}

void DesktopAppearance::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    hasPortal_ = true;
    apply(group, key, unwrap(QVariant::fromValue(value)));
}

}  // namespace vardel

#include "moc_desktop_appearance.cpp"
