// The diagnostics switches in Settings → General: kept in the application's settings (absent or
// not a Boolean means on), readable from any thread, and each click taking effect at once through
// the real facades (the analytics cache and the crash records go when switched off).
#include "Vardel/shell/diagnostics_startup.h"
#include "Vardel/app/settings_models.h"
#include "Vardel/shell/settings_window.h"

#include "Vardel/components/appearance.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/app/work_notifications.h"
#include "diagnostics/beaconry/analytics_sender.h"
#include "diagnostics/beaconry/telemetry_core.h"
#include "diagnostics/faultline/crash_client.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace vardel {
namespace {

class DiagnosticsSettingsTest : public ::testing::Test {
protected:
    ~DiagnosticsSettingsTest() override { applyAppearance(Appearance::light); }
    std::filesystem::path root() const { return std::filesystem::path(dir.path().toStdString()); }

    QTemporaryDir dir;
    AppSettings defaults{root() / "settings.json"};
    std::shared_ptr<SettingsSwitchStore> switches = std::make_shared<SettingsSwitchStore>(
        defaults, std::vector<std::string>{std::string(telemetrySwitchKey), std::string(crashReportingSwitchKey)});
};

TEST_F(DiagnosticsSettingsTest, TheSwitchesFollowTheSettingsAndAreReadableFromAnyThread) {
    EXPECT_EQ(switches->boolValue(telemetrySwitchKey), std::nullopt);
    defaults.setBool(QString::fromLatin1(telemetrySwitchKey.data()), false);
    EXPECT_EQ(switches->boolValue(telemetrySwitchKey), false);
    // A hand-edited text is not a Boolean: the switch reads as on.
    defaults.setString(QString::fromLatin1(crashReportingSwitchKey.data()), "false");
    EXPECT_EQ(switches->boolValue(crashReportingSwitchKey), std::nullopt);
    CrashReportingCore crash(std::make_shared<CrashClientBackend>(root() / "spool"), {}, switches, "");
    EXPECT_TRUE(crash.isEnabled());

    std::optional<bool> seen;
    std::thread([&] { seen = switches->boolValue(telemetrySwitchKey); }).join();
    EXPECT_EQ(seen, false);
    // Written from another thread: the value at once, the settings on their own thread.
    std::thread([&] { switches->setBool(telemetrySwitchKey, true); }).join();
    EXPECT_EQ(switches->boolValue(telemetrySwitchKey), true);
    QCoreApplication::processEvents();
    EXPECT_EQ(defaults.boolValue(QString::fromLatin1(telemetrySwitchKey.data())), true);
}

TEST_F(DiagnosticsSettingsTest, EachRowTakesEffectAtOnceAndIsPhotographed) {
    const auto cache = root() / "cache" / "Vardel" / "telemetrysignalcache";
    std::filesystem::create_directories(cache.parent_path());
    std::ofstream(cache) << "{\"type\":\"held\"}\n";
    const auto spool = root() / "cache" / "Vardel" / "crash-reports";
    std::filesystem::create_directories(spool);
    const auto record = spool / "1-0.crash";
    std::ofstream(record) << "vardel-crash 1\nsignal 11\nend\n";

    TelemetryCore telemetry(std::make_shared<AnalyticsClientBackend>("", cache), {}, switches);
    CrashReportingCore crash(std::make_shared<CrashClientBackend>(spool), {}, switches, "");
    WorkNotificationService notifications{std::make_shared<SilentNotificationPoster>(), defaults};
    GeneralSettingsPane pane(defaults, notifications, nullptr,
                             {[&] { return telemetry.isEnabled(); }, [&](bool on) { telemetry.setEnabled(on); },
                              [&] { return crash.isEnabled(); }, [&](bool on) { crash.setEnabled(on); }});
    pane.resize(540, 380);
    pane.show();
    auto* usage = pane.findChild<QCheckBox*>("shareUsageStats");
    auto* reports = pane.findChild<QCheckBox*>("sendCrashReports");
    ASSERT_TRUE(usage && reports);
    EXPECT_EQ(usage->text(), "Share anonymous usage stats");
    EXPECT_TRUE(usage->isChecked());
    EXPECT_TRUE(reports->isChecked());
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(pane, QStringLiteral("settings-general-diagnostics-%1")
                                       .arg(look == Appearance::light ? "light" : "dark"));
    }

