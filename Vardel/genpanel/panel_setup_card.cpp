/*
 * Translates between the local form's types and those of the setup card, in both directions. The
 * reader turns the store's descriptors and states into the card's own on each request and caches
 * nothing, while the action callbacks carry the card's requests back to the form. Signals of the
 * store and the form carry no data into the card; they only make it refresh.
 */
#include "Vardel/genpanel/panel_setup_card.h"

#include <QPointer>

namespace vardel {

SetupModelInfo setupModelInfo(const LocalModelDescriptor& model) {
    SetupModelInfo info;
    info.id = model.id;
    info.displayName = model.displayName;
    info.summary = model.summary;
    info.isImported = model.isImported() || !model.isDownloadable();
    info.totalBytes = model.totalBytes();
    return info;
}

SetupModelState setupModelState(const LocalModelState& state) {
    using From = LocalModelState::Kind;
    using To = SetupModelState::Kind;
    switch (state.kind) {
    // The byte count goes along so that the card can tell a partly fetched model from one with
    // nothing on disk; the fallback at the end of the function passes none.
    case From::notInstalled: return SetupModelState::notInstalled(state.resumableBytes);
    case From::downloading: return SetupModelState::underway(To::downloading, state.completedBytes, state.totalBytes);
    case From::importing: return SetupModelState::underway(To::importing, state.completedBytes, state.totalBytes);
    case From::verifying: return SetupModelState::underway(To::verifying, state.completedBytes, state.totalBytes);
    case From::converting: return SetupModelState::underway(To::converting, state.completedBytes, state.totalBytes);
    case From::validating: return SetupModelState::underway(To::validating, state.completedBytes, state.totalBytes);
    case From::failed: {
        SetupModelState failed = SetupModelState::failed(state.message, state.resumableBytes);
        // The factory takes only the message and the byte count, so this flag has to be copied
        // separately or it would be lost.
        failed.pinnedVersionGone = state.pinnedVersionGone;
        return failed;
    }
    case From::ready: return SetupModelState::ready();
    }
    // Reached only when kind holds none of the enumerators. The switch has no default label, so a
    // compiler can warn when a new kind is added without a case.
    return SetupModelState::notInstalled();
}

LocalAvailability setupAvailability(LocalGenerationAvailability availability) {
    switch (availability) {
    case LocalGenerationAvailability::available: return LocalAvailability::available;
    case LocalGenerationAvailability::requiresAppleSilicon: return LocalAvailability::requiresProcessor;
    case LocalGenerationAvailability::requiresNewerMacOS: return LocalAvailability::requiresWorker;
    }
    // An unlisted value counts as unavailable, with the same answer the card gets once the form is
    // gone.
    return LocalAvailability::requiresWorker;
}

namespace {

std::vector<SetupModelInfo> infos(const std::vector<LocalModelDescriptor>& models) {
    std::vector<SetupModelInfo> out;
    out.reserve(models.size());
    for (const LocalModelDescriptor& m : models) out.push_back(setupModelInfo(m));
    return out;
}

}  // namespace

std::vector<SetupModelInfo> LocalSetupModelReader::allModels() const { return infos(store_.allModels()); }

std::vector<SetupModelInfo> LocalSetupModelReader::catalog() const { return infos(store_.catalog()); }

std::optional<SetupModelState> LocalSetupModelReader::state(const std::string& modelID) const {
    // The local copy keeps the iterator valid and makes find and end refer to the same map. A
    // model without an entry gives no state at all, which the caller can tell apart from the
    // notInstalled state.
    const auto states = store_.states();
    const auto found = states.find(modelID);
    if (found == states.end()) return std::nullopt;
    return setupModelState(found->second);
}

std::optional<std::string> LocalSetupModelReader::lastConversionError(const std::string& modelID) const {
    const auto errors = store_.lastConversionError();
    const auto found = errors.find(modelID);
    if (found == errors.end()) return std::nullopt;
    return found->second;
}

void LocalSetupModelReader::cancelDownload(const std::string& modelID) { store_.cancelDownload(modelID); }

void LocalSetupModelReader::readSize(const std::string& modelID) { store_.readSize(modelID); }

std::optional<std::string> LocalSetupModelReader::listingRefusal(const std::string& modelID) const {
    const auto refusals = store_.listingRefusals();
    const auto found = refusals.find(modelID);
    if (found == refusals.end()) return std::nullopt;
    return found->second;
}

PanelSetupCard::PanelSetupCard(LocalGenerationPanelModel& local, Actions actions, GenerationSetupCardModel::Clock clock,
                               QObject* parent)
    : QObject(parent), reader_(local.store()) {
    // Each callback captures its own copy of this guarded pointer, which turns null when the form
    // is destroyed. A callback that runs after that returns its fallback or does nothing instead
    // of touching a dead form.
    QPointer<LocalGenerationPanelModel> form(&local);
    SetupCardActions a;
    a.availability = [form] {
        return form ? setupAvailability(form->availability()) : LocalAvailability::requiresWorker;
    };
    a.selectedModel = [form]() -> std::optional<SetupModelInfo> {
        if (!form) return std::nullopt;
        return setupModelInfo(form->selectedModel());
    };
    a.download = [form](const std::string& id) {
        if (form) form->selectAndDownloadModel(id);
    };
    a.downloadLatest = [form](const std::string& id) {
        if (form) form->downloadLatestVersion(id);
    };
    a.memoryWarning = [form](const SetupModelInfo& model) -> std::optional<std::string> {
        if (!form) return std::nullopt;
        // The card knows the model only as a SetupModelInfo, but the form judges memory from the
        // store's descriptor, so that is looked up again by id. An id the store does not know
        // gives no warning.
        const auto descriptor = form->store().descriptor(model.id);
        return descriptor ? form->memoryWarning(*descriptor) : std::nullopt;
    };
    a.error = [form]() -> std::optional<std::string> { return form ? form->error() : std::nullopt; };
    a.deletePartial = [form](const std::string& id) {
        if (form) form->deleteModel(id);
    };
    // The host's two callbacks are handed on as they are. The guarded pointer does not cover what
    // they capture, so the host must keep that alive for as long as the card can call them.
    a.openComfyUISettings = std::move(actions.openComfyUISettings);
    a.importModel = std::move(actions.importModel);
    // All callbacks must be set by now, because the struct is moved into the model. The class
    // declares reader_ before model_, so the reader exists when the model is built and is
    // destroyed after it.
    model_ = std::make_unique<GenerationSetupCardModel>(reader_, std::move(a), std::move(clock));

    // Every change of what the card shows: the store's states (a download's progress among them),
    // its import failures, and the form's model choice and messages.
    GenerationSetupCardModel* card = model_.get();
    LocalModelStoreReading& store = local.store();
    // With this as the context object, the connections end together with the object that owns the
    // card, which the lambdas hold as a raw pointer.
    connect(&store, &LocalModelStoreReading::statesChanged, this, [card] { card->refresh(); });
    connect(&store, &LocalModelStoreReading::lastConversionErrorChanged, this, [card] { card->refresh(); });
    connect(&local, &LocalGenerationPanelModel::changed, this, [card] { card->refresh(); });
    connect(&local, &LocalGenerationPanelModel::errorChanged, this, [card] { card->refresh(); });
}

PanelSetupCard::~PanelSetupCard() = default;

}  // namespace vardel

#include "moc_panel_setup_card.cpp"
