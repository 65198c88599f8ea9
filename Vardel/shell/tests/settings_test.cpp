// The settings window: the stored pane and its wrong values, every control writing its setting at
// once, the ComfyUI connection rules (ports, hosts, TLS texts), the connection test and its
// cancellation, and photographs of the four panes in each look.
#include "Vardel/app/settings_models.h"
#include "Vardel/shell/settings_window.h"
#include "comfyui-client/comfyui_endpoint.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/hint_icon.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/shell/app_theme.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/app/work_notifications.h"
#include "Vardel/support/testing/event_pump.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vardel {
namespace {

using Kind = ComfyUIConnectionStatus::Kind;

// A ComfyUI backend that answers tests when told to.
struct FakeBackend : ComfyUISettingsBackend {
    // Only counted, with no stored detail. The tests ask that the count rise above zero, so they
    // don't depend on how many reports one edit makes.
    void settingsDidChange() override { ++changes; }
    // Keeps the request open instead of answering it, so a test decides when and in which order
    // answers arrive. The token stays tied to the caller's stop source, so a later stop shows in
    // the stored copy.
    void testConnection(std::stop_token stop, std::function<void(ComfyUIConnectionStatus)> done) override {
        tests.push_back({std::move(stop), std::move(done)});
    }
    // Answers the test at index i; a stopped test's answer is the backend's to drop, but the
    // model must ignore it too.
    void answer(std::size_t i, ComfyUIConnectionStatus status) { tests.at(i).done(status); }
    // One request as the model made it. The callback is kept even after a stop, which is what lets
    // a test deliver an answer that comes too late.
    struct Test {
        std::stop_token stop;
        std::function<void(ComfyUIConnectionStatus)> done;
    };
    // Entries are never removed, so an index is the number of the request: the first call to
    // testConnection is 0, and it stays 0 after it was answered or stopped.
    std::vector<Test> tests;
    int changes = 0;
};

// Each test gets a new fixture and so a new folder and an empty settings file. The members build
// on each other from top to bottom: the settings need the folder's path, and the model needs the
// settings and the backend. Keep that order, because destruction runs it backwards and lets the
// model go before what it refers to.
class SettingsTest : public ::testing::Test {
protected:
    AppSettings& settings() { return defaults; }

