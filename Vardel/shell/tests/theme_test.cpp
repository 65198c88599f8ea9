// The look of the application: the stored choice and its wrong values, the desktop's colour scheme
// and contrast read from a portal on a private session bus (and followed when they change), and
// open windows repainting in the new look, photographed in each.
#include "Vardel/shell/app_theme.h"

#include "Vardel/shell/desktop_appearance.h"
#include "Vardel/shell/library_load_error.h"
#include "Vardel/app/project_opening.h"
#include "Vardel/shell/start_view.h"
#include "Vardel/shell/tests/child_process.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/shell/tests/shell_fixture.h"

#include "Vardel/library/persistence_manager.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>
#include <utility>
#include <fstream>

namespace vardel {
namespace {

// The settings part of the desktop portal, answering from its own thread on its own connection.
// This one is an older portal, with Read only.
class OlderPortal : public QObject {
    Q_OBJECT
public:
    // Only keeps the address. The connection is opened in publish(), which runs after the object
    // has moved to its own thread.
    explicit OlderPortal(QString address) : address_(std::move(address)) {}

    // Atomic because the test's thread stores these while value() loads them on the portal's
    // thread.
    std::atomic<uint> colorScheme{0};
    std::atomic<uint> contrast{0};
    std::atomic<bool> animations{true};

public Q_SLOTS:
    // Must run on the portal's thread. The object is registered before the service name is
    // claimed, so a client that finds the name also finds something answering at the path.
    void publish() {
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "fake-portal"));
        // Exporting by slot is what separates the two portals: this class has no ReadOne slot, so
        // a call to ReadOne gets an error reply from it, while FakePortal answers.
        bus_->registerObject(DesktopAppearance::portalPath, DesktopAppearance::settingsInterface, this,
                             QDBusConnection::ExportAllSlots);
        bus_->registerService(DesktopAppearance::portalService);
    }
    // Read wraps its answer twice, a variant inside the returned variant, where ReadOne wraps it
    // once. A colour scheme of 1 arrives here as variant(variant(1)).
    QDBusVariant Read(const QString& group, const QString& key) {
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value(group, key))));
    }
    // The change to announce, set by the test's thread before it calls announcePending here, which
    // reads it under the lock: a blocking call's arguments are handed over under Qt's own semaphore,
    // which the thread sanitizer does not see.
    void setPending(const QString& key, uint v) {
        std::lock_guard lock(pendingMutex_);
        pending_ = {key, v};
    }
    void announcePending() {
        std::pair<QString, uint> change;
        {
            // The pair is copied out and the lock released before anything is sent on the bus.
            std::lock_guard lock(pendingMutex_);
            change = pending_;
        }
        announce(change.first, change.second);
    }
    // Sends the signal without touching the stored values: after announcing color-scheme 2 over a
    // starting value of 1, a fresh Read still answers 1. A client has to take the new value from
    // the signal itself.
    void announce(const QString& key, uint v) {
        QDBusMessage signal = QDBusMessage::createSignal(DesktopAppearance::portalPath,
                                                         DesktopAppearance::settingsInterface, "SettingChanged");
        // The value travels as a D-Bus variant, hence the QDBusVariant; a bare uint would change
        // the signal's signature.
        signal << QString(DesktopAppearance::appearanceNamespace) << key << QVariant::fromValue(QDBusVariant(v));
        bus_->send(signal);
    }
    void withdraw() {
        // The name goes first, then this object's own reference, so that disconnecting can really
        // close the connection. Left registered, "fake-portal" would hand the next test a
        // connection to this test's bus.
        bus_->unregisterService(DesktopAppearance::portalService);
        bus_.reset();
        QDBusConnection::disconnectFromBus("fake-portal");
    }

protected:
    QVariant value(const QString& group, const QString& key) const {
        // Checked before the namespace test below, which would answer 0 for this group. The answer
        // is a bool, while the others are unsigned integers.
        if (group == "org.gnome.desktop.interface" && key == "enable-animations") return animations.load();
        if (group != DesktopAppearance::appearanceNamespace) return QVariant::fromValue(0u);
        if (key == "color-scheme") return QVariant::fromValue(colorScheme.load());
        if (key == "contrast") return QVariant::fromValue(contrast.load());
        return QVariant::fromValue(0u);
    }

private:
    QString address_;
    // Held by pointer so that publish() can make it and withdraw() can drop it, both on the
    // portal's thread.
    std::unique_ptr<QDBusConnection> bus_;
    std::mutex pendingMutex_;
    std::pair<QString, uint> pending_;
};

// A current portal: ReadOne as well.
class FakePortal : public OlderPortal {
    Q_OBJECT
public:
    using OlderPortal::OlderPortal;

public Q_SLOTS:
    QDBusVariant ReadOne(const QString& group, const QString& key) { return QDBusVariant(value(group, key)); }
};

