/*
 * Turns the state of the local models into the content of the card that offers, downloads or
 * imports one. offeredModel picks the model the card is about, compute builds the whole content
 * from it, and refresh replaces content_ and emits changed only when something differs. The user's
 * actions set picked_ or pending_ or call the reader or a host action, and most then end in
 * refresh. Content is built only in the constructor and in refresh, so a change in the reader
 * shows after the next refresh. A new download waits in pending_ until confirmDownload; a resume
 * starts at once.
 */
#include "Vardel/genfields/setup_card_model.h"

#include "Vardel/support/byte_count_text.h"

#include <utility>

namespace vardel {

namespace {

using Kind = SetupModelState::Kind;

std::string bytes(std::int64_t count) { return fileSizeText(count); }

// A failed download that keeps part of the model on disk: the next try goes on from it.
bool resumesFailedDownload(const SetupModelInfo& model, const SetupModelState& state) {
    // Both bounds are strict: with a total of 1000 bytes, 300 kept bytes are a resume, while 0 or
    // 1000 are not. An unknown total of 0 never passes, so such a failure is offered as a retry.
    return state.kind == SetupModelState::Kind::failed && !model.isImported && state.resumableBytes > 0 &&
           state.resumableBytes < model.totalBytes;
}

}  // namespace

bool SetupModelState::isUnderway() const {
    // Ready, not installed and failed are left out, so offeredModel does not prefer such models as
    // work in progress.
    return kind == Kind::downloading || kind == Kind::importing || kind == Kind::verifying || kind == Kind::converting ||
           kind == Kind::validating;
}

std::string setupUnavailableTitle() { return "Generating on this computer isn\u2019t available"; }

std::string setupUnavailableDescription(LocalAvailability availability) {
    // Any other reason gets the text about the missing worker, so a new kind of unavailability
    // needs its own branch here.
    if (availability == LocalAvailability::requiresProcessor)
        return "Local generation requires a processor with the vector extensions Vardel\u2019s worker was built for.";
    return "Local generation requires Vardel\u2019s worker (lumagen), which is not installed beside Vardel.";
}

GenerationSetupCardModel::GenerationSetupCardModel(SetupModelReader& reader, SetupCardActions actions, Clock clock,
                                                   QObject* parent)
    : QObject(parent), reader_(reader), actions_(std::move(actions)), clock_(std::move(clock)) {
    // An empty clock falls back to the system time.
    if (!clock_) clock_ = [] { return QDateTime::currentDateTimeUtc(); };
    askForSize();
    // No signal is emitted for this first content, so a view has to read it once itself.
    content_ = compute();
}

// The order is the rule here: the user's pick, a model being worked on, an interrupted download,
// the first catalog model that can be downloaded, the first catalog model of any kind, and last
// the host's selected model. The choice is made anew on each call, so it can move to another model
// when states change, unless a pick holds it.
std::optional<SetupModelInfo> GenerationSetupCardModel::offeredModel() const {
    const std::vector<SetupModelInfo> all = reader_.allModels();
    // A pick no longer among the models is passed over, not cleared, and counts again if the model
    // comes back.
    if (picked_) {
        for (const SetupModelInfo& model : all)
            if (model.id == *picked_) return model;
    }
    for (const SetupModelInfo& model : all) {
        const auto state = reader_.state(model.id);
        if (state && state->isUnderway()) return model;
    }
    // A download interrupted by a quit or a crash is offered again after the relaunch.
    for (const SetupModelInfo& model : all) {
        const auto state = reader_.state(model.id);
        if (!model.isImported && state && state->kind == Kind::notInstalled && state->resumableBytes > 0) return model;
    }
    const std::vector<SetupModelInfo> catalog = reader_.catalog();
    for (const SetupModelInfo& model : catalog)
        if (!model.isImported) return model;
    // Reached when the catalog holds only models that are imported from files.
    if (!catalog.empty()) return catalog.front();
    if (actions_.selectedModel) return actions_.selectedModel();
    return std::nullopt;
}

SetupModelState GenerationSetupCardModel::offeredState() const {
    const auto model = offeredModel();
    if (!model) return {};
    // A model the reader has no state for is treated like one with a default state.
    return reader_.state(model->id).value_or(SetupModelState{});
}

void GenerationSetupCardModel::askForSize() {
    // Every model's size is shown before a click (the button, the Other Models menu): each listing is
    // asked for once, the offered model's first.
    if (const auto model = offeredModel(); model && !model->isImported && model->totalBytes <= 0)
        if (sizesAsked_.insert(model->id).second) reader_.readSize(model->id);
    for (const SetupModelInfo& item : reader_.allModels())
        if (!item.isImported && item.totalBytes <= 0 && sizesAsked_.insert(item.id).second) reader_.readSize(item.id);
}

void GenerationSetupCardModel::refresh() {
    // Sizes are asked for first, so a size the reader can give at once is already in the content
    // built next.
    askForSize();
    SetupCardContent next = compute();
    if (next == content_) return;
    // The new content is in place before the signal, as directly connected slots run inside emit
    // and read it.
    content_ = std::move(next);
    emit changed();
}

// Not a pure function: it also updates the size in pending_ and the download rate samples, so
// calling it has effects even when the resulting content is equal.
SetupCardContent GenerationSetupCardModel::compute() {
    SetupCardContent c;
    const LocalAvailability availability =
        actions_.availability ? actions_.availability() : LocalAvailability::available;
    // Returns before anything about models is filled in, so an open confirmation is not shown in
    // this stage.
    if (availability != LocalAvailability::available) {
        c.stage = SetupCardContent::Stage::unavailable;
        c.title = setupUnavailableTitle();
        c.symbol = "exclamationmark.triangle";
        c.description = setupUnavailableDescription(availability);
        c.primaryTitle = "Use a ComfyUI Server\u2026";
        return c;
    }
    const auto model = offeredModel();
    const SetupModelState state = model ? reader_.state(model->id).value_or(SetupModelState{}) : SetupModelState{};
    const std::string name = model ? model->displayName : std::string();
    const bool noDownload = model && model->isImported;

    if (pending_) {
        // The size may have become known while the confirmation is open.
        for (const SetupModelInfo& item : reader_.allModels())
            if (item.id == pending_->id) pending_->totalBytes = item.totalBytes;
        c.pendingDownload = pending_;
        // A model whose pins are read from the hub at download time has no size before it.
        const bool sized = pending_->totalBytes > 0 || pending_->isImported;
        const std::string size = sized ? " (" + bytes(pending_->totalBytes) + ")" : " (size not yet known)";
        c.confirmationText = "Download " + pending_->displayName + size +
                             "? It is saved on this computer and can be removed in Settings.";
        if (!sized && reader_.listingRefusal(pending_->id))
            c.confirmationText = "Download " + pending_->displayName +
                                 "? Its size is not known: the model hub refused to list its files. It is saved on "
                                 "this computer and can be removed in Settings.";
        // The texts above are replaced, not added to: the question about the latest version wins
        // over both the size and the refusal.
        if (pendingLatest_)
            c.confirmationText = "Download the latest version of " + pending_->displayName +
                                 "? The version this build pins is no longer on the model hub; the files of the "
                                 "model's main branch are downloaded instead and checked against the hub's listing.";
    }

    // Every other state, ready included, goes on to the progress stage below.
    if (state.kind == Kind::notInstalled || state.kind == Kind::failed) {
        // A pause or failure passes through here. Without this reset the same model would go on
        // with its old samples, because rateModel_ still names it and the check in the progress
        // part sees no change.
        rate_ = {};
        lastSampled_.reset();
        c.stage = SetupCardContent::Stage::offer;
        c.title = "Generate images on this computer";
        c.symbol = "sparkles";
        c.description = noDownload ? name + " has no download. Import it from your files."
                                   : "Images are made on this computer, with no account or server. It takes one model "
                                     "download to start.";
        if (noDownload) {
            c.primaryTitle = "Import Model\u2026";
        } else {
            c.primarySymbol = "arrow.down.circle";
            // A pinned version gone from the hub is not retried; a failed download that left bytes on
            // disk goes on from them: it is offered as a resume.
            if (state.kind == Kind::failed && state.pinnedVersionGone) c.primaryTitle = "Download Latest Version\u2026";
            else if (resumesFailedDownload(*model, state))
                c.primaryTitle =
                    "Resume Download (" + bytes(state.resumableBytes) + " of " + bytes(model->totalBytes) + ")";
            else if (state.kind == Kind::failed) c.primaryTitle = "Retry Download";
            else if (state.resumableBytes > 0) c.primaryTitle = "Resume Download";
            else if (model && model->totalBytes > 0) c.primaryTitle = "Download Model \u00b7 " + bytes(model->totalBytes);
            else c.primaryTitle = "Download Model";
        }
        // Needs a known total above the kept bytes. With an unknown total the button can still say
        // "Resume Download", but no caption is shown.
        if (model && state.kind == Kind::notInstalled && state.resumableBytes > 0 &&
            state.resumableBytes < model->totalBytes && !noDownload)
        {
            c.downloadedCaption = bytes(state.resumableBytes) + " of " + bytes(model->totalBytes) + " downloaded";
            // The delete button appears only when the host supplied the action for it.
            if (actions_.deletePartial) c.deletePartialTitle = "Delete Partial Download";
        }
        if (model)
            c.modelCaption = (noDownload || model->summary.empty()) ? name : name + " \u00b7 " + model->summary;
        for (const SetupModelInfo& item : reader_.allModels()) {
            // The label ends in "Import", the size, or nothing while the size is unknown. The last
            // field marks the offered model as the chosen one.
            c.menu.push_back({item.id,
                              item.displayName + (item.isImported       ? " \u00b7 Import"
                                                  : item.totalBytes > 0 ? " \u00b7 " + bytes(item.totalBytes)
                                                                        : std::string()),
                              item.summary, model && item.id == model->id});
        }
        // Banners add up in a fixed order: the failed download, the refused listing, the failed
        // import, the host's error, then the memory warning. Several can show at once.
        if (state.kind == Kind::failed && !noDownload) c.banners.push_back({SetupBanner::Kind::error, state.message});
        // The size could not be read because the hub refused: said before any download is tried.
        if (model && state.kind == Kind::notInstalled && !noDownload && model->totalBytes <= 0)
            if (const auto refusal = reader_.listingRefusal(model->id))
                c.banners.push_back({SetupBanner::Kind::warning, *refusal});
        if (model && noDownload)
            if (const auto failed = reader_.lastConversionError(model->id))
                c.banners.push_back({SetupBanner::Kind::error, "Import failed: " + *failed});
        if (actions_.error)
            if (const auto error = actions_.error()) c.banners.push_back({SetupBanner::Kind::error, *error});
        if (model && actions_.memoryWarning)
            if (const auto warning = actions_.memoryWarning(*model))
                c.banners.push_back({SetupBanner::Kind::warning, *warning});
        return c;
    }

    c.stage = SetupCardContent::Stage::progress;
    c.symbol = "arrow.down.circle";
    switch (state.kind) {
    case Kind::downloading: c.title = "Downloading " + name; break;
    case Kind::verifying: c.title = "Verifying " + name; break;
    case Kind::importing:
    case Kind::converting:
    case Kind::validating: c.title = "Importing " + name; break;
    // Covers ready, which is neither offered nor under way.
    default: c.title = name; break;
    }
    if (state.kind == Kind::downloading) {
        c.description = "You can keep using Vardel while the model downloads.";
        c.showsDownloadProgress = true;
        c.completed = state.completedBytes;
        // Kept at 1 or more, so a view can divide completed by total even while the real total is
        // unknown.
        c.total = state.totalBytes < 1 ? 1 : state.totalBytes;
        // A new download (another model, or after a pause) starts its samples anew.
        if (rateModel_ != (model ? std::optional<std::string>(model->id) : std::nullopt)) {
            rate_ = {};
            lastSampled_.reset();
            rateModel_ = model ? std::optional<std::string>(model->id) : std::nullopt;
        }
        // Refreshes also come from clicks and other models, so a sample is taken only when the
        // byte count has moved. lastSampled_ is empty after a reset and then differs from any
        // count, so the first count is always recorded, even 0.
        if (lastSampled_ != state.completedBytes) {
            rate_.record(state.completedBytes, clock_());
            lastSampled_ = state.completedBytes;
        }
        // While the model's file list is read its total is not known: it is never shown as zero.
        c.bytesLine = state.totalBytes > 0 ? bytes(state.completedBytes) + " of " + bytes(state.totalBytes)
                      : state.completedBytes > 0 ? bytes(state.completedBytes) + ", size not yet known"
                                                 : std::string("Size not yet known");
        c.timeLine = rate_.timeLeftText(state.completedBytes, state.totalBytes).value_or("Estimating time left\u2026");
    } else {
        // Unlike in the offer stage rateModel_ is cleared too, so the next download starts with no
        // trace of this one.
        rate_ = {};
        lastSampled_.reset();
        rateModel_.reset();
        switch (state.kind) {
        case Kind::verifying: c.statusText = "Verifying\u2026"; break;
        case Kind::importing: c.statusText = "Importing\u2026"; break;
        case Kind::converting: c.statusText = "Converting\u2026"; break;
        case Kind::validating: c.statusText = "Checking\u2026"; break;
        case Kind::ready: c.statusText = "Ready"; break;
        default: break;
        }
        // Both counts must be known; otherwise the status word stands alone.
        if (state.completedBytes > 0 && state.totalBytes > 0)
            c.statusText += " " + bytes(state.completedBytes) + " of " + bytes(state.totalBytes);
        if (model) c.conversionError = reader_.lastConversionError(model->id);
    }
    return c;
}

// Starts one of three things: the import for a model without a download, a resume straight away,
// or a confirmation for everything else.
void GenerationSetupCardModel::pressPrimary() {
    const auto model = offeredModel();
    if (!model) return;
    if (model->isImported) {
        importModel();
        return;
    }
    const SetupModelState state = offeredState();
    // Set on every press, so a flag left from an earlier question cannot turn a normal download
    // into one of the latest version.
    pendingLatest_ = state.kind == Kind::failed && state.pinnedVersionGone;
    if (pendingLatest_) {
        pending_ = model;  // leaving the pinned version is confirmed first
    } else if ((state.kind == Kind::notInstalled && state.resumableBytes > 0) || resumesFailedDownload(*model, state)) {
        if (actions_.download) actions_.download(model->id);
    } else {
        // Nothing is downloaded yet; the refresh below brings up the question.
        pending_ = model;
    }
    refresh();
}

void GenerationSetupCardModel::pickModel(const std::string& modelID) {
    // The id is stored unchecked, as offeredModel passes over one it cannot find. An open
    // confirmation stays with its own model.
    picked_ = modelID;
    refresh();
}

void GenerationSetupCardModel::confirmDownload() {
    // A second confirmation, or one after a dismissal, does nothing.
    if (!pending_) return;
    // The id is copied before pending_ is emptied, as the reset destroys the model it belongs to.
    // The question is closed first, so an action that leads to a refresh no longer shows it.
    const std::string id = pending_->id;
    pending_.reset();
    const bool latest = std::exchange(pendingLatest_, false);
    // If the latest version was confirmed but its action is not set, nothing starts; the pinned
    // download is not used in its place.
    if (latest && actions_.downloadLatest) actions_.downloadLatest(id);
    else if (!latest && actions_.download) actions_.download(id);
    refresh();
}

void GenerationSetupCardModel::dismissConfirmation() {
    pending_.reset();
    // Cleared together with pending_, as the flag has meaning only for an open question.
    pendingLatest_ = false;
    refresh();
}

void GenerationSetupCardModel::pause() {
    // A pause is a cancel. This class keeps no paused state: a model then reported as not
    // installed with kept bytes is simply offered as a resume.
    if (const auto model = offeredModel()) reader_.cancelDownload(model->id);
    refresh();
}

void GenerationSetupCardModel::importModel() {
    // No refresh follows, as nothing this class holds has changed; the same goes for useComfyUI.
    if (actions_.importModel) actions_.importModel();
}

void GenerationSetupCardModel::deletePartial() {
    const auto model = offeredModel();
    // The state is read again at the click, so a button still on screen after the download has
    // gone on deletes nothing. Bytes kept by a failed download are not deleted from here either.
    if (!model || offeredState().kind != Kind::notInstalled || offeredState().resumableBytes <= 0) return;
    if (actions_.deletePartial) actions_.deletePartial(model->id);
    refresh();
}

void GenerationSetupCardModel::useComfyUI() {
    if (actions_.openComfyUISettings) actions_.openComfyUISettings();
}

// Differs from pressPrimary in two ways: an imported model is not sent to the import, and only a
// failed download counts as a resume, so kept bytes of a model that is not installed lead to a
// confirmation.
void GenerationSetupCardModel::retryFromStatus() {
    const auto model = offeredModel();
    const SetupModelState state = offeredState();
    pendingLatest_ = model && state.kind == Kind::failed && state.pinnedVersionGone;
    // A resume is no new download: nothing to confirm.
    if (model && !pendingLatest_ && resumesFailedDownload(*model, state)) {
        if (actions_.download) actions_.download(model->id);
    } else {
        // With no offered model this empties pending_, so no question is shown.
        pending_ = model;
    }
    refresh();
}

void GenerationSetupCardModel::cancelFromStatus() { pause(); }

}  // namespace vardel

#include "moc_setup_card_model.cpp"