    QTemporaryDir dir;
    AppSettings defaults{std::filesystem::path(dir.path().toStdString()) / "settings.json"};
    FakeBackend backend;
    PreferencesViewModel model{defaults, backend};
};

// A stored value selects a pane only when it is exactly that pane's raw text. Anything else falls
// back to Appearance instead of failing.
TEST_F(SettingsTest, TheStoredPaneAndItsWrongValues) {
    // The number 2 is the tab index of Image Generation, yet it gives Appearance: a stored number
    // is not read as an index. Case counts too, so "comfyUI" is found while "comfyui" and
    // "Generation" are not.
    const std::vector<std::pair<QVariant, PreferencesTab>> rows{
        {QVariant(), PreferencesTab::appearance},           {"Generation", PreferencesTab::appearance},
        {"", PreferencesTab::appearance},                   {QVariant::fromValue<qlonglong>(2), PreferencesTab::appearance},
        {"general", PreferencesTab::general},               {"generation", PreferencesTab::generation},
        {"comfyUI", PreferencesTab::comfyUI},               {"comfyui", PreferencesTab::appearance},
    };
    for (const auto& [stored, tab] : rows) {
        defaults.setValue(selectedTabKey, stored);
        EXPECT_EQ(storedPreferencesTab(defaults), tab) << stored.toString().toStdString();
    }
    // The label is for display and the raw value is for storage. They differ, so a label can be
    // reworded without losing stored choices, but a raw value can't.
    EXPECT_EQ(label(PreferencesTab::generation), "Image Generation");
    EXPECT_EQ(rawValue(PreferencesTab::comfyUI), "comfyUI");
}

// A port is a whole number from 1 to 65535. Spaces and tabs around it and a leading plus are
// accepted; a trailing newline, a lone sign or a letter is not.
TEST_F(SettingsTest, PortsAreReadLikeTheUserMeantThem) {
    // The rows on both sides of each limit are here: 0 and 1, 65535 and 65536. The twenty-digit
    // number is larger than 64 bits can hold and must give nothing, not a wrapped value that
    // happens to be a port.
    const std::vector<std::pair<QString, std::optional<int>>> rows{
        {"8188", 8188}, {"70000", std::nullopt}, {"0", std::nullopt}, {"+8080", 8080}, {" 8080 ", 8080},
        {"\t443\t", 443}, {"80a", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt}, {"-1", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"65535", 65535}, {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"8080\n", std::nullopt}, {"1", 1},
    };
    for (const auto& [text, port] : rows) EXPECT_EQ(parsePort(text), port) << text.toStdString();
}

// The steps share one model and one settings file, so each expectation rests on what the steps
// before it stored.
TEST_F(SettingsTest, TheConnectionModelStoresWhatIsValidAndNothingWhileLoading) {
    model.load();
    EXPECT_FALSE(model.isEnabled());
    EXPECT_EQ(model.host(), "");
    EXPECT_EQ(model.portString(), "8188");
    EXPECT_FALSE(model.useTLS());
    // Were the defaults written here, they would later look like the user's own choices, and TLS
    // could no longer follow the host as it does below.
    EXPECT_EQ(defaults.allKeys(), QStringList());  // loading writes nothing

    // The spaces at both ends are dropped before the host is stored.
    model.setHost("  studio.example.com ");
    EXPECT_EQ(defaults.stringValue(ComfyUIStoredSettings::hostKey), QString("studio.example.com"));
    EXPECT_TRUE(model.useTLS());  // a remote host with no stored choice
    // TLS was derived from the host and not chosen, so it is derived again: on for the public name
    // above, off for the loopback address.
    model.setHost("127.0.0.1");
    EXPECT_FALSE(model.useTLS());

    // Nobody typed a port so far. 8188 is the value the wrong entries below must leave in place.
    EXPECT_EQ(defaults.integerValue(ComfyUIStoredSettings::portKey), 8188);
    // A wrong entry goes through two stages. While it is being typed, the stored port stays as it
    // was and the text is left alone; commit() then puts the stored port back into the field.
    for (const QString bad : {"70000", "0", "80a", ""}) {
        model.setPortString(bad);
        EXPECT_EQ(defaults.integerValue(ComfyUIStoredSettings::portKey), 8188) << bad.toStdString();
        model.commit();
        EXPECT_EQ(model.portString(), "8188");
    }
    // A valid text is stored at once, without commit(), and as a number: the spaces here and the
    // plus sign below don't reach the settings.
    model.setPortString(" 8080 ");
    EXPECT_EQ(defaults.integerValue(ComfyUIStoredSettings::portKey), 8080);
    model.setPortString("+9000");
    EXPECT_EQ(defaults.integerValue(ComfyUIStoredSettings::portKey), 9000);
    // commit() returns to the last stored port, here 9000, and not to the default 8188.
    model.setPortString("x");
    model.commit();
    EXPECT_EQ(model.portString(), "9000");

    // Once the user chose TLS, saving keeps the choice.
    model.setUseTLS(true);
    model.setHost("localhost");
    EXPECT_TRUE(model.useTLS());
    EXPECT_EQ(defaults.boolValue(ComfyUIStoredSettings::useTLSKey), true);
    model.setEnabled(true);
    EXPECT_EQ(defaults.boolValue(ComfyUIStoredSettings::enabledKey), true);
    EXPECT_GT(backend.changes, 0);

    // A stored port of 0 or below reads as the default.
    defaults.setInteger(ComfyUIStoredSettings::portKey, -5);
    // The -5 was written to the settings directly, not through the model, so the model has to read
    // them again.
    model.load();
    EXPECT_EQ(model.portString(), "8188");
}

// A host can be refused for its form, refused because it would be reached without encryption, or
// accepted with a warning. The table fixes which of these applies, and the end checks that the
// client library gives the same refusal.
TEST_F(SettingsTest, HostsAndTheirTexts) {
    // At most one of the three flags is set in a row, since the messages exclude each other in
    // these cases.
    struct Row {
        QString host;
        bool tls;
        bool invalid, blocked, warning;
    };
    // The port has its own field, so "studio:8188" is invalid, while the colons of the bracketed
    // "[::1]" are part of the address. The two rows for comfy.example.com differ only in TLS,
    // which alone lifts the refusal. Loopback hosts without TLS don't even get the warning that
    // private ones get.
    const std::vector<Row> rows{
        {"", false, false, false, false},
        {"http://studio", false, true, false, false},
        {"studio:8188", false, true, false, false},
        {"user@studio", false, true, false, false},
        {"studio/path", false, true, false, false},
        {"st\u00fcdio", false, true, false, false},
        {"[::1]", false, false, false, false},
        {"localhost", false, false, false, false},
        {"comfy.example.com", false, false, true, false},
        {"comfy.example.com", true, false, false, false},
        {"studio.local", false, false, false, true},
        {"192.168.1.20", false, false, false, true},
        {"studio", false, false, false, true},
    };
    // setUseTLS() counts as the user's choice, so the setHost() after it leaves TLS alone. Without
    // that, comfy.example.com would switch TLS on by itself and the row that expects a refusal
    // would find none.
    for (const Row& row : rows) {
        model.setUseTLS(row.tls);
        model.setHost(row.host);
        EXPECT_EQ(model.hostValidationMessage().has_value(), row.invalid) << row.host.toStdString();
        EXPECT_EQ(model.plaintextBlockedMessage().has_value(), row.blocked) << row.host.toStdString();
        EXPECT_EQ(model.plaintextWarning().has_value(), row.warning) << row.host.toStdString();
    }
    // The loop ended on "studio", which has a warning but no refusal. The message dereferenced
    // below exists only for a public name without TLS.
    model.setUseTLS(false);
    model.setHost("comfy.example.com");
    // The hint and the refusal of a connection give this system's reason, in the same words.
    EXPECT_EQ(*model.plaintextBlockedMessage(),
              "Vardel allows unencrypted connections only to private network addresses (such as 192.168.x.x or "
              "10.x.x.x), .local names and single-word host names. Turn on TLS for this server.");
    // make() reports a refusal by throwing. Reaching the line after the call is therefore the
    // failure, and an exception of another type isn't caught here and fails the test as well.
    try {
        (void)comfyui::ComfyUIEndpoint::make("comfy.example.com", 8188, false);
        ADD_FAILURE() << "a plain connection to a public name was accepted";
    } catch (const comfyui::ComfyUIEndpoint::Failure& failure) {
        // Compared with the model's text and not with a second literal, so the two can't drift
        // apart unnoticed.
        EXPECT_EQ(QString::fromStdString(failure.errorDescription()), *model.plaintextBlockedMessage());
    }
}

// The backend sees four requests, addressed by index: 0 is replaced by 1, 1 succeeds, 2 is
// cancelled by an edit, and 3 fails.
TEST_F(SettingsTest, AConnectionTestCanBeReplacedOrCancelled) {
    model.setHost("studio.local");
    model.testConnection();
    EXPECT_TRUE(model.isTesting());
    EXPECT_EQ(model.testStatus().kind, Kind::connecting);
    model.testConnection();  // a second test before the first answers
    // Must hold before going on, because the next lines index into both entries.
    ASSERT_EQ(backend.tests.size(), 2u);
    // Starting a new test asks the old one to stop. The backend may still answer, so the model has
    // to tell the two apart by itself.
    EXPECT_TRUE(backend.tests[0].stop.stop_requested());
    // An error is sent on purpose: if the model took this late answer, the status would change
    // from connecting to error.
    backend.answer(0, {Kind::error, std::nullopt, "late", std::nullopt});
    EXPECT_EQ(model.testStatus().kind, Kind::connecting);
    backend.answer(1, {Kind::connected, QString("0.3.60"), {}, std::nullopt});
    EXPECT_EQ(model.testStatus(), (ComfyUIConnectionStatus{Kind::connected, QString("0.3.60"), {}, std::nullopt}));
    EXPECT_FALSE(model.isTesting());
    // A successful test turns the integration on and stores that.
    EXPECT_TRUE(model.isEnabled());
    EXPECT_EQ(defaults.boolValue(ComfyUIStoredSettings::enabledKey), true);

    // Editing the host during a test cancels it and its answer is ignored.
    model.testConnection();
    model.setHost("other.local");
    // The host now differs from the one being tested, so an answer would describe a server the
    // fields no longer name.
    EXPECT_TRUE(backend.tests[2].stop.stop_requested());
    EXPECT_FALSE(model.isTesting());
    EXPECT_EQ(model.testStatus().kind, Kind::disconnected);
    // A success is the telling answer here, because accepting it would claim a connection to the
    // new host, which was never tried.
    backend.answer(2, {Kind::connected, std::nullopt, {}, std::nullopt});
    EXPECT_EQ(model.testStatus().kind, Kind::disconnected);

    // A failed test leaves the switch alone.
    model.setIsEnabled(false);
    // The earlier success left the integration on. It starts from off here so that an answer that
    // wrongly switched it on would be seen.
    model.setEnabled(false);
    model.testConnection();
    backend.answer(3, {Kind::error, std::nullopt, "Connection refused", QString("port 8188")});
    EXPECT_FALSE(model.isEnabled());
    EXPECT_EQ(defaults.boolValue(ComfyUIStoredSettings::enabledKey), false);
}

// With no host or an invalid one there is nothing to ask, so the callback runs before
// testConnection() returns. The test relies on that: it runs no event loop between the call and
// the check.
TEST(ComfyUIServerCheckTest, SettingsThatNameNoServerFailAtOnce) {
    QTemporaryDir dir;
    AppSettings defaults(std::filesystem::path(dir.path().toStdString()) / "s.json");
    ComfyUIServerCheck check(defaults);
    std::optional<ComfyUIConnectionStatus> status;
    // The empty braces make a stop token without a source, which can never be asked to stop.
    check.testConnection({}, [&](ComfyUIConnectionStatus s) { status = s; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message, "Host not configured");
    defaults.setString(ComfyUIStoredSettings::hostKey, "http://studio");
    // Cleared so that the answer to the first call can't pass for the answer to the second.
    status.reset();
    check.testConnection({}, [&](ComfyUIConnectionStatus s) { status = s; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, Kind::error);
    EXPECT_TRUE(status->message.contains("host name"));
}

// One HTTP server on the loopback address that answers one request for the server's statistics
// once it is told to.
class HeldStatsServer {
public:
    // The port is left at 0, which lets the system pick a free one, and getsockname() reads back
    // which it was. If any step fails, port() stays 0 and no thread is started, so a test must
    // check the port before using the server.
    HeldStatsServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Started last, when the port is known and the socket listens. The thread serves one
        // connection and ends.
        thread_ = std::thread([this] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            char request[4096];
            (void)::recv(connection, request, sizeof request, 0);
            {
                // The lock covers only the flags and the wait. It is let go before the reply is
                // sent, so sending never holds up release() or waitAsked().
                std::unique_lock lock(mutex_);
                asked_ = true;
                changed_.notify_all();
                // The flag is checked before sleeping, so a release() that came before the request
                // isn't lost; the reply then goes out at once.
                changed_.wait(lock, [this] { return released_; });
            }
            const std::string body = R"({"system":{"os":"posix","python_version":"3.12.3","embedded_python":false,)"
                                     R"("comfyui_version":"0.3.57","ram_total":1,"ram_free":1},"devices":[]})";
            // The length is taken from the body, so the statistics above can be edited without
            // touching the header.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(connection);
        });
    }
    // The order matters. release() frees a thread that holds its reply, the shutdown is there for
    // one still waiting in accept(), and only after the join is the descriptor closed, so the
    // thread never uses a number that may already belong to something else.
    ~HeldStatsServer() {
        release();
        ::shutdown(listener_, SHUT_RDWR);
        // There is no thread to join when the constructor gave up early.
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    // Needs no lock: the port is written before the thread starts and never changes after.
    int port() const { return port_; }
    // Blocks the calling thread until the request has arrived, and gives false after 30 seconds.
    bool waitAsked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return asked_; });
    }
    // May be called more than once; the destructor calls it again after a test already has.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    // This flag and the next are shared between the server's thread and the test's, and are read
    // and written only under the mutex.
    bool asked_ = false;
    bool released_ = false;
    std::thread thread_;
};

