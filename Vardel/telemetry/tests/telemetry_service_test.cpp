/*
 * Drives the telemetry service through launches, project openings, feature use and generations,
 * and checks which events leave it and what it stores in the settings. The fixture gives the
 * service a send hook that records validated events, a settings file in a temporary folder, and a
 * clock and an on/off switch that the tests change as they go. A fake library queues the service's
 * reads, so a test sets the library's values, calls the service, and then answers the queue before
 * it looks at events that depend on a read. Dropping the service while keeping the settings stands
 * for a new launch.
 */
#include "Vardel/telemetry/telemetry_service.h"

#include "Vardel/app/app_settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vardel {
namespace {
namespace telemetry_service_test {

// The UTF-8 bytes of an en dash, which joins the ends of a range such as 101–1000. It is kept
// apart from the digits because a hex escape takes in any hex digits that follow it, so it could
// not be written directly before "1000" in one literal.
const std::string dash = "\xE2\x80\x93";

// An event as validatedSignal returned it, not as the service passed it in.
struct Sent {
    std::string name;
    std::map<std::string, std::string> parameters;
};

// The library's readers hold their answers until the test gives them, as a background read
// would.
struct Library {
    // No value stands for a count that failed; snapshotCounts reports that case as 0 projects.
    std::optional<std::int64_t> projects = 0;
    std::int64_t media = 0;
    std::optional<TelemetryService::ProjectStatistics> statistics = TelemetryService::ProjectStatistics{};
    std::vector<std::function<void()>> pending;
    // Gives the answers in the order the reads were asked for. Each callback is moved out and
    // erased before it runs, because it may queue another read and so reallocate the vector; the
    // loop answers those later reads too.
    void answerAll() {
        while (!pending.empty()) {
            auto next = std::move(pending.front());
            pending.erase(pending.begin());
            next();
        }
    }
    // The callbacks hold a pointer to this library and read its fields when they are answered, not
    // when they are queued. A value changed between the call and answerAll() is therefore the one
    // the service gets.
    TelemetryService::Readers readers() {
        TelemetryService::Readers r;
        r.countProjects = [this](auto done) { pending.push_back([this, done] { done(projects); }); };
        r.snapshotCounts = [this](auto done) { pending.push_back([this, done] { done(projects.value_or(0), media); }); };
        r.projectStatistics = [this](const QUuid&, auto done) { pending.push_back([this, done] { done(statistics); }); };
        return r;
    }
};

class TelemetryServiceTest : public ::testing::Test {
protected:
    // Builds the service on first use, so a test can write settings before it exists, and builds a
    // new one over the same settings after restart().
    TelemetryService& service() {
        if (!service_) {
            TelemetryService::Dependencies d;
            d.send = [this](const TelemetryEvent& e) {
                auto s = validatedSignal(e.name(), e.parameters());
                // A failed assertion returns from this lambda only: the test is marked failed, the
                // event is not recorded, and the test goes on.
                ASSERT_TRUE(s);
                sent.push_back({s->name, s->parameters});
            };
            // The switch and the clock are read through the fixture at each call, so changing
            // enabled or now affects a service that is already built.
            d.isEnabled = [this] { return enabled; };
            d.defaults = &defaults;
            d.now = [this] { return now; };
            d.calendar = zone;
            d.firstProjects = &firstProjects;
            service_ = std::make_unique<TelemetryService>(std::move(d));
        }
        return *service_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s.name);
        return out;
    }
    // Only the service goes; the settings, the clock and the events recorded so far stay, so tests
    // clear sent themselves.
    void restart() { service_.reset(); }

