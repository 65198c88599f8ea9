#pragma once

// The panel's view model over the real generation service (a library store with one project and
// its history), the shell's settings store in a temporary file, the local form's model over the
// local form's own fake model store and recording queue, and a ComfyUI backend the test scripts.

#include "Vardel/generation/tests/service_fixture.h"
#include "Vardel/genfields/settings_reuse.h"
#include "Vardel/genpanel/comfyui_panel_backend.h"
#include "Vardel/genpanel/generation_panel_view_model.h"
#include "Vardel/genpanel/tests/template_fixtures.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/tests/panel_model_fixture.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/support/testing/event_pump.h"

#include <QSettings>
#include <QTemporaryDir>

#include <deque>

namespace vardel::test {

// A ComfyUI backend whose state and answers the test sets. The real service runs against the
// loopback test server elsewhere in these tests; a batch that must be held between two of its
// images (to edit the form or switch templates meanwhile) or refused at exactly its second image
// can only be staged: the real server answers every queued prompt at once and alike.
class ScriptedComfyUI : public ComfyUIPanelBackend {
public:
    Status status = Status::connected(std::string("0.3.60"));
    ServerModelLists lists;
    std::set<ModelListKind> failed;
    bool host = true;
    bool reconnecting = false;
    int connects = 0;
    int refreshes = 0;
    std::vector<Submission> submitted;
    std::deque<std::function<void(Outcome)>> pending;

    Status connectionStatus() const override { return status; }
    // The same shared value while `lists` stays the same, as the service gives it.
    std::shared_ptr<const ServerModelLists> modelLists() const override {
        if (!sharedLists || *sharedLists != lists) sharedLists = std::make_shared<const ServerModelLists>(lists);
        return sharedLists;
    }
    mutable std::shared_ptr<const ServerModelLists> sharedLists;
    std::set<ModelListKind> failedModelLists() const override { return failed; }
    bool hasHost() const override { return host; }
    bool isReconnecting() const override { return reconnecting; }
    void connect() override { ++connects; }
    void refreshModelLists() override { ++refreshes; }
    void submit(Submission submission, std::function<void(Outcome)> done) override {
        submitted.push_back(std::move(submission));
        pending.push_back(std::move(done));
    }

    // Answers the oldest waiting submission: queued with its resolved values, or refused.
    void accept() {
        ASSERT_FALSE(pending.empty());
        const Submission& s = submitted[submitted.size() - pending.size()];
        GenerationJob job;
        job.id = QUuid::createUuid();
        job.projectID = s.projectID;
        ComfyUIService::GenerationResult result{job, s.workflowTemplate.resolvedValues(s.values)};
        auto done = std::move(pending.front());
        pending.pop_front();
        done({result, nullptr});
    }
    void refuse(const std::string& message) {
        ASSERT_FALSE(pending.empty());
        auto done = std::move(pending.front());
        pending.pop_front();
        done({std::nullopt, std::make_exception_ptr(std::runtime_error(message))});
    }
    void announce() { emit changed(); }
};

class PanelTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        appSettings = std::make_unique<AppSettings>(std::filesystem::path(dir.path().toStdString()) / "Vardel.json");
        modelStore.root = std::filesystem::path(dir.path().toStdString()) / "LocalModels";
        service = std::make_unique<GenerationService>(dependencies());
        comfy = std::make_shared<ScriptedComfyUI>();
    }
    void TearDown() override {
        model.reset();
        service.reset();
    }

    QSettings& settings() { return appSettings->settings(); }

    // templateRead: the templates come from that read instead of templateList.
    GenerationPanelViewModel& make(std::optional<QFuture<std::vector<WorkflowTemplate>>> templateRead = std::nullopt) {
        model.reset();
        GenerationPanelViewModel::Dependencies d;
        d.comfyUI = comfyBackend ? comfyBackend : std::shared_ptr<ComfyUIPanelBackend>(comfy);
        d.generationService = service.get();
        if (templateRead)
            d.templateRead = std::move(templateRead);
        else
            d.loadTemplates = [this] { return templateList; };
        d.appDefaults = &settings();
        d.clock = clock;
        d.makeLocal = [this] {
            LocalGenerationPanelModel::Dependencies l;
            l.store = &modelStore;
            l.localGeneration = &queue;
            l.appDefaults = &settings();
            l.clock = clock;
            l.physicalMemory = std::uint64_t(64) << 30;
            return std::make_unique<LocalGenerationPanelModel>(std::move(l));
        };
        d.matchLocalModel = [](const std::string& name) -> std::optional<std::string> {
            if (normalizedModelName(name) == "flux2-klein") return klein;
            return std::nullopt;
        };
        d.reuseInLocalForm = [this](const MediaGenerationSettings& s, const std::optional<std::string>& modelID) {
            if (modelID) model->local().setSelectedModelID(*modelID);
            if (s.prompt) model->local().setParameterValue("prompt", comfyui::AnyCodableValue(*s.prompt));
            return MediaSettingsReport{{}, {"Steps"}};
        };
        model = std::make_unique<GenerationPanelViewModel>(std::move(d));
        return *model;
    }

    // A model with the templates loaded and the first one chosen, for the project.
    GenerationPanelViewModel& ready(std::vector<GenerationBackendID> available = {GenerationBackendID::comfyUI}) {
        auto& m = make();
        m.startObserving();
        m.setProject(project, available);
        m.loadTemplatesIfNeeded();
        return m;
    }

    QString backendKey() const { return "generation.backend." + project.toString(QUuid::WithoutBraces).toUpper(); }

    static WorkflowTemplate seedTemplate(std::string id = "A") {
        return imageTemplate(std::move(id), {parameter("prompt", "text", textType(), V(""), PromptRole::positivePrompt, "6"),
                                             parameter("seed", "seed", ofKind(ParameterType::Kind::seed), V(0)),
                                             parameter("steps", "steps", ParameterType::integer(1, 50), V(20)),
                                             parameter("denoise", "denoise", ParameterType::number(0, 1), V(1.0))});
    }

    QTemporaryDir dir;
    std::unique_ptr<AppSettings> appSettings;
    FakeModelStore modelStore;
    RecordingJobQueue queue;
    std::shared_ptr<ManualFeedClock> clock = std::make_shared<ManualFeedClock>();
    std::unique_ptr<GenerationService> service;
    std::shared_ptr<ScriptedComfyUI> comfy;
    // The backend make() gives the panel instead of the scripted one, when set.
    std::shared_ptr<ComfyUIPanelBackend> comfyBackend;
    std::vector<WorkflowTemplate> templateList{seedTemplate("A"), seedTemplate("B")};
    std::unique_ptr<GenerationPanelViewModel> model;
};

}  // namespace vardel::test
