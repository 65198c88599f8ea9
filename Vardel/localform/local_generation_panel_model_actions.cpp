// The panel's model actions: downloading, deleting, exporting and installing models through the
// store, with the outcome shown as the panel's error or information, and the model the setup
// sheet opens on.

#include "Vardel/localform/local_generation_panel_model.h"

#include "Vardel/localform/local_generation_panel_model_internal.h"

#include <QPointer>

#include <exception>
#include <type_traits>

namespace vardel {

using namespace local_panel_internal;

namespace {

using Kind = LocalModelState::Kind;

// Turns a finished future into an optional error text, so callers handle failure as a value
// instead of an exception. An empty return means success. The text is the exception's what(), or a
// fixed sentence for anything not derived from std::exception.
template <typename T>
std::optional<std::string> failureOf(QFuture<T>& finished) {
    try {
        finished.waitForFinished();
        // A QFuture<void> has no result to read, so its exception can only surface from the wait
        // above. The other types also have their result read here, inside the try, so that callers
        // can call result() again after a success.
        if constexpr (!std::is_void_v<T>) (void)finished.result();
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("The operation failed.");
    }
    return std::nullopt;
}

}  // namespace

// Shared ending for download, update and delete: a failure becomes the panel's error, a success
// runs onSuccess. The returned future finishes after this handling rather than with the store's
// own work.
QFuture<void> LocalGenerationPanelModel::reportOutcome(QFuture<void> work, std::function<void()> onSuccess,
                                                       bool clearInfoOnFailure) {
    QPointer<LocalGenerationPanelModel> self(this);
    return whenFinished(work, this, [self, onSuccess = std::move(onSuccess), clearInfoOnFailure](QFuture<void>& done) {
        // The onSuccess callbacks passed in capture a bare this, so this check has to come before
        // they are called.
        if (!self) return;
        if (auto failure = failureOf(done)) {
            if (clearInfoOnFailure) self->setInfo(std::nullopt);
            self->setError(failure);
            return;
        }
        if (onSuccess) onSuccess();
    });
}

void LocalGenerationPanelModel::readModelSizes() {
    // A size is requested when it is unknown, and also for a catalog model whose size is known but
    // which has not been checked against the hub. Models that cannot be downloaded are skipped in
    // both cases.
    for (const auto& model : store_->catalog())
        if ((!model.isSizeKnown() || (model.catalogOrigin() && !model.checkedAgainstHub)) &&
            model.isDownloadable())
            store_->readSize(model.id);
}

// The error is cleared on success only, so an earlier message stays on the panel while the
// download runs.
QFuture<void> LocalGenerationPanelModel::downloadModel(const std::string& id) {
    return reportOutcome(store_->download(id), [this] { setError(std::nullopt); }, false);
}

QFuture<void> LocalGenerationPanelModel::downloadLatestVersion(const std::string& id) {
    return reportOutcome(
        store_->downloadLatestVersion(id), [this] { setError(std::nullopt); }, false);
}

QFuture<void> LocalGenerationPanelModel::deleteModel(const std::string& id) {
    return reportOutcome(store_->deleteModel(id), [this] { setError(std::nullopt); }, false);
}

QFuture<void> LocalGenerationPanelModel::exportModel(const std::string& id, const std::filesystem::path& to) {
    setError(std::nullopt);
    // This text stands in for progress until the continuation replaces it with the saved path, or
    // withdraws it on failure so that it does not remain beside the error.
    setInfo("Exporting" + ellipsis);
    QPointer<LocalGenerationPanelModel> self(this);
    return whenFinished(store_->exportModel(id, to), this, [self](QFuture<std::filesystem::path>& done) {
        if (!self) return;
        if (auto failure = failureOf(done)) {
            self->setInfo(std::nullopt);
            self->setError(failure);
            return;
        }
        self->setInfo("Saved to " + done.result().string() + ".");
    });
}

QFuture<void> LocalGenerationPanelModel::installModel(const std::filesystem::path& from) {
    setError(std::nullopt);
    setInfo(std::nullopt);
    QPointer<LocalGenerationPanelModel> self(this);
    return whenFinished(store_->installModel(from), this, [self](QFuture<std::string>& done) {
        if (!self) return;
        if (auto failure = failureOf(done)) {
            self->setError(failure);
            return;
        }
        const std::string id = done.result();
        const auto model = self->store_->descriptor(id);
        // The store is asked for the new model's descriptor by the id the install returned. If it
        // has none, the raw id is shown in place of the display name.
        std::string text = "Installed " + (model ? model->displayName : id) + ".";
        if (model && model->catalogOrigin() && !model->checkedAgainstHub)
            text += " The model hub could not be asked to check its files, so only their own headers were checked; "
                    "they are checked against the hub when Vardel can reach it.";
        self->setInfo(text);
    });
}

void LocalGenerationPanelModel::cancelDownload(const std::string& id) {
    store_->cancelDownload(id);
}

// Any kind of reservation counts here, whereas installingStatus gives a text for the importing
// kind alone. This can therefore be true while that text is empty.
bool LocalGenerationPanelModel::isModelWorkInProgress() const {
    return store_->reservation().has_value();
}

std::optional<std::string> LocalGenerationPanelModel::installingStatus() const {
    const auto r = store_->reservation();
    if (!r) return std::nullopt;
    const auto* importing = std::get_if<LocalModelReservation::Importing>(&r->kind);
    if (!importing) return std::nullopt;
    // The name is added only if the import already carries a model id and the store knows it.
    // Otherwise the general text below is used.
    if (importing->modelID)
        if (auto model = store_->descriptor(*importing->modelID)) return "Installing " + model->displayName + ellipsis;
    return "Installing" + ellipsis;
}

// Tries four choices in order: the preferred model if it is among all models, the first model
// being worked on, the first catalog entry, then the current selection. An unknown preferred id is
// not an error and falls through to the next choice.
LocalModelDescriptor LocalGenerationPanelModel::setupModel(const std::optional<std::string>& preferring) const {
    const auto all = store_->allModels();
    if (preferring)
        for (const auto& m : all)
            if (m.id == *preferring) return m;
    const auto states = store_->states();
    for (const auto& m : all) {
        const auto it = states.find(m.id);
        if (it == states.end()) continue;
        const Kind k = it->second.kind;
        if (k == Kind::downloading || k == Kind::importing || k == Kind::verifying || k == Kind::converting ||
            k == Kind::validating)
            return m;
    }
    const auto catalog = store_->catalog();
    return catalog.empty() ? selectedModel() : catalog.front();
}

void LocalGenerationPanelModel::selectAndDownloadModel(const std::string& id) {
    setSelectedModelID(id);
    QPointer<LocalGenerationPanelModel> self(this);
    // Queued so that the download starts from the event loop, after the caller and the selection
    // change have returned. The id is captured by value, so a different selection made in between
    // does not change what is downloaded.
    QMetaObject::invokeMethod(this, [self, id] {
        if (self) self->downloadModel(id);
    }, Qt::QueuedConnection);
}

}  // namespace vardel