    QTemporaryDir dir;
    // The order of these members matters: the folder must exist before the settings path is made
    // from it, and the settings before firstProjects refers to them. The service comes last, so it
    // is destroyed before the objects it points to.
    AppSettings defaults{std::filesystem::path(dir.path().toStdString()) / "settings.json"};
    SettingsFirstProjectDate firstProjects{defaults};
    QTimeZone zone{QByteArray("Europe/Berlin")};
    QDateTime now{QDate(2026, 3, 7), QTime(23, 30), QTimeZone(QByteArray("Europe/Berlin"))};
    bool enabled = true;
    Library library;
    std::vector<Sent> sent;
    std::unique_ptr<TelemetryService> service_;
};

TEST_F(TelemetryServiceTest, TheFirstLaunchSendsFirstLaunchAndNoSnapshot) {
    service().appDidLaunch(library.readers());
    service().sendMonthlySnapshotIfDue(library.readers());
    // The month is stored as soon as the snapshot is asked for, while both reads are still
    // unanswered.
    EXPECT_EQ(defaults.stringValue("telemetry.lastSnapshotMonth"), QString("2026-03"));
    EXPECT_TRUE(sent.empty());
    library.answerAll();
    EXPECT_EQ(names(), std::vector<std::string>{"firstLaunch"});
    EXPECT_EQ(sent[0].parameters, (std::map<std::string, std::string>{{"activeDays", "0"}, {"generationsSoFar", "0"}, {"projects", "0"}}));
    EXPECT_EQ(defaults.integerValue("telemetry.projectCount"), 0);
    EXPECT_EQ(defaults.boolValue("telemetry.existingUserChecked"), true);
    // The snapshot waited for the classification and gave its month back.
    EXPECT_FALSE(defaults.contains("telemetry.lastSnapshotMonth"));

    // The next launch in the same month: no firstLaunch, a snapshot.
    restart();
    sent.clear();
    library.projects = 1;
    // 150 media fall in the range 101–1000 checked below.
    library.media = 150;
    service().appDidLaunch(library.readers());
    service().sendMonthlySnapshotIfDue(library.readers());
    library.answerAll();
    EXPECT_EQ(names(), std::vector<std::string>{"usageSnapshot"});
    EXPECT_EQ(sent[0].parameters.at("totalMedia"), "101" + dash + "1000");
    // A third start in the same month sends nothing, because the snapshot just sent has kept its
    // month.
    restart();
    sent.clear();
    service().sendMonthlySnapshotIfDue(library.readers());
    library.answerAll();
    EXPECT_TRUE(sent.empty());
}

TEST_F(TelemetryServiceTest, AnExistingLibraryMakesAnExistingUser) {
    library.projects = 5;
    service().appDidLaunch(library.readers());
    library.answerAll();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(defaults.boolValue("telemetry.existingUser"), true);
    // The first use on a day sends activeDayStarted ahead of the feature itself. The 5 projects
    // counted at launch are reported as the range 4–10.
    service().recordFeatureUse(TelemetryFeature::search);
    ASSERT_EQ(names(), (std::vector<std::string>{"activeDayStarted", "featureUsed"}));
    EXPECT_EQ(sent[1].parameters.at("existingUser"), "true");
    EXPECT_EQ(sent[1].parameters.at("projects"), "4" + dash + "10");
}

TEST_F(TelemetryServiceTest, AFeatureOncePerDayByTheServicesCalendar) {
    defaults.setBool("telemetry.existingUser", true);
    // Three uses of compare on one day give one featureUsed; tag gives the second.
    for (int i = 0; i < 3; ++i) service().recordFeatureUse(TelemetryFeature::compare);
    service().recordFeatureUse(TelemetryFeature::tag);
    EXPECT_EQ(names(), (std::vector<std::string>{"activeDayStarted", "featureUsed", "featureUsed"}));
    // 23:30 in Berlin is 22:30 in UTC; an hour later it is the next day in Berlin only.
    now = now.addSecs(3600);
    service().recordFeatureUse(TelemetryFeature::compare);
    EXPECT_EQ(names(), (std::vector<std::string>{"activeDayStarted", "featureUsed", "featureUsed", "activeDayStarted",
                                                 "featureUsed"}));
    EXPECT_EQ(sent.back().parameters.at("feature"), "compare");
    EXPECT_EQ(defaults.integerValue("telemetry.activeDays"), 2);
    // A dictionary with a value of another kind is started afresh.
    defaults.setValue("telemetry.featureDays", QVariantMap{{"compare", 7}});
    // Compare has already been reported on this day, so the sixth event shows that the stored 7
    // does not hold it back.
    service().recordFeatureUse(TelemetryFeature::compare);
    EXPECT_EQ(sent.size(), 6u);
}

TEST_F(TelemetryServiceTest, CountersAreKeptWithAnalyticsOff) {
    defaults.setBool("telemetry.existingUser", true);
    enabled = false;
    GenerationJob job;
    job.backend = GenerationBackendID::localMLX;
    service().generationFinished(job);
    service().recordFeatureUse(TelemetryFeature::rate);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(defaults.integerValue("telemetry.generations"), 1);
    EXPECT_EQ(defaults.integerValue("telemetry.activeDays"), 1);
    // With analytics off the feature's day is not stored, although the generation and the active
    // day are counted.
    EXPECT_FALSE(defaults.contains("telemetry.featureDays"));
    enabled = true;
    now = now.addDays(1);
    service().generationFinished(job);
    ASSERT_EQ(names(), (std::vector<std::string>{"activeDayStarted", "generationFinished"}));
    // The generation counted while analytics was off is included: the total is now 2, within 1–10.
    EXPECT_EQ(sent[1].parameters.at("generationsSoFar"), "1" + dash + "10");
    EXPECT_EQ(sent[1].parameters.at("model"), "other");
    service().generationFailed(job, GenerationTelemetry::FailureCategory::save);
    EXPECT_EQ(sent.back().parameters.at("errorCategory"), "save");
    // The failed generation leaves the total at 2.
    EXPECT_EQ(defaults.integerValue("telemetry.generations"), 2);
}

TEST_F(TelemetryServiceTest, OpeningTheFirstProjectOfANewUser) {
    // Without a project id no read is even queued.
    service().projectOpened(std::nullopt, library.readers());
    EXPECT_TRUE(library.pending.empty());
    library.statistics = TelemetryService::ProjectStatistics{3, {TelemetryMetadataSource::a1111}, {MediaKind::image}, false, true};
    library.projects = 1;
    service().projectOpened(QUuid::createUuid(), library.readers());
    library.answerAll();
    EXPECT_EQ(names(), (std::vector<std::string>{"firstProjectImported", "activeDayStarted", "projectOpened",
                                                 "metadataSourcesSeen"}));
    for (const auto& s : sent) EXPECT_EQ(s.parameters.at("daysSinceFirstProject"), "0") << s.name;
    EXPECT_EQ(sent[0].parameters.at("hasMetadata"), "true");
    EXPECT_EQ(sent[3].parameters.at("a1111"), "true");
    EXPECT_EQ(defaults.integerValue("telemetry.projectCount"), 1);
    sent.clear();
    // Another project on the same day brings neither a second firstProjectImported nor a second
    // activeDayStarted.
    service().projectOpened(QUuid::createUuid(), library.readers());
    library.answerAll();
    EXPECT_EQ(names(), (std::vector<std::string>{"projectOpened", "metadataSourcesSeen"}));
    // A project that cannot be described is not reported.
    sent.clear();
    library.statistics.reset();
    service().projectOpened(QUuid::createUuid(), library.readers());
    library.answerAll();
    EXPECT_TRUE(sent.empty());
}

TEST_F(TelemetryServiceTest, AFailedCountAtLaunchKeepsTheFirstProjectUnrecorded) {
    library.projects.reset();
    service().appDidLaunch(library.readers());
    library.answerAll();
    EXPECT_TRUE(service().launchClassificationFailed());
    EXPECT_FALSE(defaults.contains("telemetry.existingUserChecked"));
    service().projectOpened(QUuid::createUuid(), library.readers());
    library.answerAll();
    // With the user unclassified, the opening is still reported, but not as a first import, and no
    // first project date is stored.
    EXPECT_EQ(names(), (std::vector<std::string>{"projectOpened", "metadataSourcesSeen"}));
    EXPECT_FALSE(firstProjects.firstProjectDate());
}

TEST(TelemetryDayKey, FollowsTheZone) {
    const QDateTime utc(QDate(2026, 2, 28), QTime(23, 30), QTimeZone::utc());
    EXPECT_EQ(telemetryDayKey(utc, QTimeZone::utc()), "2026-02-28");
    // Berlin is an hour ahead of UTC in winter, so 23:30 on 28 February is already 00:30 on 1
    // March there, and both day and month change.
    EXPECT_EQ(telemetryDayKey(utc, QTimeZone(QByteArray("Europe/Berlin"))), "2026-03-01");
}

}  // namespace telemetry_service_test
}  // namespace
}  // namespace vardel
