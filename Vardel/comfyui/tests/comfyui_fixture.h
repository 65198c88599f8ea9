// The ComfyUI service against the loopback test server (a real HTTP and WebSocket server on
// 127.0.0.1), with the real generation service over a library store, a real project folder that
// outputs are saved into and indexed from, the shell's settings store in a temporary file, and a
// clock the test moves.
#pragma once

#include "Vardel/comfyui/comfyui_service.h"
#include "Vardel/comfyui/tests/manual_clock.h"
#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/generation/tests/service_fixture.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/shell/comfyui_registration.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/testing/event_pump.h"
#include "Vardel/watching/folder_watcher_service.h"
#include "Vardel/watching/project_refresh_service.h"

#include "comfyui-client/tests/test_server.h"
#include "Vardel/support/testing/plenty_of_room.h"

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace vardel::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Status = comfy::ComfyUIConnectionStatus;
using V = comfyui::AnyCodableValue;

// The form in which a node's input refers to another node's output: an array of the node's id and
// the output's index, so linkTo("4", 1) is ["4", 1].
inline V linkTo(const char* node, int output) { return V(V::Array{V(node), V(output)}); }

// A template over the test server's node classes: prompt, seed and steps in the form.
inline WorkflowTemplate lighthouseTemplate() {
    WorkflowTemplate t;
    t.id = "test.lighthouse";
    t.name = "Lighthouse";
    // A reference, so the nodes below are written straight into the template. The keys are the
    // node ids that linkTo and the parameters name; a changed key must change in both.
    comfyui::ComfyUIGraph& g = t.workflow;
    g["4"] = {"CheckpointLoaderSimple", {{"ckpt_name", V("sd_xl_base_1.0.safetensors")}}};
    g["5"] = {"EmptyLatentImage", {{"width", V(64)}, {"height", V(48)}, {"batch_size", V(1)}}};
    g["6"] = {"CLIPTextEncode", {{"text", V("")}, {"clip", linkTo("4", 1)}}};
    g["7"] = {"CLIPTextEncode", {{"text", V("")}, {"clip", linkTo("4", 1)}}};
    g["3"] = {"KSampler",
              {{"model", linkTo("4", 0)}, {"seed", V(0)}, {"steps", V(3)}, {"cfg", V(7.0)},
               {"sampler_name", V("euler")}, {"scheduler", V("normal")}, {"positive", linkTo("6", 0)},
               {"negative", linkTo("7", 0)}, {"latent_image", linkTo("5", 0)}, {"denoise", V(1.0)}}};
    g["8"] = {"VAEDecode", {{"samples", linkTo("3", 0)}, {"vae", linkTo("4", 2)}}};
    g["9"] = {"SaveImage", {{"images", linkTo("8", 0)}, {"filename_prefix", V("ComfyUI")}}};
    // Binds one form value to a field of a graph node. The node and field must exist in the graph
    // above, as "6" and "text" do for the prompt.
    auto param = [](std::string id, std::string node, std::string field, ParameterType type, V value) {
        TemplateParameter p;
        p.id = std::move(id);
        // The argument was moved from on the line above, so the label is copied from p.id.
        p.label = p.id;
        p.nodeID = std::move(node);
        p.fieldName = std::move(field);
        p.type = std::move(type);
        p.defaultValue = std::move(value);
        return p;
    };
    t.parameters.push_back(param("prompt", "6", "text", ParameterType::of(ParameterType::Kind::text), V("a lighthouse")));
    // The role is set on the parameter just added, so this line must stay directly after its
    // push_back.
    t.parameters.back().role = PromptRole::positivePrompt;
    t.parameters.push_back(param("negative_prompt", "7", "text", ParameterType::of(ParameterType::Kind::text), V("")));
    t.parameters.back().role = PromptRole::negativePrompt;
    t.parameters.push_back(param("seed", "3", "seed", ParameterType::of(ParameterType::Kind::seed), V(-1)));
    t.parameters.push_back(param("steps", "3", "steps", ParameterType::integer(1, 150), V(3)));
    t.parameters.push_back(param("denoise", "3", "denoise", ParameterType::number(0, 1), V(1.0)));
    return t;
}