// The check asks on a pool thread and answers on the GUI thread; a check destroyed while its request
// is out answers nothing, and nothing of it is touched after.
TEST(ComfyUIServerCheckTest, AServerAnswersOnTheGuiThreadAndAGoneCheckAnswersNothing) {
    // Both passes hold the reply back until the request has surely arrived. Only then is it
    // certain that the check is destroyed in the middle of a request and not before it began.
    QTemporaryDir dir;
    AppSettings defaults(std::filesystem::path(dir.path().toStdString()) / "s.json");
    for (const bool destroyFirst : {false, true}) {
        SCOPED_TRACE(destroyFirst ? "check destroyed while the server holds its reply" : "check kept");
        // A new server for each pass, since one serves a single request. Its port changes too, so
        // the settings are written again below.
        HeldStatsServer server;
        ASSERT_NE(server.port(), 0);
        defaults.setString(ComfyUIStoredSettings::hostKey, "127.0.0.1");
        defaults.setInteger(ComfyUIStoredSettings::portKey, server.port());
        auto check = std::make_unique<ComfyUIServerCheck>(defaults);
        std::optional<ComfyUIConnectionStatus> status;
        bool onGuiThread = false;
        check->testConnection({}, [&](ComfyUIConnectionStatus s) {
            onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            status = std::move(s);
        });
        // This blocks the GUI thread without running its event loop, so it succeeds only if the
        // request is sent from another thread.
        ASSERT_TRUE(server.waitAsked());
        if (destroyFirst) check.reset();
        server.release();
        if (destroyFirst) {
            // That nothing happens can't be waited for, so the event loop runs for half a second
            // to give a stray answer the chance to show up.
            test::pumpFor(500);
            EXPECT_FALSE(status) << "a check that is gone answers nothing";
            continue;
        }
        // The answer comes through the GUI thread's event loop, so the loop has to run while
        // waiting. The status is dereferenced next, hence the assertion.
        ASSERT_TRUE(test::pumpUntil([&] { return status.has_value(); }));
        EXPECT_TRUE(onGuiThread);
        EXPECT_EQ(status->kind, Kind::connected) << status->message.toStdString();
        EXPECT_EQ(status->version, QString("0.3.57"));
    }
}

