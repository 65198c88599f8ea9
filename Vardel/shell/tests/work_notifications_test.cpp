// Work notifications: what is posted for batches of generations, model work and the upscaler,
// when nothing is, the once-per-run permission request and clicks; then the desktop poster
// against a notification server of the test's own on a private session bus.
#include "Vardel/app/work_notifications.h"

#include "Vardel/generation/generation_job.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/shell/desktop_notification_poster.h"
#include "Vardel/shell/tests/child_process.h"
#include "Vardel/shell/tests/shell_fixture.h"
#include "Vardel/support/thread_handover.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace vardel {
namespace {

// Tests work notifications at two levels. The service tests feed job lists, saved outputs and
// model states into WorkNotificationService and read what reached this in-memory poster, which
// answers at once, so they need no event loop. The desktop tests run DesktopNotificationPoster
// against FakeNotificationServer, which lives on its own thread and is reached over a private bus;
// there answers arrive through the event loop, so the tests pump it until a condition holds. The
// server has to be published before the poster connects, and withdrawn while its thread still
// runs.
struct RecordingPoster : WorkNotificationPosting {
    void permission(std::function<void(NotificationPermission)> done) override {
        ++permissionReads;
        done(current);
    }
    void requestAuthorization(std::function<void(bool)> done) override {
        ++requests;
        done(grants);
    }
    void post(const WorkNotification& n) override { posted.push_back(n); }
    NotificationPermission current = NotificationPermission::notDetermined;
    bool grants = true;
    int permissionReads = 0;
    int requests = 0;
    std::vector<WorkNotification> posted;
};

GenerationJob job(const QUuid& id, const QUuid& project, GenerationJobStatus status) {
    GenerationJob j;
    j.id = id;
    j.projectID = project;
    j.status = std::move(status);
    return j;
}

// Members are built in the order they are declared: the settings file needs the directory, and the
// service needs the poster and the settings. The callbacks set in the constructor capture this and
// read the fixture when they are called, so a test can change active halfway through. Only
// portraits has a name; other yields nullopt, which leads to titles without a project.
class WorkNotificationServiceTest : public ::testing::Test {
protected:
    WorkNotificationServiceTest() {
        service.isAppActive = [this] { return active; };
        service.projectName = [this](const QUuid& id) -> std::optional<QString> {
            if (id == portraits) return QString("Portraits");
            return std::nullopt;
        };
    }
    // The job comes before the paths here but after them in SavedGenerationOutputs. The job id is
    // what lets the service count the images towards a batch.
    void saved(const QUuid& project, const QUuid& jobID, std::vector<std::string> paths) {
        service.outputsSaved(SavedGenerationOutputs{project, std::move(paths), jobID});
    }

