/*
 * Reads and writes the preferences behind the settings window and tests the ComfyUI server they
 * describe. An edit in PreferencesViewModel goes to AppSettings first and is then reported to the
 * backend, which reads the stored values and not the model's fields. ComfyUIServerCheck turns
 * those values into an endpoint on the calling thread, asks the server on a pool thread and
 * delivers the answer through the application's event loop. Alive flags, stop tokens and a serial
 * number keep a late answer from reaching a destroyed object or a newer test.
 */
#include "Vardel/app/settings_models.h"

#include "diagnostics/beaconry/telemetry_core.h"
#include "diagnostics/faultline/crash_reporting.h"

#include "Vardel/app/app_settings.h"
#include "Vardel/support/pool_handover.h"

#include "comfyui-client/comfyui_client.h"
#include "comfyui-client/comfyui_endpoint.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <exception>
#include <limits>

namespace vardel {

DiagnosticsSwitches DiagnosticsSwitches::facades() {
    // The four functions ask the facades at each call, so the switches hold no copy that could go
    // stale. The two destination flags are read once, here.
    return {[] { return Telemetry::isEnabled(); },
            [](bool on) { Telemetry::setEnabled(on); },
            [] { return CrashReporting::isEnabled(); },
            [](bool on) { CrashReporting::setEnabled(on); },
            Telemetry::buildSends(),
            CrashReporting::buildSends()};
}

namespace {

using Endpoint = comfyui::ComfyUIEndpoint;

// Drops less than QString::trimmed, which removes line breaks too: a port text of "8188" with a
// line break after it keeps the break, and parsePort refuses it.
QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
    return text.mid(begin, end - begin);
}

std::optional<std::string> normalized(const QString& host) { return Endpoint::normalizedHost(host.toStdString()); }

}  // namespace

QString rawValue(PreferencesTab tab) {
    switch (tab) {
    case PreferencesTab::general: return QStringLiteral("general");
    case PreferencesTab::appearance: return QStringLiteral("appearance");
    case PreferencesTab::generation: return QStringLiteral("generation");
    // Leaves the switch for the return below it, so every path returns a value without a default
    // label, and compilers that check switches can still point out an enumerator without a case.
    case PreferencesTab::comfyUI: break;
    }
    return QStringLiteral("comfyUI");
}

std::optional<PreferencesTab> preferencesTabFromRaw(const QString& raw) {
    // Compares with rawValue itself, so reading and writing cannot drift apart. The match is
    // exact: "general" is found, "General" is not.
    for (PreferencesTab tab : allPreferencesTabs)
        if (raw == rawValue(tab)) return tab;
    return std::nullopt;
}

QString label(PreferencesTab tab) {
    switch (tab) {
    case PreferencesTab::general: return QStringLiteral("General");
    case PreferencesTab::appearance: return QStringLiteral("Appearance");
    case PreferencesTab::generation: return QStringLiteral("Image Generation");
    case PreferencesTab::comfyUI: break;
    }
    return QStringLiteral("ComfyUI");
}

const char* symbol(PreferencesTab tab) {
    switch (tab) {
    case PreferencesTab::general: return "gearshape";
    case PreferencesTab::appearance: return "paintbrush";
    case PreferencesTab::generation: return "sparkles";
    case PreferencesTab::comfyUI: break;
    }
    return "server.rack";
}

PreferencesTab storedPreferencesTab(const AppSettings& defaults) {
    const auto stored = defaults.stringValue(QString::fromLatin1(selectedTabKey));
    return (stored ? preferencesTabFromRaw(*stored) : std::nullopt).value_or(PreferencesTab::appearance);
}

bool ComfyUIStoredSettings::enabled(const AppSettings& defaults) {
    return defaults.boolValue(QString::fromLatin1(enabledKey), false);
}

QString ComfyUIStoredSettings::host(const AppSettings& defaults) {
    return defaults.stringValue(QString::fromLatin1(hostKey)).value_or(QString());
}

int ComfyUIStoredSettings::port(const AppSettings& defaults) {
    const auto stored = defaults.integerValue(QString::fromLatin1(portKey));
    // The upper bound keeps the cast below from changing the value: a stored 4294967297 would
    // otherwise become 1 in a 32-bit int.
    if (!stored || *stored < 1 || *stored > std::numeric_limits<int>::max()) return defaultPort;
    return static_cast<int>(*stored);
}

bool ComfyUIStoredSettings::derivedTLS(const QString& host) {
    // An empty or invalid host gives false, as a loopback host does, so TLS turns on by itself
    // only for a valid host elsewhere.
    const auto h = normalized(host);
    return h && !Endpoint::isLoopbackHost(*h);
}

bool ComfyUIStoredSettings::useTLS(const AppSettings& defaults) {
    // Tests whether a choice is stored, not what it is: a stored false is returned and never
    // replaced by the derived value.
    if (auto stored = defaults.boolValue(QString::fromLatin1(useTLSKey))) return *stored;
    return derivedTLS(host(defaults));
}