// Adds the real window to the fixture above. The view is declared last because it takes references
// to the theme, the notifications and the model, and so it is also the first to be destroyed.
class SettingsViewTest : public SettingsTest {
protected:
    // A fixed size keeps the photographs comparable and gives the wrapping check a known width.
    SettingsViewTest() { view.resize(560, 440); }
    // The appearance outlives a single test, so it is put back to light for the next one.
    ~SettingsViewTest() override { applyAppearance(Appearance::light); }
    // Looks a control up by its object name at any depth. Renaming a control in the window
    // therefore breaks these tests, and the failure names the one that is missing.
    template <typename T>
    T* find(const char* name) {
        T* w = view.findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // The second round handles events that were posted while the first was running.
    void settle() { QCoreApplication::processEvents(); QCoreApplication::processEvents(); }

    ThemeController theme{defaults, nullptr, [](Appearance a) { applyAppearance(a); }};
    WorkNotificationService notifications{std::make_shared<SilentNotificationPoster>(), defaults};
    SettingsView view{defaults, theme, notifications, model};
};

TEST_F(SettingsViewTest, TheStoredPaneShowsAndAChoiceIsStored) {
    // Tab indexes and the enum's values are the same numbers, which is why the tests cast between
    // them.
    EXPECT_EQ(view.currentIndex(), static_cast<int>(PreferencesTab::appearance));
    EXPECT_EQ(view.tabText(2), "Image Generation");
    view.setCurrentIndex(static_cast<int>(PreferencesTab::comfyUI));
    EXPECT_EQ(defaults.stringValue(selectedTabKey), QString("comfyUI"));
    // Another window asks for the General pane.
    defaults.setString(selectedTabKey, "general");
    // No reload is called: the view follows the setting when it changes.
    EXPECT_EQ(view.currentIndex(), static_cast<int>(PreferencesTab::general));
}

// One long pass over one window. Later steps use what earlier ones left, such as the host typed
// before the port and the look chosen before the photographs, so steps can't be moved freely.
TEST_F(SettingsViewTest, EveryControlWritesItsSetting) {
    auto* reopen = find<QCheckBox>("reopenLastProject");
    // Checked although nothing is stored, so the default is on and the first click stores false.
    EXPECT_TRUE(reopen->isChecked());
    reopen->click();
    EXPECT_EQ(defaults.boolValue(reopenLastProjectKey), false);

    auto* notify = find<QCheckBox>("notifyWorkFinished");
    EXPECT_TRUE(notify->isChecked());
    notify->click();
    EXPECT_EQ(defaults.boolValue(WorkNotificationService::enabledKey), false);
    // The click before switched notifications off. The note about missing permission needs them on
    // again.
    notify->click();
    settle();
    // On, and the silent poster is never allowed: the note shows.
    auto* note = find<QLabel>("notificationsDenied");
    view.setCurrentIndex(0);
    // isVisible() is true only if the widget and all its parents are shown, so both the right pane
    // and the window itself have to be open.
    view.show();
    settle();
    EXPECT_TRUE(note->isVisible());

    auto* generation = find<QCheckBox>("generationVisible");
    EXPECT_TRUE(generation->isChecked());
    generation->click();
    EXPECT_EQ(defaults.boolValue(generationVisibleKey), false);

    find<QRadioButton>("theme-dark")->click();
    EXPECT_EQ(defaults.stringValue(ThemeController::themeKey), QString("dark"));
    EXPECT_EQ(theme.look(), Appearance::dark);

    auto* enabled = find<QCheckBox>("comfyUIEnabled");
    enabled->click();
    EXPECT_EQ(defaults.boolValue(ComfyUIStoredSettings::enabledKey), true);
    view.setCurrentIndex(static_cast<int>(PreferencesTab::comfyUI));
    auto* host = find<QLineEdit>("comfyUIHost");
    auto* test = find<QPushButton>("testConnection");
    settle();
    // The integration is on, but without a host there is nothing to test.
    EXPECT_FALSE(test->isEnabled());
    QTest::keyClicks(host, "http://x");
    settle();
    EXPECT_EQ(defaults.stringValue(ComfyUIStoredSettings::hostKey), QString("http://x"));
    // isVisibleTo() leaves out whether the window itself is on the screen and asks only about the
    // widgets below it.
    EXPECT_TRUE(find<HintIcon>("hostHint")->isVisibleTo(&view));
    // Any text in the host field enables the button, even an invalid host, which has its own hint
    // beside it.
    EXPECT_TRUE(test->isEnabled());
    auto* port = find<QLineEdit>("comfyUIPort");
    // Selected so that the typing replaces the port that is there instead of adding to it.
    port->selectAll();
    QTest::keyClicks(port, "80a");
    QTest::keyClick(port, Qt::Key_Return);
    settle();
    // "8" and "80" were ports and were stored as they were typed; "80a" is put back.
    EXPECT_EQ(defaults.integerValue(ComfyUIStoredSettings::portKey), 80);
    EXPECT_EQ(port->text(), "80");
    find<QCheckBox>("comfyUITLS")->click();
    EXPECT_EQ(defaults.boolValue(ComfyUIStoredSettings::useTLSKey), true);
    test->click();
    settle();
    // The button stays off while a test runs. The clicks further down work only because each
    // earlier test was answered first.
    EXPECT_FALSE(test->isEnabled());
    ASSERT_FALSE(backend.tests.empty());
    backend.answer(backend.tests.size() - 1, {Kind::error, std::nullopt, "Connection refused", std::nullopt});
    settle();
    // The result label keeps to a short verdict; the reason goes to the hint and to the label
    // below it.
    EXPECT_EQ(find<QLabel>("testResult")->text(), "Connection failed");
    EXPECT_EQ(find<HintIcon>("testResultHint")->hintText(), "Connection refused");
    // The reason is on the pane, readable without the tooltip.
    auto* reason = find<QLabel>("testReason");
    EXPECT_TRUE(reason->isVisibleTo(&view));
    EXPECT_EQ(reason->text(), "Connection refused");
    // Needed before the first photograph, because the dark theme chosen above is still in force.
    applyAppearance(Appearance::light);
    settle();
    test::saveScreenshot(view, QStringLiteral("settings-comfyUI-test-failed-light"));
    applyAppearance(Appearance::dark);
    settle();
    test::saveScreenshot(view, QStringLiteral("settings-comfyUI-test-failed-dark"));
    applyAppearance(Appearance::light);
    // A long reason wraps inside the pane; a later success takes it away.
    const QString longReason = QStringLiteral(
        "ComfyUI answers, but its WebSocket does not open. A proxy in front of it may not forward WebSocket connections.");
    test->click();
    settle();
    backend.answer(backend.tests.size() - 1, {Kind::error, std::nullopt, longReason, QString("HTTP 502")});
    settle();
    EXPECT_EQ(reason->text(), longReason);
    // The label's geometry is in its parent's coordinates, so its right edge compares directly
    // with the parent's width.
    EXPECT_LE(reason->geometry().right(), reason->parentWidget()->width()) << "the reason wraps inside its section";
    // The hint adds the detail after a blank line, while the label on the pane shows the message
    // alone.
    EXPECT_EQ(find<HintIcon>("testResultHint")->hintText(), longReason + "\n\nHTTP 502");
    test::saveScreenshot(view, QStringLiteral("settings-comfyUI-test-failed-long-light"));
    test->click();
    settle();
    backend.answer(backend.tests.size() - 1, {Kind::connected, QString("0.3.60"), {}, std::nullopt});
    settle();
    EXPECT_FALSE(reason->isVisibleTo(&view));
}

// The program hands the Image Generation pane its local generation section; without one the pane
// keeps its own header.
TEST_F(SettingsViewTest, TheGenerationPaneHoldsTheSectionTheProgramMakes) {
    // A QPointer becomes null when its widget is deleted, so the check below proves both that the
    // section was made and that it still exists.
    QPointer<QWidget> made;
    SettingsView withSection(defaults, theme, notifications, model, nullptr, [&made](QWidget* parent) {
        auto* section = new QLabel(QStringLiteral("Local Generation"), parent);
        section->setObjectName("programSection");
        made = section;
        return section;
    });
    QWidget* pane = withSection.pane(static_cast<int>(PreferencesTab::generation));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->parentWidget(), pane);
    EXPECT_EQ(pane->findChild<QWidget*>("localGenerationHint"), nullptr);
    EXPECT_NE(pane->findChild<QCheckBox*>("generationVisible"), nullptr) << "the visibility switch stays";
    // The counterpart: the fixture's view was given no section and has the header. This shows that
    // the name looked up above is the right one and that its absence there means something.
    EXPECT_NE(view.pane(static_cast<int>(PreferencesTab::generation))->findChild<HintIcon*>("localGenerationHint"),
              nullptr);
}

