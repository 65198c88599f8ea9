#pragma once

// The application's backend for generating images on a ComfyUI server that the user runs. It keeps
// at most one connection (a client under a revocable grant, and the event stream), publishes the
// connection state and the server's model lists, turns filled workflow templates into queued
// prompts, follows the server's events, downloads the saved images and hands them to the
// generation service, cancels on the server, and reconnects after a lost stream on a schedule
// (following the live jobs through the server's queue and history while its HTTP interface
// answers and the stream stays closed).
//
// Lives on the GUI thread and is owned by a std::shared_ptr (the generation service's list of
// backends); every member is called on the GUI thread. Requests to the server run on a pool of
// its own and report back through the event loop; whatever ran under an older connection
// attempt (connectionGeneration) gives up without touching shared state. Operations that wait for
// the server take a completion that runs on the GUI thread when they end.

#include "Vardel/comfyui/comfyui_clock.h"
#include "Vardel/comfyui/comfyui_settings.h"
#include "Vardel/generation/generation_backend.h"
#include "Vardel/generation/model_list_kind.h"
#include "Vardel/generation/workflow_template.h"

#include "comfyui-client/comfyui_client.h"
#include "comfyui-client/comfyui_web_socket.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vardel {

class ComfyUIEventFollower;
class GenerationService;

namespace comfy {

// The published state of the connection.
struct ComfyUIConnectionStatus {
    enum class Kind { connected, error, disconnected, connecting };
    Kind kind = Kind::disconnected;
    std::optional<std::string> version;  // connected: the server's "comfyui_version"
    std::string message;                 // error: for the user
    std::optional<std::string> detail;   // error: the underlying error's own description

    static ComfyUIConnectionStatus connected(std::optional<std::string> version) {
        return {Kind::connected, std::move(version), {}, std::nullopt};
    }
    static ComfyUIConnectionStatus error(std::string message, std::optional<std::string> detail = std::nullopt) {
        return {Kind::error, std::nullopt, std::move(message), std::move(detail)};
    }
    static ComfyUIConnectionStatus disconnected() { return {}; }
    static ComfyUIConnectionStatus connecting() { return {Kind::connecting, std::nullopt, {}, std::nullopt}; }
    friend bool operator==(const ComfyUIConnectionStatus&, const ComfyUIConnectionStatus&) = default;
};

}  // namespace comfy


// The user text of any error of the client, the platform or the service.
std::string localizedDescription(std::exception_ptr error);

// Whether a retrieval failure of this kind cannot pass by retrying, at this attempt (from 0).
bool permanentByKind(std::exception_ptr error, int attempt);

namespace comfy {

// The starting image of a submission: its file and its display name.
struct StartingImageSource {
    std::filesystem::path url;
    std::string name;
};

// The failures of a starting image, with their user texts.
class StartingImageError : public std::runtime_error {
public:
    enum class Case { unsupportedTemplate, missing, unreadable, cannotPrepare, tooLarge };
    static StartingImageError unsupportedTemplate(const std::string& name);
    static StartingImageError missing();
    static StartingImageError unreadable();
    static StartingImageError cannotPrepare();
    // Its header declares more pixels than a starting image may have.
    static StartingImageError tooLarge();
    Case errorCase() const { return case_; }

private:
    StartingImageError(Case c, const std::string& text) : std::runtime_error(text), case_(c) {}
    Case case_;
};

}  // namespace comfy

// The names under which one Generate press's starting images were stored on the server, by file
// and prepared size, so each is prepared and uploaded once per press.
class StartingImageUploads {
public:
    std::optional<std::string> name(const std::filesystem::path& url, std::int64_t width, std::int64_t height) const;
    void store(const std::filesystem::path& url, std::int64_t width, std::int64_t height, std::string name);

private:
    struct Key {
        std::filesystem::path url;
        std::int64_t width;
        std::int64_t height;
        auto operator<=>(const Key&) const = default;
    };
    std::map<Key, std::string> names_;
};

