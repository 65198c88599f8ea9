/*
 * Builds one telemetry object as a container singleton and reaches it under three service names,
 * so feature use, generation results and day refreshes all update the same counters. It works on
 * the application settings and sends its events through the Telemetry facade. The library is
 * looked up anew at each launch or project call, and without a loaded library the work that needs
 * it is skipped. Registration must come before telemetryLaunched, which resolves the singleton and
 * starts the launch classification.
 */
#include "Vardel/telemetry/telemetry_registration.h"

#include "Vardel/app/app_settings.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/library_access.h"
#include "Vardel/telemetry/library_readers.h"
#include "Vardel/telemetry/telemetry_service.h"
#include "diagnostics/beaconry/telemetry_core.h"

namespace vardel {

namespace {

std::optional<TelemetryService::Readers> libraryReaders(ServiceContainer& c, TelemetryService& service);

// The service with the first-project date it keeps in the same settings.
struct ProgramTelemetry final : TelemetryRecording, UsageActivity {
    ProgramTelemetry(ServiceContainer& container, AppSettings& defaults)
        : container(container), firstProjects(defaults), service(dependencies(defaults, firstProjects)) {}
    static TelemetryService::Dependencies dependencies(AppSettings& defaults, FirstProjectDateProvider& firstProjects) {
        TelemetryService::Dependencies d;
        d.send = [](const TelemetryEvent& e) { Telemetry::signal(e); };
        d.isEnabled = [] { return Telemetry::isEnabled(); };
        d.defaults = &defaults;
        d.now = [] { return QDateTime::currentDateTime(); };
        d.calendar = QTimeZone::systemTimeZone();
        d.firstProjects = &firstProjects;
        return d;
    }
    void recordFeatureUse(TelemetryFeature feature) override { service.recordFeatureUse(feature); }
    void projectOpened(const QUuid& projectID) override {
        // A null id becomes nullopt, on which the service returns without counting or sending
        // anything.
        service.projectOpened(projectID.isNull() ? std::nullopt : std::optional<QUuid>(projectID),
                              libraryReaders(container, service));
    }
    void noteActiveDay() override { service.noteActiveDay(); }

    ServiceContainer& container;
    // Declared before service because the service's dependencies hold this object's address.
    // Members are built in this order and destroyed in reverse, so the provider outlives the
    // service.
    SettingsFirstProjectDate firstProjects;
    TelemetryService service;
};

std::optional<TelemetryService::Readers> libraryReaders(ServiceContainer& c, TelemetryService& service) {
    const LibraryAccess& library = c.resolve<LibraryAccess>(services::library);
    if (!library.isLoaded || !library.store) return std::nullopt;
    return libraryTelemetryReaders(library.store, &service);
}

ProgramTelemetry& programTelemetry(ServiceContainer& c) {
    // The downcast holds because the factory registered under this name creates a
    // ProgramTelemetry; another TelemetryRecording registered there would make it undefined
    // behaviour.
    return static_cast<ProgramTelemetry&>(c.resolve<TelemetryRecording>(services::telemetryService));
}

}  // namespace

void registerTelemetryService(ServiceContainer& container) {
    container.addSingleton<TelemetryRecording>(std::string(services::telemetryService), ServiceIsolation::mainThread,
                                               [](ServiceContainer& c) -> std::shared_ptr<TelemetryRecording> {
        return std::make_shared<ProgramTelemetry>(c, c.resolve<AppSettings>(services::appDefaults));
    });
    container.addUnscoped<GenerationTelemetry>(std::string(services::generationTelemetry), ServiceIsolation::mainThread,
                                               [](ServiceContainer& c) -> GenerationTelemetry& {
        return programTelemetry(c).service;
    });
    container.addUnscoped<UsageActivity>(std::string(services::usageActivity), ServiceIsolation::mainThread,
                                         [](ServiceContainer& c) -> UsageActivity& { return programTelemetry(c); });
}

void telemetryLaunched(ServiceContainer& container) {
    auto& t = programTelemetry(container);
    const auto readers = libraryReaders(container, t.service);
    // Goes first: it marks the launch as pending, so the snapshot below waits for the
    // classification and is held back on a first launch.
    t.service.appDidLaunch(readers);
    t.service.sendMonthlySnapshotIfDue(readers);
}

}  // namespace vardel
