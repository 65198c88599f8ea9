// A service container with the application's registrations over a temporary folder, for the
// shell's tests: real settings file, real in-memory library, real project service.
#pragma once

#include "Vardel/support/testing/event_pump.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/standard_services.h"

#include <QFuture>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace vardel::test {

// Runs the event loop while it waits, so work that has to finish on this thread can do so; simply
// blocking on the future could wait forever. For a future without a value there is nothing to
// return.
template <typename T>
T await(QFuture<T> future) {
    EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
    if constexpr (!std::is_void_v<T>) return future.result();
}

class ShellFixture : public ::testing::Test {
public:
    // The folder, the configuration and the container exist before this body runs, in the order
    // they are declared, so the services can be registered at once.
    ShellFixture() : config(ContainerConfig::forTests(std::filesystem::path(dir.path().toStdString()))) {
        registerStandardServices(*container, config);
    }
    // Tasks on the global pool may still use the services, so they are waited for first. Only then
    // does the container go, while the temporary folder still exists.
    ~ShellFixture() override {
        QThreadPool::globalInstance()->waitForDone();
        container.reset();
    }

    std::filesystem::path root() const { return std::filesystem::path(dir.path().toStdString()); }
    // This and the next two look the service up by name on each call. The references must not be
    // used once the container is gone.
    AppSettings& settings() { return container->resolve<AppSettings>(services::appDefaults); }
    AppState& state() { return container->resolve<AppState>(services::appState); }
    ProjectService& projects() { return container->resolve<ProjectService>(services::projectService); }

    // A saved project over a new folder of the test.
    QUuid makeProject(const std::string& name) {
        // One folder for each name. Projects in the same test need different names if they are to
        // have separate folders.
        const auto folder = root() / "folders" / name;
        std::filesystem::create_directories(folder);
        return projects().createProject(name, folder)->id();
    }

    // Declared first, so it is destroyed last and the files outlive whatever uses them.
    QTemporaryDir dir;
    ContainerConfig config;
    std::unique_ptr<ServiceContainer> container = std::make_unique<ServiceContainer>();
};

}  // namespace vardel::test