    QTemporaryDir dir;
    AppSettings settings{std::filesystem::path(dir.path().toStdString()) / "settings.json"};
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    WorkNotificationService service{poster, settings};
    bool active = false;
    QUuid portraits = QUuid::createUuid();
    QUuid other = QUuid::createUuid();
    QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
};

TEST(WorkNotificationTextsTest, Batches) {
    const QUuid p = QUuid::createUuid();
    struct Row {
        int saved, failed;
        std::optional<QString> name;
        QString title, body;
    };
    // One saved image is enough for the title to say the images are ready, with failures only
    // added to the body; the failure title needs a batch with nothing saved. The counts 1 and 3 or
    // 4 cover singular and plural.
    const std::vector<Row> rows{
        {0, 1, "Portraits", "Generation failed in Portraits", "1 job failed."},
        {0, 3, "Portraits", "Generation failed in Portraits", "3 jobs failed."},
        {1, 0, "Portraits", "Images ready in Portraits", "1 image was saved."},
        {4, 0, "Portraits", "Images ready in Portraits", "4 images were saved."},
        {4, 1, "Portraits", "Images ready in Portraits", "4 images were saved, 1 job failed."},
        {2, 2, std::nullopt, "Images ready", "2 images were saved, 2 jobs failed."},
    };
    for (const Row& row : rows) {
        FinishedBatch batch;
        for (int i = 0; i < row.saved; ++i) batch.savedPaths.push_back(QString("out/%1.png").arg(i));
        batch.failedJobs = row.failed;
        const WorkNotification n = batchFinishedNotification(p, row.name, batch);
        EXPECT_EQ(n.title, row.title);
        EXPECT_EQ(n.body, row.body);
        EXPECT_EQ(n.projectID, p);
        // A click leads to the first saved image, so a batch of four carries out/0.png and a batch
        // with only failures carries no path.
        EXPECT_EQ(n.path, row.saved ? std::optional<QString>("out/0.png") : std::nullopt);
    }
    EXPECT_EQ(modelWorkFinishedNotification("Z-Image Turbo", true, ModelWork::importing),
              (WorkNotification{"Z-Image Turbo is ready", "The import finished.", std::nullopt, std::nullopt}));
    EXPECT_EQ(modelWorkFinishedNotification("The model", false, ModelWork::download).title,
              "The model could not be downloaded");
    EXPECT_EQ(modelWorkFinishedNotification("M", false, ModelWork::conversion),
              (WorkNotification{"M could not be converted", "Open Vardel to see what went wrong.", std::nullopt,
                                std::nullopt}));
}

// Follows three jobs of one project to the end. Jobs a and b save two images each, but c is still
// queued or running, so nothing is posted. When c fails, no live job is left and the batch goes
// out as 4 saved and 1 failed, with the first path saved, gen/1.png. The failure counts because c
// was seen live in earlier lists.
TEST_F(WorkNotificationServiceTest, ABatchIsPostedOnceNoJobOfItsProjectIsLive) {
    using S = GenerationJobStatus;
    service.jobsChanged({job(a, portraits, S::queued()), job(b, portraits, S::running(1, 4)),
                         job(c, portraits, S::queued())});
    saved(portraits, a, {"gen/1.png", "gen/2.png"});
    service.jobsChanged({job(a, portraits, S::completed()), job(b, portraits, S::running(2, 4)),
                         job(c, portraits, S::queued())});
    saved(portraits, b, {"gen/3.png", "gen/4.png"});
    service.jobsChanged({job(a, portraits, S::completed()), job(b, portraits, S::completed()),
                         job(c, portraits, S::running(0, 0))});
    EXPECT_TRUE(poster->posted.empty());
    service.jobsChanged({job(a, portraits, S::completed()), job(b, portraits, S::completed()),
                         job(c, portraits, S::failed("Out of memory"))});
    ASSERT_EQ(poster->posted.size(), 1u);
    EXPECT_EQ(poster->posted[0], (WorkNotification{"Images ready in Portraits", "4 images were saved, 1 job failed.",
                                                   portraits, QString("gen/1.png")}));
    // Consumed: the same list again posts nothing.
    service.jobsChanged({job(a, portraits, S::completed())});
    EXPECT_EQ(poster->posted.size(), 1u);
    // Outputs without a job are not counted.
    service.outputsSaved(SavedGenerationOutputs{portraits, {"x.png"}, std::nullopt});
    EXPECT_TRUE(service.batches().empty());
}

// Batches are kept per project: the end of a in portraits neither waits for b in other nor posts
// anything, since a cancelled job with no outputs is neither a success nor a failure. When b
// completes, its notification has no project name in the title but still carries the project's id
// for the click.
TEST_F(WorkNotificationServiceTest, CancelledJobsAndOtherProjects) {
    using S = GenerationJobStatus;
    service.jobsChanged({job(a, portraits, S::running(0, 0)), job(b, other, S::running(0, 0))});
    service.jobsChanged({job(a, portraits, S::cancelled()), job(b, other, S::running(1, 2))});
    EXPECT_TRUE(poster->posted.empty());
    saved(other, b, {"o.png"});
    service.jobsChanged({job(a, portraits, S::cancelled()), job(b, other, S::completed())});
    ASSERT_EQ(poster->posted.size(), 1u);
    EXPECT_EQ(poster->posted[0].title, "Images ready");
    EXPECT_EQ(poster->posted[0].projectID, other);
    // A job never seen live adds nothing when it fails.
    service.jobsChanged({job(c, portraits, S::failed("boom"))});
    EXPECT_EQ(poster->posted.size(), 1u);
}

TEST_F(WorkNotificationServiceTest, NothingForTheProjectInFrontOrWithTheSettingOff) {
    using S = GenerationJobStatus;
    // One whole batch: the job is seen live, its output is saved, then it completes. The output
    // has to come before the last list, because that list is what closes the batch. Running the
    // same job id again starts a new batch.
    const auto batch = [&] {
        service.jobsChanged({job(a, portraits, S::running(0, 0))});
        saved(portraits, a, {"p.png"});
        service.jobsChanged({job(a, portraits, S::completed())});
    };
    // A notification is held back only when the app is active and the project is the key one.
    // Clearing a project that is not the key one changes nothing, so a window that closes late
    // can't clear the key set by another. Once portraits is cleared, the app is still active but
    // the batch is posted.
    active = true;
    service.setKeyProjectID(portraits);
    batch();
    EXPECT_TRUE(poster->posted.empty());
    EXPECT_TRUE(service.batches().empty());  // discarded, not kept for later
    service.clearKeyProjectID(other);
    EXPECT_EQ(service.keyProjectID(), portraits);
    service.clearKeyProjectID(portraits);
    batch();  // the picker or another window in front
    EXPECT_EQ(poster->posted.size(), 1u);

    // With the app in the background the batch would be posted, so the count staying at 1 is due
    // to the setting alone.
    settings.setBool(WorkNotificationService::enabledKey, false);
    active = false;
    batch();
    EXPECT_EQ(poster->posted.size(), 1u);
    settings.setString(WorkNotificationService::enabledKey, "no");  // not a Boolean: on
    EXPECT_TRUE(service.isEnabled());
    batch();
    EXPECT_EQ(poster->posted.size(), 2u);
}

// The request waits for the first live work: reading the permission with false does not ask. The
// poster's own current value stays notDetermined, so the allowed seen afterwards comes from the
// answer to the request. A new job, the setting switched off and on, and an upscaler download then
// leave the count at 1.
TEST_F(WorkNotificationServiceTest, PermissionIsAskedForOncePerRun) {
    using S = GenerationJobStatus;
    EXPECT_EQ(service.permission(), NotificationPermission::notDetermined);
    service.refreshPermission(false);
    EXPECT_EQ(poster->requests, 0);
    service.jobsChanged({job(a, portraits, S::running(0, 0))});
    EXPECT_EQ(poster->requests, 1);
    EXPECT_EQ(service.permission(), NotificationPermission::allowed);
    service.jobsChanged({});
    service.jobsChanged({job(b, portraits, S::queued())});
    service.setEnabled(false);
    service.setEnabled(true);
    service.upscalerStateChanged(UpscalerInstallState::downloading, "SeedVR2");
    EXPECT_EQ(poster->requests, 1);
    EXPECT_EQ(settings.boolValue(WorkNotificationService::enabledKey), true);
}

TEST_F(WorkNotificationServiceTest, ModelWorkAndTheUpscaler) {
    using M = LocalModelWorkState;
    // Only zimage has a name; for flux the lookup gives nullopt and the text falls back to "The
    // model".
    const auto names = [](const std::string& id) -> std::optional<QString> {
        if (id == "zimage") return QString("Z-Image Turbo");
        return std::nullopt;
    };
    bool conversionError = false;
    const auto errors = [&](const std::string&) { return conversionError; };
    service.modelStatesChanged({{"zimage", M::downloading}, {"flux", M::ready}}, names, errors);
    service.modelStatesChanged({{"zimage", M::ready}, {"flux", M::ready}}, names, errors);
    ASSERT_EQ(poster->posted.size(), 1u);  // flux was never seen in progress
    EXPECT_EQ(poster->posted[0].title, "Z-Image Turbo is ready");
    EXPECT_EQ(poster->posted[0].body, "The download finished.");
    EXPECT_FALSE(poster->posted[0].projectID);

    service.modelStatesChanged({{"flux", M::downloading}}, names, errors);
    service.modelStatesChanged({{"flux", M::failed}}, names, errors);
    EXPECT_EQ(poster->posted.back().title, "The model could not be downloaded");
    // Going from downloading back to notInstalled is neither a success nor a failure, so the count
    // stays at 2.
    service.modelStatesChanged({{"flux", M::downloading}}, names, errors);
    service.modelStatesChanged({{"flux", M::notInstalled}}, names, errors);
    EXPECT_EQ(poster->posted.size(), 2u);

    // The model ends as ready, yet the reported conversion error turns the result into a failure.
    // The text names the conversion, although the run began as an import.
    conversionError = true;
    for (M state : {M::importing, M::validating, M::converting, M::ready})
        service.modelStatesChanged({{"zimage", state}}, names, errors);
    EXPECT_EQ(poster->posted.back().title, "Z-Image Turbo could not be converted");
    // A model that leaves the store's states is forgotten without a word.
    service.modelStatesChanged({{"zimage", M::downloading}}, names, errors);
    service.modelStatesChanged({}, names, errors);
    service.modelStatesChanged({{"zimage", M::ready}}, names, errors);
    EXPECT_EQ(poster->posted.size(), 3u);

    service.upscalerStateChanged(UpscalerInstallState::downloading, "SeedVR2 3B");
    service.upscalerStateChanged(UpscalerInstallState::ready, "SeedVR2 3B");
    EXPECT_EQ(poster->posted.back(), (WorkNotification{"SeedVR2 3B is ready", "The download finished.", std::nullopt,
                                                       std::nullopt}));
    // Model and upscaler work belongs to no project, so an active app is enough to hold its
    // notification back; no key project is set here.
    active = true;
    service.upscalerStateChanged(UpscalerInstallState::downloading, "SeedVR2 3B");
    service.upscalerStateChanged(UpscalerInstallState::failed, "SeedVR2 3B");
    EXPECT_EQ(poster->posted.size(), 4u);
}

// openProject reads the request inside the callback, because a window opened by the click may look
// for it straight away. If the request were set only afterwards, that window would find nothing to
// show. It then stays set until clearShowRequest.
TEST_F(WorkNotificationServiceTest, AClickPublishesTheRequestBeforeOpeningTheProject) {
    std::vector<std::string> order;
    service.openProject = [&](const QUuid& id) {
        ASSERT_TRUE(service.showRequest());
        EXPECT_EQ(service.showRequest()->projectID, id);
        order.push_back("open");
    };
    poster->onClick(portraits, QString("gen/1.png"));
    EXPECT_EQ(order, std::vector<std::string>{"open"});
    EXPECT_EQ(service.showRequest(), (WorkNotificationService::ShowRequest{portraits, QString("gen/1.png")}));
    service.clearShowRequest();
    EXPECT_FALSE(service.showRequest());
}

// A notification server on its own thread and connection. It can be held in GetCapabilities,
// so that the client's side shows it never waits.
class FakeNotificationServer : public QObject {
    Q_OBJECT
public:
    FakeNotificationServer(QString address, QStringList capabilities)
        : address_(std::move(address)), capabilities_(std::move(capabilities)) {}

