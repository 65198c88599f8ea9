// The generation service over a real library store with one project, its history service and a
// telemetry recorder.
#pragma once

#include "Vardel/generation/generation_history_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/generation/tests/fake_generation_backend.h"
#include "Vardel/support/testing/event_pump.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vardel::test {

// Keeps the reports in the order they arrive, so tests can check both their number and the latest
// one.
class RecordingTelemetry : public GenerationTelemetry {
public:
    struct Event {
        QUuid job;
        bool finished = false;
        // Set for failures only; a finished job has no category.
        std::optional<FailureCategory> category;
    };
    void generationFinished(const GenerationJob& job) override { events.push_back({job.id, true, std::nullopt}); }
    void generationFailed(const GenerationJob& job, FailureCategory category) override {
        events.push_back({job.id, false, category});
    }
    std::vector<Event> events;
};

// Missing values and a missing key both give null. The pointer leads into the caller's map and is
// valid only as long as that map lives unchanged, so do not pass a temporary and keep the result.
inline const comfyui::AnyCodableValue* value(const std::optional<GenerationValues>& values, const std::string& key) {
    if (!values) return nullptr;
    const auto it = values->find(key);
    return it == values->end() ? nullptr : &it->second;
}

class ServiceTest : public ::testing::Test {
protected:
    // The project id is null until this has run. Fixtures that build members from it must do so in
    // their own SetUp(), after calling this one.
    void SetUp() override {
        auto& context = library->viewContext();
        auto record = context.insert<ProjectEntity>();
        record->setName("Portraits");
        context.save();
        project = record->id();
    }

    // Hands out plain pointers to members of the fixture, so a service built from them must not
    // outlive it. Derived fixtures meet this by holding the service as a member, which is
    // destroyed before the base's members.
    GenerationService::Dependencies dependencies() {
        GenerationService::Dependencies d;
        d.projectService = &projects;
        d.historyService = &history;
        d.telemetry = [this] { return &telemetry; };
        return d;
    }

    std::shared_ptr<FakeGenerationBackend> addBackend(GenerationService& s, GenerationBackendID id) {
        auto backend = std::make_shared<FakeGenerationBackend>(s, id);
        s.registerBackend(backend);
        return backend;
    }

    // A project that has been removed gives an empty list instead of a null dereference.
    std::vector<std::shared_ptr<GenerationHistoryEntity>> rows() {
        auto record = library->viewContext().fetchFirst<ProjectEntity>(
            Predicate::compare("id", CompareOp::equal, uuidBlob(project)));
        return record ? history.entries(*record) : std::vector<std::shared_ptr<GenerationHistoryEntity>>{};
    }

    // Stays first: the project and history services below take its context when they are built.
    std::shared_ptr<LibraryStore> library = LibraryStore::openInMemory();
    ProjectService projects{library->viewContext()};
    GenerationHistoryService history{library->viewContext()};
    RecordingTelemetry telemetry;
    QUuid project;
};

}  // namespace vardel::test
