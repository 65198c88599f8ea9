/*
 * Turns a model descriptor and its install state into plain display records, one for the status
 * row and one for the status icon. Both builders first settle, by early return, the imported
 * models that are not there and the models that cannot be downloaded, then switch over the state
 * kind. They share the helpers for byte counts, the bar and the resume test, so row and icon agree
 * on what counts as unknown or resumable. Nothing is kept between calls.
 */
#include "Vardel/localform/local_model_status.h"
#include "Vardel/support/byte_count_text.h"

#include "Vardel/local/local_generation_timing.h"

#include <algorithm>

namespace vardel {

namespace {

using Kind = LocalModelState::Kind;
const std::string emDash = "\xE2\x80\x94";
const std::string middleDot = "\xC2\xB7";
const std::string sizeNotKnownText = "size not yet known";

std::string bytes(std::int64_t n) {
    return fileSizeText(n);
}

// "(size not yet known)", after the bytes that have arrived when there are any.
std::string unknownTotalText(std::int64_t completed) {
    return (completed > 0 ? bytes(completed) + " " : std::string()) + "(" + sizeNotKnownText + ")";
}

// "<c> of <t>", or while the total is not known yet (the listing is being read) the bytes alone.
std::string countOf(const LocalModelState& s) {
    // A total of 0 or less stands for unknown, so the text never reads as a count out of nothing.
    if (s.totalBytes <= 0) return unknownTotalText(s.completedBytes);
    return bytes(s.completedBytes) + " of " + bytes(s.totalBytes);
}

LocalModelStatusProgress barOf(const LocalModelState& s) {
    // The bar's total is raised to at least 1 to keep the record's lower bound while the size is
    // unknown: a total of 0 becomes 1, a total of 1000 stays 1000.
    return {s.completedBytes, std::max<std::int64_t>(s.totalBytes, 1), false};
}

bool resumable(const LocalModelDescriptor& model, const LocalModelState& s) {
    // Strict at both ends: with a total of 1000, 300 bytes on disk can be resumed, while 0 leaves
    // nothing to go on from and 1000 is no longer partial. If the descriptor's total is 0, no
    // count passes.
    return s.resumableBytes > 0 && s.resumableBytes < model.totalBytes();
}

}  // namespace

std::string downloadDetailText(std::int64_t completed, std::int64_t total) {
    if (total <= 0) return "Downloading " + unknownTotalText(completed);
    return "Downloading " + bytes(completed) + " of " + bytes(total);
}

std::string modelSizeText(const LocalModelDescriptor& model) {
    return model.isSizeKnown() ? bytes(model.totalBytes()) : sizeNotKnownText;
}

// actionsBeside changes the not-installed texts and the label of a failed import. The Pause,
// Resume and Retry buttons of the downloading and failed kinds are set whichever value it has.
LocalModelStatusRowRecord localModelStatusRow(const LocalModelDescriptor& model, const LocalModelState& state,
                                              const std::optional<std::string>& conversionError, bool actionsBeside,
                                              const std::optional<std::string>& listingRefusal) {
    LocalModelStatusRowRecord row;
    const std::string total = modelSizeText(model);
    // Has to come before the switch, whose notInstalled and failed cases offer downloads; an
    // imported model leaves here without a button. A failed kind with no conversionError reads as
    // plainly not installed, and state.message is not shown.
    if (model.isImported() && (state.kind == Kind::notInstalled || state.kind == Kind::failed)) {
        if (conversionError) {
            row.label = actionsBeside ? "Import failed" : "Import failed " + emDash + " import it to use";
            row.tone = LocalModelStatusTone::red;
            row.errorHint = *conversionError;
        } else if (actionsBeside) {
            row.label = "Not installed";
            row.symbol = "arrow.down.circle";
        } else {
            row.label = "Not installed " + emDash + " import it to use";
        }
        return row;
    }
    if (state.kind == Kind::notInstalled && !model.isDownloadable()) {
        // A model that names no hub repository is listed, but only an import from files brings it.
        row.label = model.downloadRefusal();
        return row;
    }
    switch (state.kind) {
    case Kind::notInstalled:
        if (actionsBeside) {
            // A download stopped by a quit or a crash shows what it has on disk.
            row.label = resumable(model, state)
                            ? "Partly downloaded " + middleDot + " " + bytes(state.resumableBytes) + " of " + total
                            : "Not installed";
            row.symbol = "arrow.down.circle";
        } else {
            // With 300 of 1000 bytes on disk the title offers to resume and names both counts;
            // with nothing on disk it names the size, and with an unknown size it is the bare
            // word.
            row.buttonTitle = resumable(model, state)
                                  ? "Resume Download (" + bytes(state.resumableBytes) + " of " + total + ")"
                                  : model.isSizeKnown() ? "Download " + middleDot + " " + total : std::string("Download");
            row.buttonAction = LocalModelStatusAction::download;
        }
        // Applies to both layouts. A refusal matters only while the size is missing; once the size
        // is known it is left out even if the caller still passes it.
        if (listingRefusal && !model.isSizeKnown()) row.reason = *listingRefusal;
        break;
    case Kind::downloading:
        row.progress = barOf(state);
        // The renderer writes this line itself from the raw counts, so detail stays unset.
        // row.total keeps a 0 that the bar has raised to 1, because downloadDetailText recognises
        // an unknown size by it; a 1 would be printed as a real size.
        row.downloadDetail = true;
        row.completed = state.completedBytes;
        row.total = state.totalBytes;
        row.buttonTitle = "Pause";
        row.buttonHelp = "Stops the download and keeps what is downloaded so you can resume it later.";
        row.buttonAction = LocalModelStatusAction::cancel;
        break;
    case Kind::importing:
        row.progress = barOf(state);
        // Here and in the next two cases the counts are fixed into the text, so the record must be
        // built again for them to advance. No button is set, and buttonAction stays none.
        row.detail = "Importing and verifying " + countOf(state);
        break;
    case Kind::verifying:
        row.progress = barOf(state);
        row.detail = "Verifying " + countOf(state);
        break;
    case Kind::converting:
        row.progress = barOf(state);
        row.detail = "Importing " + countOf(state);
        break;
    case Kind::failed:
        row.label = "Download failed";
        row.tone = LocalModelStatusTone::red;
        row.errorHint = state.message;
        // The cause is on the row itself, not only behind the hint.
        if (!state.message.empty()) row.reason = state.message;
        // Tested before the resume check, so bytes left over from the pinned version do not turn
        // the button into a resume.
        if (state.pinnedVersionGone && !model.isImported()) {
            // Retrying the pinned version cannot help: the main branch is offered instead.
            row.buttonTitle = "Download Latest Version\u2026";
            row.buttonAction = LocalModelStatusAction::downloadLatest;
            break;
        }
        // What the failed download left on disk is gone on from: the button says so.
        row.buttonTitle = resumable(model, state)
                              ? "Resume Download (" + bytes(state.resumableBytes) + " of " + total + ")"
                              : std::string("Retry");
        row.buttonAction = LocalModelStatusAction::download;
        break;
    case Kind::validating:
        // Checking has no byte counts to show; 0 of 1 only keeps the total at its lower bound
        // beside the indeterminate flag.
        row.progress = LocalModelStatusProgress{0, 1, true};
        row.detail = "Checking files";
        break;
    case Kind::ready:
        row.label = "Installed " + middleDot + " " + total;
        row.symbol = "checkmark.seal.fill";
        row.tone = LocalModelStatusTone::green;
        // There is one warning line, so a failed import takes precedence over the note about
        // unchecked files. It keeps the red default of warningTone, while the note sets the
        // quieter secondary tone.
        if (model.isImported() && conversionError) {
            row.warningLine = "Import failed; the installed copy still works";
            row.warningHint = *conversionError;
        } else if (model.catalogOrigin() && !model.checkedAgainstHub) {
            row.warningLine = "Not checked against the model hub";
            row.warningHint = uncheckedModelHint;
            row.warningTone = LocalModelStatusTone::secondary;
        }
        break;
    }
    return row;
}

LocalModelStatusIconRecord localModelStatusIcon(const LocalModelDescriptor& model, const LocalModelState& state,
                                                const std::optional<std::string>& conversionError,
                                                const std::optional<std::string>& listingRefusal) {
    LocalModelStatusIconRecord icon;
    const bool offImport = state.kind == Kind::notInstalled || state.kind == Kind::failed;
    // The ready kind is included because the switch below leaves a ready model without an icon,
    // which would hide the failure. The running kinds are not, so a new import shows its ring
    // instead of the earlier error.
    if (model.isImported() && conversionError && (offImport || state.kind == Kind::ready)) {
        icon.symbol = "xmark.octagon.fill";
        icon.tone = LocalModelStatusTone::red;
        icon.help = "Import failed: " + *conversionError;
        if (state.kind == Kind::ready) icon.help += " The installed copy still works.";
        icon.accessibilityLabel = "Import failed";
        return icon;
    }
    // Only reached without a conversion error. The action stays none, since an imported model is
    // not fetched by a download.
    if (model.isImported() && offImport) {
        icon.symbol = "arrow.down.circle";
        icon.tone = LocalModelStatusTone::tertiary;
        icon.help = "Not installed " + emDash + " import it to use";
        icon.accessibilityLabel = "Not installed";
        return icon;
    }
    const std::string total = modelSizeText(model);
    if (state.kind == Kind::notInstalled && !model.isDownloadable()) {
        icon.symbol = "arrow.down.circle";
        icon.tone = LocalModelStatusTone::tertiary;
        icon.help = model.downloadRefusal();
        icon.accessibilityLabel = "Not installed";
        return icon;
    }
    switch (state.kind) {
    case Kind::notInstalled: {
        const bool resume = resumable(model, state);
        icon.symbol = "arrow.down.circle";
        // The order decides the text: bytes to resume come first, then a refusal while the size is
        // missing, then the plain offer. With neither, an unknown size is spelled out after the
        // dot, where the row's button drops it.
        icon.help = resume ? "Resume download (" + bytes(state.resumableBytes) + " of " + total + ")"
                    : listingRefusal && !model.isSizeKnown() ? "Download. " + *listingRefusal
                                                             : "Download " + middleDot + " " + total;
        icon.accessibilityLabel = resume ? "Resume Download" : "Download";
        icon.action = LocalModelStatusAction::download;
        break;
    }
    case Kind::downloading:
        icon.ring = barOf(state);
        icon.help = "Downloading " + countOf(state) + ". Click to pause; the download can be resumed later.";
        icon.accessibilityLabel = "Pause Download";
        icon.action = LocalModelStatusAction::cancel;
        break;
    // This case and the next two show a ring with no action, so only a download can be paused from
    // the icon.
    case Kind::importing:
        icon.ring = barOf(state);
        icon.help = "Importing and verifying " + countOf(state);
        icon.accessibilityLabel = "Importing and verifying, " + countOf(state);
        break;
    case Kind::verifying:
        icon.ring = barOf(state);
        icon.help = "Verifying " + countOf(state);
        icon.accessibilityLabel = "Verifying, " + countOf(state);
        break;
    case Kind::converting:
        icon.ring = barOf(state);
        icon.help = "Importing " + countOf(state);
        icon.accessibilityLabel = "Importing";
        break;
    case Kind::failed:
        icon.symbol = "xmark.octagon.fill";
        icon.tone = LocalModelStatusTone::red;
        // Same precedence as in the row: the latest version is offered before any retry, and the
        // break keeps the retry text from replacing it.
        if (state.pinnedVersionGone && !model.isImported()) {
            icon.help = state.message + " Click to download the latest version.";
            icon.accessibilityLabel = "Download Latest Version";
            icon.action = LocalModelStatusAction::downloadLatest;
            break;
        }
        // The icon says retry even when partial bytes remain; the row's button is where a resume
        // is told apart. Both carry the same download action.
        icon.help = state.message + " Click to retry.";
        icon.accessibilityLabel = "Retry Download";
        icon.action = LocalModelStatusAction::download;
        break;
    case Kind::validating:
        icon.ring = LocalModelStatusProgress{0, 1, true};
        icon.help = "Checking files";
        icon.accessibilityLabel = "Checking Files";
        break;
    // Symbol and ring stay unset, which isVisible() reports as nothing to show. A ready import
    // whose later import failed has already returned above.
    case Kind::ready: break;
    }
    return icon;
}

}  // namespace vardel