TEST_F(SettingsViewTest, ThePanesInEachLook) {
    model.load();
    // TLS is switched off after the host is set, since a public host may switch it on. The
    // pictures then show the refusal of plain connections next to a successful result. The test
    // comes last, because editing a field would cancel it.
    model.setHost("comfy.example.com");
    model.setUseTLS(false);
    model.testConnection();
    backend.answer(0, {Kind::connected, QString("0.3.60"), {}, std::nullopt});
    view.show();
    // The looks are the outer loop, so the same open window is restyled twice and must keep its
    // icons through each change.
    for (Appearance look : {Appearance::light, Appearance::dark, Appearance::highContrast}) {
        applyAppearance(look);
        const char* name = look == Appearance::light ? "light" : look == Appearance::dark ? "dark" : "high-contrast";
        for (PreferencesTab tab : allPreferencesTabs) {
            view.setCurrentIndex(static_cast<int>(tab));
            settle();
            test::saveScreenshot(view, QStringLiteral("settings-%1-%2").arg(rawValue(tab), name));
            // Every tab has its icon in every look, the first shown included, wherever the desktop's
            // icon theme has the two that the symbol table lacks.
            if (!QIcon::fromTheme("preferences-system").isNull() && !QIcon::fromTheme("preferences-desktop-theme").isNull()) {
                EXPECT_FALSE(view.tabIcon(static_cast<int>(tab)).isNull()) << rawValue(tab).toStdString() << " in " << name;
            }
        }
    }
}

}  // namespace
}  // namespace vardel
