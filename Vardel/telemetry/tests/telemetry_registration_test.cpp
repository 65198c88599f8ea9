#include "Vardel/telemetry/telemetry_registration.h"

#include "Vardel/generation/generation_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/container_config.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/standard_services.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/testing/event_pump.h"
#include "Vardel/window/window_telemetry.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vardel {
namespace {

TEST(TelemetryRegistration, TheProgramsServiceCountsAndClassifiesTheLaunch) {
    QTemporaryDir dir;
    const ContainerConfig config = ContainerConfig::forTests(std::filesystem::path(dir.path().toStdString()));
    ServiceContainer c;
    registerStandardServices(c, config);
    registerTelemetryService(c);

    // The windows and the generation service reach the same service.
    auto& recording = c.resolve<TelemetryRecording>(services::telemetryService);
    auto& generation = c.resolve<GenerationTelemetry>(services::generationTelemetry);
    GenerationJob job;
    job.backend = GenerationBackendID::localMLX;
    generation.generationFinished(job);
    recording.recordFeatureUse(TelemetryFeature::search);
    auto& defaults = c.resolve<AppSettings>(services::appDefaults);
    EXPECT_EQ(defaults.integerValue("telemetry.generations"), 1);

    // Launched over the library (empty): the launch is classified off the GUI thread.
    telemetryLaunched(c);
    ASSERT_TRUE(test::pumpUntil([&] { return defaults.boolValue("telemetry.existingUserChecked") == true; }));
    EXPECT_EQ(defaults.integerValue("telemetry.projectCount"), 0);

    // A window opens the first project of this new user: the project is read off the GUI thread,
    // its date recorded and the day counted.
    auto& library = c.resolve<LibraryAccess>(services::library);
    ASSERT_TRUE(library.isLoaded);
    auto project = library.store->viewContext().insert<ProjectEntity>();
    library.store->viewContext().save();
    recording.projectOpened(QUuid());
    recording.projectOpened(project->id());
    ASSERT_TRUE(test::pumpUntil([&] { return defaults.integerValue("telemetry.activeDays") == 1; }));
    EXPECT_TRUE(defaults.contains("telemetry.firstProjectDate"));
    EXPECT_EQ(defaults.integerValue("telemetry.projectCount"), 1);
    // A refresh on the same day is no new day.
    c.resolve<UsageActivity>(services::usageActivity).noteActiveDay();
    EXPECT_EQ(defaults.integerValue("telemetry.activeDays"), 1);
    c.shutDownBuiltServices();
}

}  // namespace
}  // namespace vardel