// The members are built in the order of their declaration, before SetUp runs: the server is there
// to give its port, and the generation service exists before the ComfyUI service is made over it.
// Settings and service stay null until SetUp.
class ComfyUIFixture : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        // Symbolic links in the temporary path are resolved here, so that paths built on base
        // compare equal to paths resolved elsewhere.
        base = fs::canonical(fs::path(dir.path().toStdString()));
        root = base / "Portraits";
        fs::create_directories(root);
        // The project comes from the base fixture; here its record is given the real folder, both
        // as a path and as a bookmark.
        auto record = library->viewContext().fetchFirst<ProjectEntity>(
            Predicate::compare("id", CompareOp::equal, uuidBlob(project)));
        std::error_code ec;
        // The folder has to exist by now, which is why it is created first.
        const auto bookmark = BookmarkResolver::system().makeBookmark(root, ec);
        ASSERT_TRUE(bookmark) << ec.message();
        record->setFolderPath(root.string());
        record->setFolderBookmark(bookmark->toStdString());
        library->viewContext().save();

        settings = std::make_unique<AppSettings>(base / "Vardel.json");
        settings->setString("comfyUI.host", "127.0.0.1");
        settings->setInteger("comfyUI.port", server->port());
        // Comes last because the service takes the settings object by reference, and the host and
        // port should be in place before it is used.
        makeService();
    }

    // Users are released before what they use: the service was given a raw pointer to the
    // generation service, whose dependencies hold a raw pointer to the refresh service.
    void TearDown() override {
        service.reset();
        generation.reset();
        refresh.reset();
    }

    // Replaces the fixture's service with a fresh one over the same generation service, settings
    // and clock. What the settings hold therefore carries over, while the new object starts
    // without a connection.
    void makeService() {
        service = std::make_shared<ComfyUIService>(generation.get(), std::make_shared<AppSettingsComfyUIDefaults>(*settings),
                                                   clock);
        // Beside the project folder and not inside it, so staged files do not lie among the
        // project's own.
        service->outputStagingDirectory = base / "staging";
        service->availableCapacity = plentyOfRoom;
        generation->registerBackend(service);
    }

    // Connects and waits for the attempt and its follow-up (cancels, live jobs) to end.
    bool connectNow() {
        bool finished = false;
        service->connect([&] { finished = true; });
        // The callback also runs after a failed attempt, so its arrival alone proves nothing; the
        // status decides. A wait that times out answers false as well.
        return pumpUntil([&] { return finished; }) && service->connectionStatus().kind == Status::Kind::connected;
    }

    // Until the server holds the service's event stream: a connect is done once the server answered,
    // and the server sends a job's events only to a socket it holds, as ComfyUI does.
    bool streamOpen() {
        return pumpUntil([&] { return !server->state()["sockets"].empty(); });
    }

    // Submits under a new batch id and pumps the event loop until the outcome arrives. The outcome
    // may be a failure, which is left to the caller to judge.
    ComfyUIService::SubmissionOutcome submitNow(GenerationValues values = {}, WorkflowTemplate tmpl = lighthouseTemplate()) {
        std::optional<ComfyUIService::SubmissionOutcome> outcome;
        ComfyUIService::Submission s;
        s.workflowTemplate = std::move(tmpl);
        s.values = std::move(values);
        s.projectID = project;
        s.batchID = QUuid::createUuid();
        service->submit(std::move(s), [&](ComfyUIService::SubmissionOutcome o) { outcome = std::move(o); });
        // An EXPECT because ASSERT macros cannot be used in a function that returns a value. After
        // a timeout the test is marked failed and a default outcome is returned.
        EXPECT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(ComfyUIService::SubmissionOutcome{});
    }

    // Submits and answers the job's id; fails the test when the submission failed.
    QUuid submitJob(GenerationValues values = {}) {
        auto outcome = submitNow(std::move(values));
        if (!outcome.result) {
            // The test goes on after this with a null id, so the failure is recorded here with the
            // server's or the service's reason.
            ADD_FAILURE() << "the submission failed: " << localizedDescription(outcome.error);
            return {};
        }
        return outcome.result->job.id;
    }

    // The id must belong to a known job, since the result of job() is dereferenced unchecked; the
    // same holds for ended() and waitEnded().
    GenerationJobStatus statusOf(const QUuid& id) { return generation->job(id)->status; }
    bool ended(const QUuid& id) { return !generation->job(id)->status.isLive(); }
    bool waitEnded(const QUuid& id) { return pumpUntil([&] { return ended(id); }); }

    // Moves the clock on in steps, letting the event loop run after each.
    void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = std::chrono::milliseconds(500)) {
        // The last step is cut to what remains: 1200 ms in steps of 500 moves 500, 500 and 200.
        // Work that one step sets off can start a new pause, which the later steps then count
        // towards. The step must be above zero or the loop would not end.
        for (auto done = std::chrono::milliseconds(0); done < by; done += step) {
            clock->advance(std::min(step, by - done));
            pumpFor(5);
        }
    }

    // Lists one level, subfolders included. The names are sorted because a directory iterator has
    // no fixed order, and a folder that cannot be opened gives an empty list.
    std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<Json> requestsTo(const std::string& path) {
        std::vector<Json> found;
        // Held in a local so that the array the loop walks stays alive.
        const Json state = server->state();
        for (const Json& r : state["requests"])
            if (r["path"] == path) found.push_back(r);
        return found;
    }

    // Both conditions are needed, as another project may hold a file of the same relative path.
    std::shared_ptr<MediaEntity> media(const std::string& relativePath) {
        return library->viewContext().fetchFirst<MediaEntity>(
            Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(project)),
                              Predicate::compare("relativePath", CompareOp::equal, relativePath)}));
    }

    QTemporaryDir dir;
    fs::path base, root;
    std::unique_ptr<comfyui::testing::TestServer> server = std::make_unique<comfyui::testing::TestServer>();
    std::unique_ptr<AppSettings> settings;
    // The service shares this clock, so its pauses and deadlines pass only as a test advances it.
    std::shared_ptr<ManualComfyUIClock> clock = std::make_shared<ManualComfyUIClock>();
    FolderScanService scans{library};
    FolderOperationTracker tracker;
    FolderWatcherService watcher;
    // Takes the scans, tracker and watcher by reference, so it must stay declared after them.
    std::unique_ptr<ProjectRefreshService> refresh = std::make_unique<ProjectRefreshService>(
        ProjectRefreshService::standardDependencies(scans, projects, tracker, watcher, nullptr, {}));
    // The lambda runs at once, to put the refresh service into the base fixture's dependencies
    // before the generation service is built; refresh must therefore be declared above.
    std::unique_ptr<GenerationService> generation = std::make_unique<GenerationService>([this] {
        auto d = dependencies();
        d.projectRefreshService = refresh.get();
        return d;
    }());
    std::shared_ptr<ComfyUIService> service;
};

}  // namespace vardel::test