ComfyUIServerCheck::ComfyUIServerCheck(AppSettings& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {}

ComfyUIServerCheck::~ComfyUIServerCheck() { *alive_ = false; }

// Settings that give no endpoint are answered by calling done before this returns, so a caller
// must have its own state ready first. Otherwise the endpoint is copied into the pool function,
// and later edits don't affect a running check.
void ComfyUIServerCheck::testConnection(std::stop_token stop, std::function<void(ComfyUIConnectionStatus)> done) {
    using Kind = ComfyUIConnectionStatus::Kind;
    const QString host = ComfyUIStoredSettings::host(defaults_).trimmed();
    if (host.isEmpty()) return done({Kind::error, std::nullopt, QStringLiteral("Host not configured"), std::nullopt});
    std::optional<Endpoint> endpoint;
    try {
        endpoint = Endpoint::make(host.toStdString(), ComfyUIStoredSettings::port(defaults_),
                                  ComfyUIStoredSettings::useTLS(defaults_));
    } catch (const Endpoint::Failure& failure) {
        return done({Kind::error, std::nullopt, QString::fromStdString(failure.errorDescription()), std::nullopt});
    }
    // The check may be destroyed while the request runs: the pool thread never touches it, and the
    // answer goes through the application's event loop to the GUI thread, which looks there.
    startHandedOver(QThreadPool::globalInstance(), [alive = alive_, endpoint = *endpoint, stop, done = std::move(done)]() mutable {
        ComfyUIConnectionStatus status;
        try {
            comfyui::ComfyUIClient client(endpoint, std::make_shared<comfyui::ComfyUIConnectionGrant>());
            const auto stats = client.systemStats(stop);
            status.kind = Kind::connected;
            if (stats.system.comfyuiVersion) status.version = QString::fromStdString(*stats.system.comfyuiVersion);
        } catch (const std::exception& error) {
            // The failure becomes an ordinary status, so the caller hears of it through done like
            // any other result.
            status = {Kind::error, std::nullopt, QString::fromUtf8(error.what()), std::nullopt};
        }
        postQueued(QCoreApplication::instance(), [alive = std::move(alive), stop, status, done = std::move(done)] {
            // Looked at only now, on the thread that runs done, because the check may have gone or
            // the stop been requested while the answer waited in the queue.
            if (*alive && !stop.stop_requested()) done(status);
        });
    });
}

// Reads " +8080 " as 8080, while "80 80", "80a" and a lone "-" give none.
std::optional<int> parsePort(const QString& text) {
    const QString trimmed = trimSpacesAndTabs(text);
    if (trimmed.isEmpty()) return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (trimmed[0] == u'+' || trimmed[0] == u'-') {
        negative = trimmed[0] == u'-';
        i = 1;
    }
    if (i == trimmed.size()) return std::nullopt;
    long long value = 0;
    for (; i < trimmed.size(); ++i) {
        const QChar c = trimmed[i];
        if (c < u'0' || c > u'9') return std::nullopt;
        // The value is at most 1,000,000 before this step, so it reaches 10,000,009 at most and
        // fits easily.
        value = value * 10 + (c.unicode() - u'0');
        // Anything this long is no port, and never overflows.
        if (value > 1'000'000) return std::nullopt;
    }
    // A negative number is read only to be refused by the range: "-80" becomes -80, and "-0" stays
    // 0, which is no port either.
    if (negative) value = -value;
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<int>(value);
}

PreferencesViewModel::PreferencesViewModel(AppSettings& defaults, ComfyUISettingsBackend& backend, QObject* parent)
    : QObject(parent), defaults_(defaults), backend_(backend) {}

PreferencesViewModel::~PreferencesViewModel() {
    *alive_ = false;
    // Asks a running test to end early; its callback also finds the alive flag cleared or gone.
    if (testTask_) testTask_->request_stop();
}

// Changes only the shown state. Storing it is the work of setEnabled, which in turn leaves this
// field alone, so a switch that should do both needs both calls.
void PreferencesViewModel::setIsEnabled(bool on) {
    isEnabled_ = on;
    Q_EMIT changed();
}

void PreferencesViewModel::setHost(const QString& host) {
    host_ = host;
    Q_EMIT changed();
    hostDidChange();
}

void PreferencesViewModel::setPortString(const QString& port) {
    portString_ = port;
    Q_EMIT changed();
    hostDidChange();
}

void PreferencesViewModel::hostDidChange() {
    // Without this, load would save halfway: with 9000 stored and "8188" still in the field, its
    // setHost call would write 8188 over the stored port before it was read.
    if (isLoadingSettings_) return;
    resetTest();
    save();
}

std::optional<QString> PreferencesViewModel::hostValidationMessage() const {
    // An empty field is not yet a mistake and gets no message.
    if (trimSpacesAndTabs(host_).isEmpty() || normalized(host_)) return std::nullopt;
    return QString::fromStdString(Endpoint::Failure(Endpoint::Failure::Case::invalidHost).errorDescription());
}

std::optional<QString> PreferencesViewModel::plaintextBlockedMessage() const {
    if (useTLS_) return std::nullopt;
    const auto h = normalized(host_);
    // The counterpart of plaintextWarning, which differs only in the last condition: with TLS off,
    // a valid host that is not loopback gets exactly one of the two texts.
    if (!h || Endpoint::isLoopbackHost(*h) || Endpoint::permitsPlaintext(*h)) return std::nullopt;
    // The same text as the refusal of a connection to such a host.
    return QString::fromStdString(Endpoint::Failure(Endpoint::Failure::Case::plaintextBlockedByMacOS).errorDescription());
}

std::optional<QString> PreferencesViewModel::plaintextWarning() const {
    if (useTLS_) return std::nullopt;
    const auto h = normalized(host_);
    if (!h || Endpoint::isLoopbackHost(*h) || !Endpoint::permitsPlaintext(*h)) return std::nullopt;
    return QStringLiteral("Prompts and images are sent without encryption, so others on the network can read or "
                          "change them. Turn TLS off only for a server on a network you trust that doesn't support "
                          "HTTPS.");
}

void PreferencesViewModel::load() {
    // Restored at the end instead of cleared, so a load started inside another loading step
    // doesn't end that step's protection.
    const bool wasLoading = isLoadingSettings_;
    isLoadingSettings_ = true;
    isEnabled_ = ComfyUIStoredSettings::enabled(defaults_);
    setHost(ComfyUIStoredSettings::host(defaults_));
    setPortString(QString::number(ComfyUIStoredSettings::port(defaults_)));
    useTLS_ = ComfyUIStoredSettings::useTLS(defaults_);
    isLoadingSettings_ = wasLoading;
    Q_EMIT changed();
}

void PreferencesViewModel::writeThroughBackend(const QString& key, const QVariant& value) {
    // Stored before the backend is told, since it may read the settings in answer.
    defaults_.setValue(key, value);
    backend_.settingsDidChange();
}

void PreferencesViewModel::save() {
    writeThroughBackend(QString::fromLatin1(ComfyUIStoredSettings::hostKey), host_.trimmed());
    // A port that doesn't parse leaves the stored one as it was, so a half-typed field does no
    // harm to it.
    if (const auto port = parsePort(portString_))
        writeThroughBackend(QString::fromLatin1(ComfyUIStoredSettings::portKey), QVariant::fromValue<qlonglong>(*port));
    // Until the user chooses, TLS follows the host. The derived value is shown but not stored, as
    // storing it would fix it for later hosts.
    if (!defaults_.contains(QString::fromLatin1(ComfyUIStoredSettings::useTLSKey))) {
        useTLS_ = ComfyUIStoredSettings::derivedTLS(ComfyUIStoredSettings::host(defaults_));
        Q_EMIT changed();
    }
}

void PreferencesViewModel::commit() {
    save();
    // A valid port is already saved. Otherwise the field returns to the stored one: "abc" over a
    // stored 9000 becomes "9000". The loading flag keeps that correction from resetting the test
    // and saving again.
    if (parsePort(portString_)) return;
    isLoadingSettings_ = true;
    setPortString(QString::number(ComfyUIStoredSettings::port(defaults_)));
    isLoadingSettings_ = false;
}

void PreferencesViewModel::setEnabled(bool on) {
    writeThroughBackend(QString::fromLatin1(ComfyUIStoredSettings::enabledKey), on);
}

void PreferencesViewModel::setUseTLS(bool on) {
    useTLS_ = on;
    // From now on the key exists, so save no longer derives TLS from the host.
    writeThroughBackend(QString::fromLatin1(ComfyUIStoredSettings::useTLSKey), on);
    resetTest();
    Q_EMIT changed();
}

void PreferencesViewModel::resetTest() {
    if (testTask_) testTask_->request_stop();
    testTask_.reset();
    // Makes an answer still on its way count as outdated, whatever the backend does with the stop
    // request.
    ++testSerial_;
    isTesting_ = false;
    testStatus_ = {};
    Q_EMIT changed();
}

void PreferencesViewModel::testConnection() {
    if (testTask_) testTask_->request_stop();
    // The backend tests what is stored, so the fields must be written first.
    save();
    isTesting_ = true;
    testStatus_ = {ComfyUIConnectionStatus::Kind::connecting, std::nullopt, {}, std::nullopt};
    // Serial, status and stop source are all set before the backend is called, because it may
    // answer at once; set afterwards, they would overwrite that answer.
    const std::uint64_t serial = ++testSerial_;
    testTask_.emplace();
    Q_EMIT changed();
    backend_.testConnection(testTask_->get_token(), [this, alive = std::weak_ptr<bool>(alive_), serial,
                                                     stop = testTask_->get_token()](ComfyUIConnectionStatus status) {
        auto live = alive.lock();
        // The lock fails once the model is gone, and the flag is false while it is being
        // destroyed. The serial lets only the newest test report.
        if (!live || !*live || stop.stop_requested() || serial != testSerial_) return;
        testStatus_ = status;
        isTesting_ = false;
        // A server that answered turns the integration on, in the field and in the settings. A
        // failed test never turns it off.
        if (status.kind == ComfyUIConnectionStatus::Kind::connected && !isEnabled_) {
            isEnabled_ = true;
            setEnabled(true);
        }
        Q_EMIT changed();
    });
}

}  // namespace vardel

#include "moc_settings_models.cpp"