    struct Call {
        QString summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    // Returns a copy made under the lock, since Notify may be adding to the list on the server's
    // thread while the test reads it.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // A blocking call of a slot on the server's thread. Qt blocks the caller on a semaphore of its
    // own, which the thread sanitizer does not see: the hand-overs both ways are marked, and the
    // slot's arguments (on this thread's stack) are read there only after the take-over.
    template <typename... Args>
    void call(const char* slot, Args... args) {
        // The caller must be on another thread than the server's, and the server's event loop must
        // be running: a blocking queued call waits for that loop, so otherwise it would not
        // return. The inner call finds the slot by name and runs it directly, as it is on the
        // right thread by then.
        handOver(this);
        handingOver([&] {
            QMetaObject::invokeMethod(
                this,
                [this, slot, args...] {
                    takeOver(this);
                    QMetaObject::invokeMethod(this, slot, Qt::DirectConnection, args...);
                    handOver(this);
                },
                Qt::BlockingQueuedConnection);
        });
        takeOver(this);
    }
    // Set by the test's thread and read by the server's, hence atomic. While it is true, each
    // GetCapabilities call uses up one permit of the semaphore.
    std::atomic<bool> held{false};
    QSemaphore release;

public Q_SLOTS:
    // Opens the connection on the server's thread, under a name different from the client's, so
    // the two are separate peers on the bus. The object is registered before the service name, so
    // a client that sees the name also finds the object behind it.
    void publish() {
        Marked marked(this);
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "fake-notifications"));
        bus_->registerObject(DesktopNotificationPoster::path, DesktopNotificationPoster::interface, this,
                             QDBusConnection::ExportAllSlots);
        bus_->registerService(DesktopNotificationPoster::service);
    }
    QStringList GetCapabilities() {
        if (held) release.acquire();
        return capabilities_;
    }
    // ExportAllSlots offers this slot on the bus, so its name and argument types have to match
    // what the client calls. Ids follow from the number of calls: the first notification gets 1 +
    // 40 = 41, the second 42, and tests can rely on these numbers.
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int timeout) {
        Q_UNUSED(app);
        Q_UNUSED(replaces);
        Q_UNUSED(icon);
        Q_UNUSED(timeout);
        std::lock_guard lock(mutex_);
        calls_.push_back({summary, body, actions, hints});
        return uint(calls_.size() + 40);
    }
    // Plays the user's click: a signal with the notification's id and the key of the chosen
    // action. The key is the same "default" that the poster sends in its actions.
    void invoke(uint id) {
        Marked marked(this);
        QDBusMessage signal = QDBusMessage::createSignal(DesktopNotificationPoster::path,
                                                         DesktopNotificationPoster::interface, "ActionInvoked");
        signal << id << QString("default");
        bus_->send(signal);
    }
    void withdraw() {
        Marked marked(this);
        bus_->unregisterService(DesktopNotificationPoster::service);
        // Drops this copy before the connection is closed by name, since Qt keeps a connection
        // open as long as a QDBusConnection still refers to it.
        bus_.reset();
        QDBusConnection::disconnectFromBus("fake-notifications");
    }