class ComfyUIService : public QObject, public GenerationBackend, public std::enable_shared_from_this<ComfyUIService> {
    Q_OBJECT
public:
    using ComfyUIConnectionStatus = comfy::ComfyUIConnectionStatus;
    using Client = std::shared_ptr<const comfyui::ComfyUIClient>;
    using Duration = std::chrono::milliseconds;
    using Done = std::function<void()>;

    enum class SocketState { opening, confirmed, ended };

    struct EarlyTerminal {
        enum class Kind { failed, finished };
        Kind kind = Kind::finished;
        std::string message;  // failed
        static EarlyTerminal failed(std::string message) { return {Kind::failed, std::move(message)}; }
        static EarlyTerminal finished() { return {Kind::finished, {}}; }
        friend bool operator==(const EarlyTerminal&, const EarlyTerminal&) = default;
    };

    struct GenerationResult {
        GenerationJob job;
        GenerationValues resolvedValues;
    };

    // One image of a Generate press.
    struct Submission {
        WorkflowTemplate workflowTemplate;
        GenerationValues values;
        QUuid projectID;
        std::optional<std::string> outputSubfolder;
        std::optional<comfy::StartingImageSource> startingImage;
        std::shared_ptr<StartingImageUploads> uploads;
        QUuid batchID;
        int batchSize = 1;
        int batchIndex = 1;
    };
    // The result, or the error that stopped the submission (the job is then neither built nor registered).
    struct SubmissionOutcome {
        std::optional<GenerationResult> result;
        std::exception_ptr error;
    };

    // Texts of the connection state.
    static constexpr const char* hostNotConfiguredText = "Host not configured";
    static constexpr const char* settingsChangedText = "The connection settings changed while connecting. Connect again.";
    static constexpr const char* tlsTurnedOnText =
        "TLS was turned on, so the unencrypted connection was closed. Connect again.";
    static constexpr const char* webSocketDoesNotOpenText =
        "ComfyUI answers, but its WebSocket does not open. A proxy in front of it may not forward WebSocket "
        "connections.";
    static constexpr const char* reconnectingText = "Connection to ComfyUI lost. Reconnecting\u2026";
    static constexpr const char* lostWithLiveJobText = "Connection to ComfyUI lost. Connect again to import finished images.";
    static constexpr const char* lostText = "Connection to ComfyUI lost";
    // A live job's line while the service reconnects.
    static constexpr const char* waitingForServerText = "Waiting for ComfyUI\u2026";
    // A live job's end when the reconnect gives up.
    static constexpr const char* serverUnreachableText =
        "The ComfyUI server could not be reached: the connection was lost and did not come back. Images the "
        "server finished stay in its output folder.";

    // Pixels a preview or a starting image may declare in its header before it is decoded.
    static constexpr std::int64_t maximumDecodedPixels = 64'000'000;
    // Names kept of each model list: a server may list hundreds of thousands, which no menu can
    // show and which would cost gigabytes in the form's menus.
    static constexpr std::size_t maximumListedNames = 10'000;
    // Free space kept on the staging folder's disk beyond the next image.
    static constexpr std::int64_t diskSpaceMargin = 1'073'741'824;
    static constexpr std::size_t maximumEarlyTerminals = 50;

    // `generation` is held weakly.
    ComfyUIService(GenerationService* generation, std::shared_ptr<ComfyUIDefaults> defaults,
                   std::shared_ptr<ComfyUIClock> clock = std::make_shared<SteadyComfyUIClock>());
    // Stops the stream and every request, and waits for the request threads.
    ~ComfyUIService() override;

    // GenerationBackend
    GenerationBackendID backendID() const override { return backendID_; }
    QFuture<void> cancel(const QUuid& jobID) override;

