/*
 * Runs the quit as a one-way path through the phases, from an optional question over draining to
 * finished; cancelling the question is the one way back to running. The dialogs, the job watch,
 * the drain and the timer answer later, so their callbacks carry the value generation_ had when
 * they were set up and do nothing once it or the phase has moved on. Services and dialogs come in
 * through Dependencies, and nearly all of them may be absent, in which case their step is skipped.
 */
#include "Vardel/shell/quit_controller.h"

#include "Vardel/fileops/media_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/app/app_state.h"
#include "Vardel/support/queued_continuation.h"

#include <QFuture>
#include <QPointer>
#include <QTimer>

namespace vardel {

// Inactive jobs are skipped, and every backend other than comfyUI counts as local. Two active
// ComfyUI jobs, one active localMLX job and one finished job give localCount 1 and comfyUICount 2.
ActiveGenerationCounts activeGenerationCounts(const std::vector<GenerationJobSummary>& jobs) {
    ActiveGenerationCounts counts;
    for (const auto& job : jobs) {
        if (!job.isActive) continue;
        if (job.backend == GenerationBackendID::comfyUI) ++counts.comfyUICount;
        else ++counts.localCount;
    }
    return counts;
}

QString generationCountPhrase(int count, const QString& kind) {
    return QString::number(count) + " " + kind + (count == 1 ? " generation" : " generations");
}

QString quitPromptMessage(int localCount, int comfyUICount) {
    static const QString comfyNote = QStringLiteral(
        "Quitting does not cancel ComfyUI jobs: the server may keep running them, using its resources, and Vardel "
        "will not import their results automatically.");
    const QString local = generationCountPhrase(localCount, "local");
    const QString comfy = generationCountPhrase(comfyUICount, "ComfyUI");
    if (localCount < 1 && comfyUICount < 1) return QStringLiteral("No generations are running any more.");
    if (comfyUICount < 1) return local + " will be cancelled.";
    if (localCount < 1) return comfy + " will not be cancelled. " + comfyNote;
    return local + " will be cancelled. " + comfy + " will not be cancelled. " + comfyNote;
}

QuitController::QuitController(Dependencies dependencies, QObject* parent)
    : QObject(parent), d_(std::move(dependencies)) {}

QuitController::~QuitController() { QObject::disconnect(jobsWatch_); }

// The phase is stored before the signal goes out, so a slot that calls phase() or isQuitting()
// sees the new value.
void QuitController::setPhase(Phase phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    Q_EMIT phaseChanged(phase);
}

void QuitController::requestQuit(QuitReason reason) {
    const bool asksUser = reason == QuitReason::userRequest || reason == QuitReason::lastWindowClosed;
    if (phase_ == Phase::draining || phase_ == Phase::finished) return;
    if (phase_ == Phase::confirming) {
        // A signal or the session's end does not wait for the answer.
        if (!asksUser) proceed();
        return;
    }
    const auto jobs = d_.jobs ? d_.jobs() : std::nullopt;
    // Without a job list the counts stay zero, so no question is asked.
    const ActiveGenerationCounts counts = jobs ? activeGenerationCounts(*jobs) : ActiveGenerationCounts{};
    if (!counts.isEmpty() && asksUser && d_.prompts) {
        setPhase(Phase::confirming);
        // The number ties both callbacks to this question. After a cancel, the next request takes
        // a higher number, and a late answer to the old dialog is ignored.
        const int asked = ++generation_;
        QPointer<QuitController> self(this);
        // Kept so that jobsChanged() can tell whether the wording differs; it must be set before
        // the watch starts.
        askedText_ = quitPromptMessage(counts.localCount, counts.comfyUICount);
        if (d_.watchJobs)
            jobsWatch_ = d_.watchJobs([self, asked] {
                if (self && self->generation_ == asked && self->phase_ == Phase::confirming) self->jobsChanged();
            });
        d_.prompts->confirmQuit(askedText_, [self, asked](bool quit) {
            if (!self || self->generation_ != asked || self->phase_ != Phase::confirming) return;
            self->endQuestion();
            if (quit) self->proceed();
            else self->setPhase(Phase::running);
        });
        return;
    }
    if (!counts.isEmpty())
        AppLogger::ui().notice("Quitting with {} local and {} ComfyUI generation(s) active", counts.localCount,
                               counts.comfyUICount);
    proceed();
}

void QuitController::endQuestion() {
    QObject::disconnect(jobsWatch_);
    jobsWatch_ = {};
    askedText_.clear();
}

void QuitController::jobsChanged() {
    const auto jobs = d_.jobs ? d_.jobs() : std::nullopt;
    const ActiveGenerationCounts counts = jobs ? activeGenerationCounts(*jobs) : ActiveGenerationCounts{};
    const QString text = quitPromptMessage(counts.localCount, counts.comfyUICount);
    // Many job changes leave the counts as they were; the dialog is touched only when the sentence
    // itself changes.
    if (text == askedText_ || !d_.prompts) return;
    askedText_ = text;
    d_.prompts->updateQuitQuestion(text);
}

void QuitController::proceed() {
    endQuestion();
    // Turns away the answer of a question that is still open when a signal forces the quit.
    ++generation_;
    setPhase(Phase::draining);
    if (d_.state) d_.state->markTerminating();
    if (d_.flushPendingSaves) d_.flushPendingSaves();

    // Asked after the flush, so that writes the flush has queued by now are counted. With none
    // pending the quit finishes at once, without a dialog.
    MediaService* media = d_.mediaService ? d_.mediaService() : nullptr;
    if (!media || media->pendingWrites() < 1) return finishQuit();

    const int waiting = generation_;
    QPointer<QuitController> self(this);
    thenQueued(media->drainPendingWrites(d_.drainLimit), this, [self, waiting](bool) {
        if (self && self->generation_ == waiting && self->phase_ == Phase::draining) self->finishQuit();
    });
    // With the default times the dialog appears after 1000 ms and the drain is limited to 5000 ms.
    // A drain that ends after 400 ms has already raised generation_ in finishQuit(), so the timer
    // then shows nothing.
    QTimer::singleShot(d_.finishingSavesDelay, this, [self, waiting] {
        if (!self || self->generation_ != waiting || self->phase_ != Phase::draining || !self->d_.prompts) return;
        self->finishingSavesShown_ = true;
        self->d_.prompts->showFinishingSaves([self, waiting] {
            if (!self || self->generation_ != waiting || self->phase_ != Phase::draining) return;
            MediaService* media = self->d_.mediaService ? self->d_.mediaService() : nullptr;
            AppLogger::coreData().error("Quit Anyway with {} metadata write(s) unfinished",
                                        media ? media->pendingWrites() : 0);
            self->finishQuit();
        });
    });
}

void QuitController::finishQuit() {
    // Whichever comes first, the drain or Quit Anyway, makes the other's callback stale, so
    // services are shut down once.
    ++generation_;
    if (finishingSavesShown_ && d_.prompts) d_.prompts->hideFinishingSaves();
    finishingSavesShown_ = false;
    setPhase(Phase::finished);
    if (d_.shutDownServices) d_.shutDownServices();
    if (d_.finish) d_.finish(0);
}

}  // namespace vardel

#include "moc_quit_controller.cpp"