private:
    // A slot run by call(): takes over from the caller first and hands back when it returns.
    struct Marked {
        explicit Marked(const void* token) : token(token) { takeOver(token); }
        ~Marked() { handOver(token); }
        const void* token;
    };
    QString address_;
    QStringList capabilities_;
    // Guards calls_. Notify is run by a message from the bus and not through call(), so it has no
    // Marked of its own and relies on this lock.
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::unique_ptr<QDBusConnection> bus_;
};

class DesktopPosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
    }
    // Runs after the test's own poster is gone. The withdrawal is a blocking call and needs the
    // server's loop, so it comes before quit. A skipped test gets here too, with no server and a
    // thread that was not started, for which wait returns at once.
    ~DesktopPosterTest() override {
        if (server) {
            server->call("withdraw");
            delete server;
        }
        serverThread.quit();
        serverThread.wait();
        QDBusConnection::disconnectFromBus("poster-test");
    }
    // Starts the bus and connects the client to it. The word "none" is a marker for a bus without
    // a server and is not passed on as a capability. Otherwise the server is moved to its thread
    // before publish, so its connection belongs there, and as publish blocks, the service name is
    // already requested when the client connects.
    QDBusConnection busWithServer(QStringList capabilities) {
        const QString address = bus.start();
        EXPECT_FALSE(address.isEmpty());
        if (!capabilities.contains("none")) {
            server = new FakeNotificationServer(address, std::move(capabilities));
            server->moveToThread(&serverThread);
            serverThread.start();
            server->call("publish");
        }
        return QDBusConnection::connectToBus(address, "poster-test");
    }
    test::PrivateBus bus;
    QThread serverThread;
    FakeNotificationServer* server = nullptr;
};