    // ---- settings and connection ----
    const ComfyUISettings& settings() const { return settings_; }
    // The settings window stored a change: a connection they no longer permit is closed.
    void settingsDidChange();
    // The saved settings' check, changing nothing but the failure-report flag.
    void testConnection(std::function<void(ComfyUIConnectionStatus)> done);
    // Connects, then sends the cancels still owed and checks every live job.
    void connect(Done done = {});
    void establishConnection(std::function<void(bool)> done);
    void checkConnection(const comfyui::ComfyUIEndpoint& endpoint, std::function<void(ComfyUIConnectionStatus)> done);
    void disconnect();
    void dropConnectionIfNotPermitted();
    // The connection's client while the settings still permit its endpoint; null means not connected.
    Client permittedClient() const;
    std::shared_ptr<comfyui::ComfyUIConnectionGrant> connectionGrant(const std::string& host, std::int64_t port,
                                                                     bool usesTLS);

    // ---- submission ----
    void submit(Submission submission, std::function<void(SubmissionOutcome)> done);
    void recordEarlyTerminal(const std::string& promptID, EarlyTerminal event);
    // A PNG of exactly the size, cropped around the centre; runs on any thread.
    static std::string startingImagePNG(const std::filesystem::path& url, std::int64_t width, std::int64_t height,
                                        const std::string& fileName);

    // ---- cancellation ----
    bool supportsTargetedInterrupt() const;
    void resendPendingCancels(Done done = {});

    // ---- progress and retrieval ----
    void handle(const comfyui::ComfyUIProgressEvent& event);
    void handleExecuting(const std::optional<std::string>& nodeID, const std::string& promptID);
    void handleExecuted(const std::string& promptID);
    void handleExecutionError(const std::optional<std::string>& promptID, const std::string& message);
    void showPreview(std::optional<QImage> image);
    void failJob(const std::string& promptID, const QUuid& jobID, const std::string& message);
    void startRetrieval(const QUuid& jobID, const std::string& promptID, int attempt);
    void startActiveJobPolling();
    void checkLiveJobs(Done done = {});
    // A preview's image, or none when it does not decode or declares more pixels than the bound.
    static std::optional<QImage> previewImage(const std::string& bytes);
    // Whether retrying the retrieval cannot help (permanentByKind); a failure that may pass is
    // tried again every 30 seconds for as long as the service stays connected and the job live.
    bool isPermanentRetrievalFailure(std::exception_ptr error, int attempt) const;

    // ---- event stream and reconnects ----
    void openEventStream(const std::string& host, std::int64_t port, bool usesTLS);
    void awaitEventStreamConfirmation(std::uint64_t generation, std::function<void(bool)> done);
    void handleUnexpectedDisconnect();

    // ---- model lists ----
    void refreshModelLists(Client client, Done done = {});

    // ---- published state ----
    const ComfyUIConnectionStatus& connectionStatus() const { return connectionStatus_; }
    const std::vector<std::string>& availableCheckpoints() const { return lists_->availableCheckpoints; }
    const std::vector<std::string>& availableDiffusionModels() const { return lists_->availableDiffusionModels; }
    const std::vector<std::string>& availableSamplers() const { return lists_->availableSamplers; }
    const std::vector<std::string>& availableSchedulers() const { return lists_->availableSchedulers; }
    const std::vector<std::string>& availableWeightDtypes() const { return lists_->availableWeightDtypes; }
    const std::vector<std::string>& availableClipModels() const { return lists_->availableClipModels; }
    const std::vector<std::string>& availableVAEs() const { return lists_->availableVAEs; }
    const std::set<ModelListKind>& failedModelLists() const { return failedModelLists_; }
    // The seven lists as one value, shared: a refresh replaces it whole, so a holder may keep it
    // and tell by its address whether the lists changed. Never null.
    std::shared_ptr<const ServerModelLists> modelLists() const { return lists_; }

