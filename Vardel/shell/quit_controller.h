#pragma once

// The one way out of the application. Closing the last window, Ctrl+Q, the end of the desktop
// session and SIGTERM or SIGINT all ask this controller, which asks the user first when
// generations are still queued or running (not for a signal or the end of the session), then
// marks the application as terminating, tells the editors to save what they hold, waits for the
// media service's writes in flight for a bounded time ("Finishing saves…" with "Quit Anyway" once
// the wait passes a second), stops the workers of the services that were made, and ends.

#include "Vardel/generation/generation_backend_id.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace vardel {

class AppState;
class MediaService;

// What the quit needs of one generation job.
struct GenerationJobSummary {
    GenerationBackendID backend = GenerationBackendID::localMLX;
    // Queued, loading its model or running.
    bool isActive = false;
};

struct ActiveGenerationCounts {
    int localCount = 0;
    int comfyUICount = 0;
    bool isEmpty() const { return localCount == 0 && comfyUICount == 0; }
    friend bool operator==(const ActiveGenerationCounts&, const ActiveGenerationCounts&) = default;
};

ActiveGenerationCounts activeGenerationCounts(const std::vector<GenerationJobSummary>& jobs);
// "1 local generation", "2 ComfyUI generations", "0 local generations".
QString generationCountPhrase(int count, const QString& kind);
// The quit question's informative text; with no job left (they ended while it was open) it says so.
QString quitPromptMessage(int localCount, int comfyUICount);

enum class QuitReason { userRequest, lastWindowClosed, sessionEnd, signal };

// The dialogs of the quit; the application's show window-modal dialogs, tests use a fake.
class QuitPrompts {
public:
    virtual ~QuitPrompts() = default;
    // "Quit Vardel?" with the text and the buttons "Quit" (the default) and "Cancel"; done gets
    // true for "Quit".
    virtual void confirmQuit(const QString& informativeText, std::function<void(bool quit)> done) = 0;
    // The open quit question's text replaced (the jobs behind it went on); its buttons stay.
    virtual void updateQuitQuestion(const QString& informativeText) = 0;
    // "Finishing saves…" with a "Quit Anyway" button that calls quitAnyway.
    virtual void showFinishingSaves(std::function<void()> quitAnyway) = 0;
    virtual void hideFinishingSaves() = 0;
};

class QuitController : public QObject {
    Q_OBJECT
public:
    enum class Phase { running, confirming, draining, finished };

    struct Dependencies {
        AppState* state = nullptr;
        // The generation jobs of all backends; none when the generation service was never made
        // (then nothing can be running).
        std::function<std::optional<std::vector<GenerationJobSummary>>()> jobs;
        // Calls `changed` whenever the jobs change, until the connection it gives back is broken;
        // the quit question follows the jobs through it while it is open.
        std::function<QMetaObject::Connection(std::function<void()> changed)> watchJobs;
        // The media service when it was made, else null: nothing is made just to ask it.
        std::function<MediaService*()> mediaService;
        // Tells the editors to write what they hold ("VardelFlushPendingSaves").
        std::function<void()> flushPendingSaves;
        // Stops the workers of the services that were made.
        std::function<void()> shutDownServices;
        // Closes the windows and ends the event loop with the exit code.
        std::function<void(int exitCode)> finish;
        QuitPrompts* prompts = nullptr;
        std::chrono::milliseconds finishingSavesDelay{1000};
        std::chrono::milliseconds drainLimit{5000};
    };

    explicit QuitController(Dependencies dependencies, QObject* parent = nullptr);
    ~QuitController() override;

    // Asks to quit. A request while a quit question is open or a quit is under way is folded
    // into it (a signal during the question quits without waiting for the answer).
    void requestQuit(QuitReason reason);
    Phase phase() const { return phase_; }
    bool isQuitting() const { return phase_ == Phase::draining || phase_ == Phase::finished; }

Q_SIGNALS:
    void phaseChanged(QuitController::Phase phase);

private:
    void setPhase(Phase phase);
    void proceed();
    void finishQuit();
    void endQuestion();
    void jobsChanged();

    Dependencies d_;
    Phase phase_ = Phase::running;
    bool finishingSavesShown_ = false;
    QMetaObject::Connection jobsWatch_;
    QString askedText_;
    int generation_ = 0;  // invalidates callbacks of an earlier wait
};

}  // namespace vardel