TEST_F(DesktopPosterTest, NotifyCarriesTheTextsAndAClickReachesItsProject) {
    DesktopNotificationPoster poster(busWithServer({"actions", "body", "body-markup"}));
    std::vector<std::pair<QUuid, std::optional<QString>>> clicks;
    poster.onClick = [&](const QUuid& id, const std::optional<QString>& path) { clicks.emplace_back(id, path); };
    std::optional<NotificationPermission> permission;
    poster.permission([&](NotificationPermission p) { permission = p; });
    ASSERT_TRUE(test::pumpUntil([&] { return permission.has_value(); }));
    EXPECT_EQ(*permission, NotificationPermission::allowed);

    const QUuid project = QUuid::createUuid();
    poster.post({"Images ready in <b>Tom & Jerry</b>", "2 <i>images</i> were saved.", project, QString("a/b.png")});
    poster.post({"M is ready", "The download finished.", std::nullopt, std::nullopt});
    // Waiting for the server's two calls alone is not enough: the poster learns the id from the
    // reply, which arrives later, and a click before that could not be matched. Only the first
    // notification has a project, so one pending click is expected.
    ASSERT_TRUE(test::pumpUntil([&] { return server->calls().size() == 2 && poster.pendingClicks() == 1; }));
    const auto calls = server->calls();
    EXPECT_EQ(calls[0].summary, "Images ready in <b>Tom & Jerry</b>");
    // The server announced body-markup, so the body is escaped to show its angle brackets as text.
    // The summary is sent as it is.
    EXPECT_EQ(calls[0].body, "2 &lt;i&gt;images&lt;/i&gt; were saved.");
    EXPECT_EQ(calls[0].actions, (QStringList{"default", "Show"}));
    EXPECT_EQ(calls[0].hints.value("desktop-entry").toString(), "com.quorvane.Vardel");
    EXPECT_TRUE(calls[1].actions.isEmpty());  // nothing to open for model work

    // Both signals come from the same connection in this order, so the unknown id 99 has been
    // delivered by the time 41 gives a click. The further 100 ms leave room for a second click
    // that should not come.
    server->call("invoke", Q_ARG(uint, 99u));  // not ours
    server->call("invoke", Q_ARG(uint, 41u));
    ASSERT_TRUE(test::pumpUntil([&] { return !clicks.empty(); }));
    test::pumpFor(100);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].first, project);
    EXPECT_EQ(clicks[0].second, QString("a/b.png"));
    EXPECT_EQ(poster.pendingClicks(), 0);
}

