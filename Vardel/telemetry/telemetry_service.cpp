/*
 * Keeps the usage counters in the settings and turns launches, opened projects, feature uses and
 * generations into events. An event's totals are read after the counters change, so they include
 * the occurrence it reports. Library answers arrive through callbacks, and appDidLaunch has to be
 * called before the snapshot and project calls if their work is to queue until the launch is
 * classified. Active days start counting once a first project date exists or the user was
 * classified as existing.
 */
#include "Vardel/telemetry/telemetry_service.h"

#include "Vardel/app/app_settings.h"

#include <QPointer>

namespace vardel {

namespace {

QString key(const char* k) { return QString::fromLatin1(k); }

}  // namespace

// The zone decides the day: 23:30 UTC on 1 May belongs to 2 May in a zone two hours ahead. An
// invalid date gives 0000-00-00.
QString telemetryDayKey(const QDateTime& date, const QTimeZone& zone) {
    const QDate day = date.toTimeZone(zone).date();
    return QString::asprintf("%04d-%02d-%02d", day.isValid() ? day.year() : 0, day.isValid() ? day.month() : 0,
                             day.isValid() ? day.day() : 0);
}

UsageTotals UsageProgress::totals(const QDateTime& at) const {
    UsageTotals t;
    if (const auto first = store_.firstProjectDate()) {
        // Counts calendar days in the zone, not spans of 24 hours: a project begun at 23:50 is one
        // day old at 00:10. A clock set back before the first date gives 0 rather than a negative
        // number.
        const qint64 days = first->toTimeZone(calendar_).date().daysTo(at.toTimeZone(calendar_).date());
        t.daysSinceFirstProject = days < 1 ? 0 : days;
    }
    t.activeDays = defaults_.integerValue(key(telemetryKeys::activeDays)).value_or(0);
    t.generationsSoFar = defaults_.integerValue(key(telemetryKeys::generations)).value_or(0);
    t.projectCount = defaults_.integerValue(key(telemetryKeys::projectCount));
    t.existingUser = defaults_.boolValue(key(telemetryKeys::existingUser), false);
    return t;
}

// The project count is refreshed at each call, but the decision is made once, since
// existingUserChecked is set before any outcome is returned. Projects without a stored first date
// mark an existing user; only a missing date together with a count of 0 answers true.
bool UsageProgress::classifyLaunch(std::int64_t projectCount) const {
    defaults_.setInteger(key(telemetryKeys::projectCount), projectCount);
    if (defaults_.boolValue(key(telemetryKeys::existingUserChecked), false)) return false;
    defaults_.setBool(key(telemetryKeys::existingUserChecked), true);
    if (store_.firstProjectDate()) return false;
    if (projectCount > 0) {
        defaults_.setBool(key(telemetryKeys::existingUser), true);
        return false;
    }
    return true;
}

bool UsageProgress::recordFirstProject(const QDateTime& at) const {
    if (defaults_.boolValue(key(telemetryKeys::existingUser), false)) return false;
    if (store_.firstProjectDate()) return false;
    // The provider answers an earlier date if it has one, so equality means that this call's date
    // was the one stored.
    return store_.recordFirstProjectDate(at) == at;
}

bool UsageProgress::recordActiveDay(const QString& dayKey) const {
    if (!defaults_.boolValue(key(telemetryKeys::existingUser), false) && !store_.firstProjectDate()) return false;
    if (defaults_.stringValue(key(telemetryKeys::lastActiveDay)) == dayKey) return false;
    defaults_.setString(key(telemetryKeys::lastActiveDay), dayKey);
    defaults_.setInteger(key(telemetryKeys::activeDays),
                         defaults_.integerValue(key(telemetryKeys::activeDays)).value_or(0) + 1);
    return true;
}

// Both pointers are dereferenced here, so they must be set and their objects must outlive the
// service. progress_ reads d_, which is declared, and so initialised, before it.
TelemetryService::TelemetryService(Dependencies dependencies, QObject* parent)
    : QObject(parent), d_(std::move(dependencies)), progress_(*d_.firstProjects, *d_.defaults, d_.calendar) {}

UsageTotals TelemetryService::totals() const { return progress_.totals(d_.now()); }
QString TelemetryService::today() const { return telemetryDayKey(d_.now(), d_.calendar); }

void TelemetryService::afterLaunch(std::function<void()> work) {
    if (launchPending_) waitingForLaunch_.push_back(std::move(work));
    else work();
}

void TelemetryService::appDidLaunch(const std::optional<Readers>& library) {
    if (!library || !library->countProjects) return;
    launchPending_ = true;
    QPointer<TelemetryService> self(this);
    library->countProjects([self](std::optional<std::int64_t> count) {
        if (!self) return;
        if (!count) {
            // The checked flag stays unset, so the next launch can classify again. Until then
            // projectOpened records no first project, as a new user can't be told from an existing
            // one.
            self->launchClassificationFailed_ = true;
        } else {
            self->isFirstLaunch_ = self->progress_.classifyLaunch(*count);
            if (self->isFirstLaunch_ && self->d_.isEnabled()) self->d_.send(FirstLaunchEvent(self->totals()));
        }
        // Cleared before the queue runs, so that afterLaunch called from queued work runs at once
        // instead of adding to a queue that is no longer drained.
        self->launchPending_ = false;
        auto waiting = std::move(self->waitingForLaunch_);
        self->waitingForLaunch_.clear();
        for (auto& work : waiting) work();
    });
}

void TelemetryService::sendMonthlySnapshotIfDue(const std::optional<Readers>& library) {
    const QString month = today().left(7);
    if (!d_.isEnabled() || !library || !library->snapshotCounts) return;
    if (d_.defaults->stringValue(key(telemetryKeys::lastSnapshotMonth)) == month) return;
    // Stored before the counts are read: a quit before they come back loses this month's.
    d_.defaults->setString(key(telemetryKeys::lastSnapshotMonth), month);
    QPointer<TelemetryService> self(this);
    auto counts = library->snapshotCounts;
    afterLaunch([self, counts] {
        if (!self) return;
        if (self->isFirstLaunch_) {
            // Gives the month back, so a later launch in the same month can still send its
            // snapshot.
            self->d_.defaults->remove(key(telemetryKeys::lastSnapshotMonth));
            return;
        }
        counts([self](std::int64_t projects, std::int64_t media) {
            if (self) self->d_.send(UsageSnapshotEvent(self->totals(), projects, media));
        });
    });
}

void TelemetryService::projectOpened(const std::optional<QUuid>& project, const std::optional<Readers>& library) {
    if (!project || !library || !library->projectStatistics) return;
    QPointer<TelemetryService> self(this);
    const Readers readers = *library;
    const QUuid id = *project;
    // The reads follow one another: the launch's count, this project's statistics, then a fresh
    // project count. The callbacks check self again because the service may be gone by the time an
    // answer comes.
    afterLaunch([self, readers, id] {
        if (!self) return;
        readers.projectStatistics(id, [self, readers](std::optional<ProjectStatistics> statistics) {
            if (!self || !statistics) return;
            const auto carryOn = [self, statistics](std::optional<std::int64_t> count) {
                if (!self) return;
                if (count) self->d_.defaults->setInteger(key(telemetryKeys::projectCount), *count);
                bool firstProject = false, newDay = false;
                if (!self->launchClassificationFailed_) {
                    firstProject = self->progress_.recordFirstProject(self->d_.now());
                    // Has to follow recordFirstProject: without the date just stored,
                    // recordActiveDay refuses to count a new user's day.
                    if (firstProject) newDay = self->progress_.recordActiveDay(self->today());
                }
                if (!self->d_.isEnabled()) return;
                const UsageTotals t = self->totals();
                if (firstProject) self->d_.send(FirstProjectImportedEvent(t, statistics->mediaCount, statistics->hasMetadata));
                if (newDay) self->d_.send(ActiveDayStartedEvent(t));
                self->d_.send(ProjectOpenedEvent(t, statistics->mediaCount, statistics->kinds, statistics->hasGIFs));
                self->d_.send(MetadataSourcesSeenEvent(t, statistics->sources));
            };
            if (readers.countProjects) readers.countProjects(carryOn);
            else carryOn(std::nullopt);
        });
    });
}

void TelemetryService::noteActiveDay() {
    if (progress_.recordActiveDay(today()) && d_.isEnabled()) d_.send(ActiveDayStartedEvent(totals()));
}

void TelemetryService::recordFeatureUse(TelemetryFeature feature) {
    noteActiveDay();
    if (!d_.isEnabled()) return;
    const QString day = today();
    QVariantMap days;
    if (const auto stored = d_.defaults->mapValue(key(telemetryKeys::featureDays))) {
        days = *stored;
        // One value that is not a string discards the whole map, after which features already sent
        // today can be sent again.
        for (auto it = days.cbegin(); it != days.cend(); ++it)
            if (it.value().typeId() != QMetaType::QString) {
                days.clear();
                break;
            }
    }
    const QString name = QString::fromLatin1(rawValue(feature).data(), static_cast<qsizetype>(rawValue(feature).size()));
    // Limits each feature to one event a day. While analytics is off the method returns before
    // this point, so an unsent use does not take up the day.
    if (days.value(name).toString() == day) return;
    days.insert(name, day);
    d_.defaults->setValue(key(telemetryKeys::featureDays), days);
    d_.send(FeatureUsedEvent(totals(), feature));
}

void TelemetryService::generationFinished(const GenerationJob& job) {
    // Raised before the totals are read, so the first generation's event carries 1. Failed
    // generations leave this counter alone.
    d_.defaults->setInteger(key(telemetryKeys::generations),
                            d_.defaults->integerValue(key(telemetryKeys::generations)).value_or(0) + 1);
    noteActiveDay();
    if (d_.isEnabled())
        d_.send(GenerationFinishedEvent(totals(), telemetryProvider(job), telemetryModel(job), hasStartingImage(job)));
}

void TelemetryService::generationFailed(const GenerationJob& job, GenerationTelemetry::FailureCategory category) {
    noteActiveDay();
    if (d_.isEnabled())
        d_.send(GenerationFailedEvent(totals(), telemetryProvider(job), telemetryModel(job), hasStartingImage(job),
                                      category == GenerationTelemetry::FailureCategory::backend
                                          ? TelemetryFailureCategory::backend
                                          : TelemetryFailureCategory::save));
}

}  // namespace vardel

namespace vardel {

std::optional<QDateTime> SettingsFirstProjectDate::firstProjectDate() const {
    const auto text = defaults_.stringValue(QStringLiteral("telemetry.firstProjectDate"));
    if (!text) return std::nullopt;
    // Text that does not parse counts as no date, so the next recordFirstProjectDate replaces it.
    const QDateTime d = QDateTime::fromString(*text, Qt::ISODateWithMs);
    return d.isValid() ? std::optional<QDateTime>(d) : std::nullopt;
}

QDateTime SettingsFirstProjectDate::recordFirstProjectDate(const QDateTime& date) {
    if (const auto stored = firstProjectDate()) return *stored;
    defaults_.setString(QStringLiteral("telemetry.firstProjectDate"), date.toUTC().toString(Qt::ISODateWithMs));
    return date;
}

}  // namespace vardel

#include "moc_telemetry_service.cpp"
