// The inspected media of a project window: its generation settings for the generation panel, its
// prompts for the clipboard, and whether its edits can be reverted.

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/text_folding.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_caches.h"
#include "Vardel/window/selection_model.h"

#include <QClipboard>
#include <QGuiApplication>

#include <cmath>

namespace vardel {

// Reports whether any field that describes how the image was made is present. Width and height are
// left out on purpose of the result: an image whose pixel size is known but nothing else still
// answers false, and of() then returns no settings at all.
bool MediaGenerationSettings::hasAnySetting() const {
    return prompt || negativePrompt || model || seed || sampler || scheduler || steps || guidanceScale || denoise;
}

namespace {

// A text counts when something other than white space is in it; it is then taken as stored.
std::optional<std::string> presentText(const std::optional<std::string>& text) {
    if (!text || trimmedWhitespace(*text).empty()) return std::nullopt;
    return text;
}

// Counts, steps and pixel sizes: absent unless at least 1.
std::optional<std::int32_t> positive(std::int32_t value) {
    if (value < 1) return std::nullopt;
    return value;
}

// Scales and strengths: absent unless a finite number above 0 (NaN and infinities are absent).
std::optional<double> positive(double value) {
    if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
    return value;
}

}  // namespace

// Builds the settings from a stored record, passing each value through presentText or positive so
// that blank texts and zero numbers become absent. Steps of 0 with a guidance scale of 7.5, for
// instance, give no steps and a scale of 7.5.
std::optional<MediaGenerationSettings> MediaGenerationSettings::of(const MediaEntity& media) {
    // Runs before the other attributes are read, so a deleted record or one without a context
    // yields nothing.
    if (media.isDeleted() || media.managedObjectContext() == nullptr) return std::nullopt;
    if (media.mediaKind() != MediaKind::image) return std::nullopt;
    MediaGenerationSettings s;
    s.prompt = presentText(media.prompt());
    s.negativePrompt = presentText(media.negativePrompt());
    s.model = presentText(media.model());
    s.seed = presentText(media.seed());
    s.steps = positive(media.steps());
    s.guidanceScale = positive(media.guidanceScale());
    s.denoise = positive(media.denoise());
    s.sampler = presentText(media.sampler());
    s.scheduler = presentText(media.scheduler());
    s.width = positive(media.width());
    s.height = positive(media.height());
    if (!s.hasAnySetting()) return std::nullopt;
    return s;
}

// Picks the one record the panels describe. A single action target wins, no target falls back to
// the open media, and two or more targets give null, because no single record could stand for
// them.
std::shared_ptr<MediaEntity> ProjectWindowState::inspectedMedia() const {
    const QSet<QUuid> targets = actionTargetIDs();
    const auto& open = selection_->selectedMedia();
    QUuid target;
    if (targets.size() == 1) {
        target = *targets.begin();
    } else if (targets.isEmpty()) {
        if (!open) return nullptr;
        target = open->id();
    } else {
        return nullptr;
    }
    // The open record is returned directly only when it is the target, is live and belongs to the
    // active project. Otherwise the lookup goes through the selection caches by id and project.
    if (open && open->id() == target && isLive(open.get())) {
        auto project = open->project();
        if (project && project->id() == activeProjectID_) return open;
    }
    return selectionCaches_->generationTarget(target, activeProjectID_);
}

// Only an absent or empty prompt is refused here. A prompt of spaces alone is still returned,
// although presentText would count it as absent for the settings.
std::optional<std::string> ProjectWindowState::inspectedPrompt() const {
    auto media = inspectedMedia();
    if (!media) return std::nullopt;
    auto prompt = media->prompt();
    if (!prompt || prompt->empty()) return std::nullopt;
    return prompt;
}

// Adds the project check that MediaGenerationSettings::of does not make: a record of another
// project, or of none, has no settings for this window.
std::optional<MediaGenerationSettings> ProjectWindowState::generationSettings(const MediaEntity& media) const {
    auto project = const_cast<MediaEntity&>(media).project();
    if (!project || project->id() != activeProjectID_) return std::nullopt;
    return MediaGenerationSettings::of(media);
}

// Hands the settings of the media to the generation panel as a request, and returns true only when
// such a request was set.
bool ProjectWindowState::useGenerationSettings(const std::shared_ptr<MediaEntity>& media) {
    if (!isGenerationVisible() || !media) return false;
    // The pending edit goes first, so the settings are read after it has been dealt with.
    flushPendingEdit();
    auto settings = generationSettings(*media);
    if (!settings) return false;
    announceChange();
    // The fresh id makes each request distinct, even when the same media is used twice in a row.
    generationSettingsRequest_ =
        GenerationSettingsRequest{QUuid::createUuid(), *settings, GenerationSource{media->id(), media->fileName()}};
    return true;
}

// Asks nearly the same questions as useGenerationSettings, but for the inspected media, with the
// library section required, and without flushing a pending edit.
bool ProjectWindowState::canUseGenerationSettings() const {
    if (!isLibrarySectionActive() || !isGenerationVisible()) return false;
    auto media = inspectedMedia();
    return media && generationSettings(*media).has_value();
}

// Several targets are answered by the selection caches; one target, or none with media open, is
// answered from the inspected record itself.
bool ProjectWindowState::canRevertToFileMetadata() const {
    const QSet<QUuid> targets = actionTargetIDs();
    if (targets.size() >= 2) return selectionCaches_->hasEdits(targets);
    auto media = inspectedMedia();
    if (!media) return false;
    if (media->hasUserEdits()) return true;
    return !metadata_field::filter(metadata_field::allFields(), media->editedFields()).empty();
}

// A copyText function in the options takes the place of the system clipboard completely. Without
// one, the text is copied only if a QGuiApplication is running.
void ProjectWindowState::copyToClipboard(const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (options_.copyText) {
        options_.copyText(value);
        return;
    }
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QClipboard* clipboard = app->clipboard();
        clipboard->clear();
        clipboard->setText(value);
    }
}

// The prompt is looked up after the flush, and the use is recorded only once there is something to
// copy.
void ProjectWindowState::copyPrompt() {
    flushPendingEdit();
    const auto prompt = inspectedPrompt();
    if (!prompt) return;
    if (auto* t = telemetry()) t->recordFeatureUse(TelemetryFeature::copyPrompt);
    copyToClipboard(*prompt);
}

// Copies from the record it is given rather than the inspected one, so liveness has to be checked
// here, after the flush.
void ProjectWindowState::copyPromptText(const MediaEntity& media) {
    flushPendingEdit();
    if (!isLive(&media)) return;
    const auto prompt = media.prompt();
    if (!prompt || prompt->empty()) return;
    if (auto* t = telemetry()) t->recordFeatureUse(TelemetryFeature::copyPrompt);
    copyToClipboard(*prompt);
}

void ProjectWindowState::copyNegativePrompt(const MediaEntity& media) {
    flushPendingEdit();
    if (!isLive(&media)) return;
    const auto prompt = media.negativePrompt();
    if (!prompt || prompt->empty()) return;
    copyToClipboard(*prompt);
}

}  // namespace vardel