// Runs the portal on a second thread so that it can answer while the test's thread blocks in a
// D-Bus call. Calls into the portal that use its connection are queued to that thread and waited
// for.
class ThemeTest : public test::ShellFixture {
protected:
    // The order matters: withdraw needs the portal thread's event loop still running, and the
    // deferred delete is carried out as that thread finishes. Tests that start no portal leave the
    // pointer null and the thread unstarted, which quit and wait accept. The light look is put
    // back because a test may have changed it for the whole application.
    ~ThemeTest() override {
        if (portal) {
            QMetaObject::invokeMethod(portal, "withdraw", Qt::BlockingQueuedConnection);
            portal->deleteLater();
        }
        portalThread.quit();
        portalThread.wait();
        QDBusConnection::disconnectFromBus("theme-test");
        applyAppearance(Appearance::light);
    }

    // A bus with a portal answering the given scheme and contrast, and the test's connection to it.
    QDBusConnection busWithPortal(uint scheme, uint contrast, bool withReadOne = true, bool animations = true) {
        const QString address = bus.start();
        EXPECT_FALSE(address.isEmpty());
        // Made without a parent, since an object with a parent cannot be moved to another thread.
        // The destructor above frees it through deleteLater.
        portal = withReadOne ? new FakePortal(address) : new OlderPortal(address);
        portal->colorScheme = scheme;
        portal->contrast = contrast;
        portal->animations = animations;
        portal->moveToThread(&portalThread);
        portalThread.start();
        // Blocks until the name is claimed, so a client made from the returned connection finds
        // the portal at once.
        QMetaObject::invokeMethod(portal, "publish", Qt::BlockingQueuedConnection);
        return QDBusConnection::connectToBus(address, "theme-test");
    }
    // Returns once the signal is sent, not once it is received. The test must still run its event
    // loop before looking for the effect.
    void announce(const QString& key, uint value) {
        portal->setPending(key, value);
        QMetaObject::invokeMethod(portal, "announcePending", Qt::BlockingQueuedConnection);
    }

    test::PrivateBus bus;
    QThread portalThread;
    OlderPortal* portal = nullptr;
    std::vector<Appearance> applied;
    // Given to a controller in place of really changing the application's look, so a test can
    // check what would be applied.
    ThemeController::ApplyLook record = [this](Appearance a) { applied.push_back(a); };
};

TEST_F(ThemeTest, TheStoredChoiceAndWhatCountsAsSystem) {
    ThemeController theme(settings(), nullptr, record);
    struct Case {
        QVariant stored;
        AppTheme expected;
    };
    // Only the exact lower-case texts count: "dark" is dark, but "Dark", an unknown word, a number
    // or a boolean all read as system.
    const Case cases[] = {
        {QVariant(), AppTheme::system},          {QString("light"), AppTheme::light},
        {QString("dark"), AppTheme::dark},       {QString("system"), AppTheme::system},
        {QString("Dark"), AppTheme::system},     {QString("sepia"), AppTheme::system},
        {QVariant::fromValue<qlonglong>(2), AppTheme::system}, {true, AppTheme::system},
    };
    for (const Case& c : cases) {
        // Written straight to the settings, behind the controller, so theme() has to reflect the
        // stored value as it is now.
        settings().setValue(ThemeController::themeKey, c.stored);
        EXPECT_EQ(theme.theme(), c.expected) << c.stored.toString().toStdString();
    }
    // An unknown text is left as it is until the user chooses.
    settings().setString(ThemeController::themeKey, "Dark");
    theme.apply();
    EXPECT_EQ(settings().stringValue(ThemeController::themeKey), QString("Dark"));
    // The unknown text counts as system, and with no desktop to ask, system means light.
    EXPECT_EQ(applied.back(), Appearance::light);
    theme.setTheme(AppTheme::dark);
    EXPECT_EQ(settings().stringValue(ThemeController::themeKey), QString("dark"));
    EXPECT_EQ(applied.back(), Appearance::dark);
    EXPECT_EQ(title(AppTheme::system), "System");
}

TEST_F(ThemeTest, SystemFollowsTheDesktopPortalAndItsChanges) {
    if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
    // Scheme 1 is dark and contrast 0 is normal; further down, scheme 2 gives light and contrast 1
    // gives high contrast.
    QDBusConnection connection = busWithPortal(1, 0);
    DesktopAppearance desktop(connection);
    EXPECT_TRUE(desktop.hasPortal());
    EXPECT_FALSE(desktop.reduceMotion());
    EXPECT_EQ(desktop.colorScheme(), DesktopAppearance::ColorScheme::dark);
    ThemeController theme(settings(), &desktop, record);
    theme.apply();
    EXPECT_EQ(theme.look(), Appearance::dark);

    QSignalSpy changed(&theme, &ThemeController::lookChanged);
    announce("color-scheme", 2);
    // The signal is delivered only while this wait runs the event loop, so it cannot slip by
    // between the announcement and the wait.
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(theme.look(), Appearance::light);
    announce("contrast", 1);
    ASSERT_TRUE(changed.wait(5000));
    // The scheme is still 2, light: high contrast takes precedence over it.
    EXPECT_EQ(theme.look(), Appearance::highContrast);

    // A chosen theme holds whatever the desktop says.
    theme.setTheme(AppTheme::dark);
    announce("contrast", 0);
    // The look does not change here, so waiting for lookChanged would time out. The desktop
    // object's own value shows when the announcement has arrived.
    ASSERT_TRUE(test::pumpUntil([&] { return !desktop.prefersHighContrast(); }, 5000));
    EXPECT_EQ(theme.look(), Appearance::dark);
    theme.setTheme(AppTheme::system);
    // The desktop's values were followed while dark was chosen: scheme 2 and contrast 0 now give
    // light.
    EXPECT_EQ(theme.look(), Appearance::light);
}