    // ---- state, read by tests and diagnostics ----
    const std::string& clientID() const { return clientID_; }
    SocketState socketState() const { return socketState_; }
    std::uint64_t connectionGeneration() const { return connectionGeneration_; }
    bool isReconnecting() const { return reconnectTask_ != nullptr; }
    const std::set<std::string>& pendingServerCancels() const { return pendingServerCancels_; }
    const std::set<std::string>& executionFinishedPromptIDs() const { return executionFinishedPromptIDs_; }
    const std::set<std::string>& retrievingPromptIDs() const { return retrievingPromptIDs_; }
    const std::optional<std::string>& executingPromptID() const { return executingPromptID_; }
    const std::vector<std::pair<std::string, EarlyTerminal>>& earlyTerminals() const { return earlyTerminals_; }
    bool reportedConnectionFailure() const { return reportedConnectionFailure_; }

    // ---- schedules and limits (tests shorten or replace them) ----
    std::vector<Duration> reconnectDelays{Duration(1'000), Duration(2'000), Duration(5'000),
                                          Duration(10'000), Duration(20'000), Duration(30'000)};
    int idleReconnectAttempts = 3;
    int activeReconnectAttempts = 45;
    Duration activeJobPollInterval{20'000};
    std::vector<Duration> retrievalRetryDelays{Duration(2'000), Duration(5'000), Duration(15'000), Duration(30'000)};
    Duration confirmationTimeout{10'000};
    // A stream that has been silent this long while the server moved a live job on is deaf.
    Duration silentStreamBound{15'000};
    std::vector<long long> minimumTargetedInterruptVersion{0, 3, 57};
    std::filesystem::path outputStagingDirectory;
    // Bytes all saved images of one job may have; each download is capped by what is left.
    std::int64_t outputByteBudget = 2'147'483'648;
    // Free bytes of the disk of a folder; -1 when unknown (no check then).
    std::function<std::int64_t(const std::filesystem::path&)> availableCapacity;
    comfyui::ComfyUIClient::Timeouts clientTimeouts;

signals:
    void connectionStatusChanged();
    void modelListsChanged();

private:
    struct Task;
    struct StreamTask;
    template <typename T>
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };

    // Runs work() on the request pool and done(outcome) on the GUI thread, unless the service went.
    template <typename Work, typename Then>
    void offMain(Work work, Then then);
    // Runs the action after the delay, unless the service went; the pause lives in `task`.
    void pauseIn(const std::shared_ptr<Task>& task, Duration delay, std::function<void()> action);

    GenerationService* events() const;
    void setConnectionStatus(ComfyUIConnectionStatus status);
    void cancelTask(std::shared_ptr<Task>& task);

    // submission
    void queueGraph(std::shared_ptr<Submission> submission, comfyui::ComfyUIGraph graph, GenerationValues sent,
                    std::function<void(SubmissionOutcome)> done);

    // cancellation
    void cancelJob(const QUuid& jobID, const std::string& promptID, bool wasRunning);
    void cancelFailed(const std::string& promptID, std::exception_ptr error);
    void resendNext(std::shared_ptr<std::vector<std::string>> ids, std::size_t index, Done done);

    // retrieval
    void retrieveOutputs(const QUuid& jobID, const std::string& promptID, int attempt);
    void retrievalFinished(const QUuid& jobID, const std::string& promptID, int attempt,
                           Outcome<std::vector<GeneratedOutput>> outcome);
    void afterRetryPause(const QUuid& jobID, const std::string& promptID, int attempt);
    void pollActiveJobs(std::shared_ptr<Task> task, std::uint64_t generation);
    // The check of live jobs for as long as `current` holds.
    void checkLiveJobs(std::function<bool()> current, Done done);
    void checkNextLiveJob(std::shared_ptr<std::vector<QUuid>> jobs, std::size_t index, std::function<bool()> current,
                          bool streamLooksDeaf, Done done);
    // The check of live jobs every `activeJobPollInterval` while that reconnect runs with the
    // server answering over HTTP and its stream closed.
    void followLiveJobsOverHTTP(const std::shared_ptr<Task>& reconnect);
    void pollOverHTTP(std::shared_ptr<Task> task, std::shared_ptr<Task> reconnect);
    void endRetrieval(const std::string& promptID);
    // Reports the job failed with the message, and logs it once with the job.
    void reportFailure(const QUuid& jobID, const std::string& promptID, const std::string& message,
                       const std::string& loggedDetail = {});
    // Every live job of this backend waits for the server (the text), or no longer does (none).
    void setLiveJobsWaiting(const std::optional<std::string>& text);

    // stream
    void followEvent(const std::shared_ptr<StreamTask>& task, comfyui::ComfyUIProgressEvent event);
    void streamEnded(const std::shared_ptr<StreamTask>& task);
    void reconnectAttempt(std::shared_ptr<Task> task, int attempt);
    int reconnectLimit() const;
    void giveUpReconnecting(const std::shared_ptr<Task>& task);
    void confirmationSettled();
    // Stops the newest stream without a final event; its socket closes before the next one opens.
    void closeEventStream();

    // ---- fields ----
    QPointer<GenerationService> events_;
    std::shared_ptr<ComfyUIDefaults> defaults_;
    GenerationBackendID backendID_ = GenerationBackendID::comfyUI;
    ComfyUIConnectionStatus connectionStatus_;
    ComfyUISettings settings_;
    std::shared_ptr<const ServerModelLists> lists_ = std::make_shared<const ServerModelLists>();
    std::set<ModelListKind> failedModelLists_;
    std::string clientID_;
    struct Connection {
        Client client;
        comfyui::ComfyUIEndpoint endpoint;
    };
    std::optional<Connection> connection_;
    std::shared_ptr<StreamTask> webSocketTask_;
    // Stopped followers whose sockets may still be closing; the next stream waits for them.
    std::vector<std::shared_ptr<ComfyUIEventFollower>> retiredFollowers_;
    SocketState socketState_ = SocketState::opening;
    std::optional<std::uint64_t> confirmingGeneration_;
    std::shared_ptr<Task> confirmationTask_;
    std::function<void(bool)> confirmationDone_;
    std::shared_ptr<Task> reconnectTask_;
    bool reportedConnectionFailure_ = false;
    std::shared_ptr<Task> activeJobPollTask_;
    // The check of live jobs over HTTP while the stream stays closed (followLiveJobsOverHTTP).
    std::shared_ptr<Task> httpFollowTask_;
    std::uint64_t connectionGeneration_ = 0;
    std::set<std::string> retrievingPromptIDs_;
    std::map<std::string, std::shared_ptr<Task>> retrievalBackoffs_;
    std::set<std::string> executionFinishedPromptIDs_;
    std::set<std::string> pendingServerCancels_;
    std::optional<std::string> executingPromptID_;
    std::vector<std::pair<std::string, EarlyTerminal>> earlyTerminals_;
    // The prompt the server last reported executing while no job carried it yet.
    std::optional<std::string> unregisteredExecutingPromptID_;
    // The last step that prompt reported before it had a job: a step is sent once, and a slow or
    // held one would otherwise show no progress until the next.
    struct EarlyStep {
        std::string promptID;
        int step = 0;
        int total = 0;
    };
    std::optional<EarlyStep> unregisteredStep_;
    // Prompts whose job this service reported as started (running), for the cancel.
    std::set<std::string> startedPromptIDs_;
    // Prompts whose job failed here: a late end of theirs records nothing.
    std::set<std::string> failedPromptIDs_;
    // Prompts whose job the user cancelled: the server's interruption report that follows is expected.
    std::set<std::string> cancelledPromptIDs_;
    // When the newest stream delivered its last event.
    ComfyUIClock::TimePoint lastStreamEventAt_{};

    std::shared_ptr<ComfyUIClock> clock_;
    std::stop_source lifetime_;
    QThreadPool requests_;
};

}  // namespace vardel
