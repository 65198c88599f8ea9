#pragma once

// When the usage events are sent, and the usage counters every event carries as its totals. The
// counters live in the application's settings under "telemetry." keys and are kept whether or not
// analytics is on; events are built and sent only while it is on. GUI thread only; the library is
// read off it by the readers the service is given, which answer on the GUI thread.

#include "Vardel/generation/generation_telemetry.h"
#include "Vardel/telemetry/telemetry_events.h"
#include "Vardel/window/window_telemetry.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimeZone>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

namespace vardel {

class AppSettings;

namespace telemetryKeys {
inline constexpr auto activeDays = "telemetry.activeDays";
inline constexpr auto lastActiveDay = "telemetry.lastActiveDay";
inline constexpr auto generations = "telemetry.generations";
inline constexpr auto projectCount = "telemetry.projectCount";
inline constexpr auto existingUserChecked = "telemetry.existingUserChecked";
inline constexpr auto existingUser = "telemetry.existingUser";
inline constexpr auto featureDays = "telemetry.featureDays";
inline constexpr auto lastSnapshotMonth = "telemetry.lastSnapshotMonth";
}  // namespace telemetryKeys

class FirstProjectDateProvider {
public:
    virtual ~FirstProjectDateProvider() = default;
    virtual std::optional<QDateTime> firstProjectDate() const = 0;
    // Stores the date when none is stored; answers the date stored afterwards.
    virtual QDateTime recordFirstProjectDate(const QDateTime& date) = 0;
};

// "%04d-%02d-%02d" of the date's day in the zone.
QString telemetryDayKey(const QDateTime& date, const QTimeZone& zone);

class UsageProgress {
public:
    UsageProgress(FirstProjectDateProvider& store, AppSettings& defaults, QTimeZone calendar)
        : store_(store), defaults_(defaults), calendar_(std::move(calendar)) {}

    UsageTotals totals(const QDateTime& at) const;
    // Whether this launch is the installation's first.
    bool classifyLaunch(std::int64_t projectCount) const;
    // Whether this call recorded the first project's date.
    bool recordFirstProject(const QDateTime& at) const;
    // Whether a new active day was counted.
    bool recordActiveDay(const QString& dayKey) const;

private:
    FirstProjectDateProvider& store_;
    AppSettings& defaults_;
    QTimeZone calendar_;
};

class TelemetryService final : public QObject, public GenerationTelemetry, public TelemetryRecording {
    Q_OBJECT
public:
    struct ProjectStatistics {
        std::int64_t mediaCount = 0;
        std::set<TelemetryMetadataSource> sources;
        std::set<MediaKind> kinds;
        bool hasGIFs = false;
        bool hasMetadata = false;
    };
    struct Readers {
        std::function<void(std::function<void(std::optional<std::int64_t>)>)> countProjects;
        std::function<void(std::function<void(std::int64_t projects, std::int64_t media)>)> snapshotCounts;
        std::function<void(const QUuid& project, std::function<void(std::optional<ProjectStatistics>)>)> projectStatistics;
    };
    struct Dependencies {
        std::function<void(const TelemetryEvent&)> send;
        std::function<bool()> isEnabled;
        AppSettings* defaults = nullptr;
        std::function<QDateTime()> now;
        QTimeZone calendar = QTimeZone::systemTimeZone();
        FirstProjectDateProvider* firstProjects = nullptr;
    };

    explicit TelemetryService(Dependencies dependencies, QObject* parent = nullptr);

    // Readers absent: there is no library, and the entry points that read it do nothing.
    void appDidLaunch(const std::optional<Readers>& library);
    void sendMonthlySnapshotIfDue(const std::optional<Readers>& library);
    // project: none while the project was never saved.
    void projectOpened(const std::optional<QUuid>& project, const std::optional<Readers>& library);
    void recordFeatureUse(TelemetryFeature feature) override;
    void generationFinished(const GenerationJob& job) override;
    void generationFailed(const GenerationJob& job, GenerationTelemetry::FailureCategory category) override;
    void noteActiveDay();

    bool isFirstLaunch() const { return isFirstLaunch_; }
    bool launchClassificationFailed() const { return launchClassificationFailed_; }
    const UsageProgress& progress() const { return progress_; }

private:
    UsageTotals totals() const;
    QString today() const;
    // Runs work at once, or once launch classification has finished.
    void afterLaunch(std::function<void()> work);

    Dependencies d_;
    UsageProgress progress_;
    bool launchClassificationFailed_ = false;
    bool isFirstLaunch_ = false;
    bool launchPending_ = false;
    std::vector<std::function<void()>> waitingForLaunch_;
};

}  // namespace vardel

namespace vardel {

// The first project's date kept in the application's settings under "telemetry.firstProjectDate".
class SettingsFirstProjectDate final : public FirstProjectDateProvider {
public:
    explicit SettingsFirstProjectDate(AppSettings& defaults) : defaults_(defaults) {}
    std::optional<QDateTime> firstProjectDate() const override;
    QDateTime recordFirstProjectDate(const QDateTime& date) override;

private:
    AppSettings& defaults_;
};

}  // namespace vardel