TEST_F(ThemeTest, AnOlderPortalIsReadThroughRead) {
    if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
    // Dark, high contrast, no ReadOne, animations off.
    QDBusConnection connection = busWithPortal(1, 1, false, false);
    DesktopAppearance desktop(connection);
    EXPECT_EQ(desktop.colorScheme(), DesktopAppearance::ColorScheme::dark);
    EXPECT_TRUE(desktop.prefersHighContrast());
    // Animations turned off on the desktop: the shared controls do not animate.
    EXPECT_TRUE(desktop.reduceMotion());
    EXPECT_FALSE(desktop.reduceTransparency());
}

TEST_F(ThemeTest, WithoutAPortalOrABusTheLookIsLight) {
    {
        // The inner scope ends this object, and its hold on the connection, before the name is
        // dropped below.
        DesktopAppearance noBus(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "no-bus"));
        EXPECT_FALSE(noBus.hasPortal());
    }
    QDBusConnection::disconnectFromBus("no-bus");

    // Skipped only from here on, so the part without a bus is tested even where no private bus can
    // be started.
    if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
    const QString address = bus.start();
    ASSERT_FALSE(address.isEmpty());
    DesktopAppearance noPortal(QDBusConnection::connectToBus(address, "theme-test"));
    EXPECT_FALSE(noPortal.hasPortal());
    EXPECT_EQ(noPortal.colorScheme(), DesktopAppearance::ColorScheme::noPreference);
    ThemeController theme(settings(), &noPortal, record);
    theme.apply();
    EXPECT_EQ(theme.look(), Appearance::light);
}

TEST_F(ThemeTest, ASwitchRepaintsOpenWindowsInEachLook) {
    RecentProjectsMenuModel recents(projects());
    makeProject("Renders");
    makeProject("Portraits");
    // Reloaded after both projects are made, so the start window has entries to show.
    recents.reload();
    StartView start(recents, [] {}, [](const QUuid&) {});
    start.resize(900, 650);
    start.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&start));
    ProjectPlaceholderView project("Renders", "/home/someone/Pictures/Renders");
    project.setFolderStatus("The folder is ready.");
    project.resize(1000, 500);

    test::RecordingDialogs dialogs;
    ContainerConfig broken = ContainerConfig::forTests(root() / "broken");
    std::filesystem::create_directories(broken.storeFile().parent_path());
    // 4096 bytes of 'x' are no database, so opening the library fails. The folder must exist
    // first, or the stream would quietly write nothing; the temporary stream closes the file
    // before the manager opens it.
    std::ofstream(broken.storeFile()) << std::string(4096, 'x');
    PersistenceManager unreadable(false, broken.storeFile());
    LibraryLoadErrorModel errorModel(unreadable, dialogs, [] {});
    LibraryLoadErrorView error(errorModel);
    error.resize(900, 650);

    // No recorder this time: the look is really applied to the application.
    ThemeController theme(settings(), nullptr);
    std::vector<QRgb> backgrounds;
    for (auto [choice, look, name] : {std::tuple{AppTheme::light, Appearance::light, "light"},
                                      std::tuple{AppTheme::dark, Appearance::dark, "dark"}}) {
        theme.setTheme(choice);
        EXPECT_EQ(theme.look(), look);
        // Lets the open window handle the palette change before it is grabbed.
        QApplication::processEvents();
        backgrounds.push_back(start.grab().toImage().pixel(10, 10));
        test::saveScreenshot(start, QString("start-window-%1").arg(name));
        test::saveScreenshot(project, QString("project-window-%1").arg(name));
        test::saveScreenshot(error, QString("library-load-error-%1").arg(name));
    }
    // The open window took the new palette without being made again.
    EXPECT_NE(backgrounds[0], backgrounds[1]);
    // Index 0 is light and 1 is dark, following the order of the loop.
    EXPECT_LT(qGray(backgrounds[1]), qGray(backgrounds[0]));

    // Applied directly, since this controller has no desktop that could report high contrast.
    applyAppearance(Appearance::highContrast);
    QApplication::processEvents();
    EXPECT_EQ(appearanceOf(start.palette()), Appearance::highContrast);
    test::saveScreenshot(start, "start-window-high-contrast");
    test::saveScreenshot(project, "project-window-high-contrast");
    test::saveScreenshot(error, "library-load-error-high-contrast");
}

}  // namespace
}  // namespace vardel

#include "theme_test.moc"