    usage->click();
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_EQ(defaults.boolValue(QString::fromLatin1(telemetrySwitchKey.data())), false);
    EXPECT_TRUE(std::filesystem::exists(record));
    reports->click();
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(defaults.boolValue(QString::fromLatin1(crashReportingSwitchKey.data())), false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(usage->isChecked());
    EXPECT_FALSE(reports->isChecked());

    // Someone else switches analytics back on: the row follows.
    defaults.setBool(QString::fromLatin1(telemetrySwitchKey.data()), true);
    pane.refresh();
    EXPECT_TRUE(usage->isChecked());
    EXPECT_TRUE(telemetry.isEnabled());
}

// A build whose endpoint or connection string is empty keeps both switches on, as they always are
// by default, and says under each switch it has no destination for that nothing is sent. The
// notification note says what is true here: no notification service answers (the silent poster
// is never allowed).
TEST_F(DiagnosticsSettingsTest, AStreamWithoutADestinationSaysNothingIsSent) {
    struct Case {
        bool usage;
        bool crash;
        const char* name;
    };
    const Case cases[] = {{true, true, "both"}, {false, true, "usage-unsent"}, {false, false, "none"}};
    WorkNotificationService notifications{std::make_shared<SilentNotificationPoster>(), defaults};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticsSwitches d{[] { return true; }, [](bool) {}, [] { return true; }, [](bool) {}, c.usage, c.crash};
        GeneralSettingsPane pane(defaults, notifications, nullptr, d);
        pane.resize(540, 420);
        pane.show();
        QCoreApplication::processEvents();
        auto* usageUnsent = pane.findChild<QLabel*>("shareUsageStatsNoteUnsent");
        auto* crashUnsent = pane.findChild<QLabel*>("sendCrashReportsNoteUnsent");
        EXPECT_EQ(usageUnsent != nullptr && usageUnsent->isVisible(), !c.usage);
        EXPECT_EQ(crashUnsent != nullptr && crashUnsent->isVisible(), !c.crash);
        if (usageUnsent) {
            EXPECT_TRUE(usageUnsent->text().contains("nothing is sent")) << usageUnsent->text().toStdString();
        }
        if (crashUnsent) {
            EXPECT_TRUE(crashUnsent->text().contains("crash reports")) << crashUnsent->text().toStdString();
        }
        EXPECT_TRUE(pane.findChild<QCheckBox*>("shareUsageStats")->isChecked());
        EXPECT_TRUE(pane.findChild<QCheckBox*>("sendCrashReports")->isChecked());

        auto* denied = pane.findChild<QLabel*>("notificationsDenied");
        ASSERT_NE(denied, nullptr);
        EXPECT_TRUE(denied->isVisible());
        EXPECT_TRUE(denied->text().contains("No notification service answers")) << denied->text().toStdString();
        EXPECT_FALSE(denied->text().contains("system settings", Qt::CaseInsensitive));
        // Every line of the pane fits its width: nothing is cut at the right edge.
        for (auto* label : pane.findChildren<QLabel*>()) {
            if (!label->isVisible() || label->wordWrap()) continue;
            EXPECT_LE(label->mapTo(&pane, QPoint(label->sizeHint().width(), 0)).x(), pane.width())
                << label->text().toStdString();
        }
        for (Appearance look : {Appearance::light, Appearance::dark}) {
            applyAppearance(look);
            QCoreApplication::processEvents();
            test::saveScreenshot(pane, QStringLiteral("settings-general-%1-%2")
                                           .arg(QString::fromLatin1(c.name), look == Appearance::light ? "light" : "dark"));
        }
    }
    // This build's own switches know whether it was given somewhere to send to.
    const DiagnosticsSwitches built = DiagnosticsSwitches::facades();
    EXPECT_EQ(built.usageStatsHaveDestination, Telemetry::buildSends());
    EXPECT_EQ(built.crashReportsHaveDestination, !QString(VARDEL_CRASH_DSN_SETTING).isEmpty());
    if (QString(VARDEL_ANALYTICS_ENDPOINT_SETTING).isEmpty()) {
        EXPECT_FALSE(built.usageStatsHaveDestination);
    }
}

}  // namespace
}  // namespace vardel