// Without "actions" the notification offers no button and no click is kept waiting; without
// "body-markup" the body goes out unescaped, as escapes would show up literally.
TEST_F(DesktopPosterTest, AServerWithoutActionsOrMarkupGetsPlainNotifications) {
    DesktopNotificationPoster poster(busWithServer({"body"}));
    poster.post({"Images ready", "a < b", QUuid::createUuid(), QString("x.png")});
    ASSERT_TRUE(test::pumpUntil([&] { return server->calls().size() == 1; }));
    EXPECT_TRUE(server->calls()[0].actions.isEmpty());
    EXPECT_EQ(server->calls()[0].body, "a < b");
    test::pumpFor(100);
    EXPECT_EQ(poster.pendingClicks(), 0);
}

TEST_F(DesktopPosterTest, ASlowServerNeverHoldsTheCaller) {
    DesktopNotificationPoster poster(busWithServer({"actions"}));
    server->held = true;
    // With the server held inside GetCapabilities, both calls return at once.
    std::optional<NotificationPermission> permission;
    poster.permission([&](NotificationPermission p) { permission = p; });
    poster.post({"T", "B", QUuid::createUuid(), std::nullopt});
    EXPECT_FALSE(permission.has_value());
    EXPECT_TRUE(server->calls().empty());
    // Two permits are enough whether the capabilities are asked for once or for both calls above;
    // one left over does no harm. The release also frees the server's thread for the blocking
    // withdrawal at teardown.
    server->release.release(2);
    ASSERT_TRUE(test::pumpUntil([&] { return permission.has_value() && server->calls().size() == 1; }));
    EXPECT_EQ(*permission, NotificationPermission::allowed);
}

// Two kinds of absence: a working bus where nobody owns the service, and an address with no bus at
// all. In the first the refusal arrives through the event loop, so the test pumps for it, and the
// later post leaves the capabilities unknown.
TEST_F(DesktopPosterTest, WithoutAServerNothingIsAllowedAndPostingIsHarmless) {
    DesktopNotificationPoster poster(busWithServer({"none"}));
    std::optional<bool> granted;
    poster.requestAuthorization([&](bool g) { granted = g; });
    ASSERT_TRUE(test::pumpUntil([&] { return granted.has_value(); }));
    EXPECT_FALSE(*granted);
    poster.post({"T", "B", std::nullopt, std::nullopt});
    test::pumpFor(100);
    EXPECT_FALSE(poster.capabilities().has_value());

    DesktopNotificationPoster noBus(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "no-bus"));
    std::optional<NotificationPermission> permission;
    noBus.permission([&](NotificationPermission p) { permission = p; });
    // Checked without pumping: with no connection the denial is given before permission returns.
    EXPECT_EQ(permission, NotificationPermission::denied);
    QDBusConnection::disconnectFromBus("no-bus");
}

}  // namespace
}  // namespace vardel

#include "work_notifications_test.moc"
