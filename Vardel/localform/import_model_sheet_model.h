#pragma once

// The state behind the sheet that imports a model whose files the user downloaded: the family, the
// folder chosen and what is wrong with it, the free space against what the import needs, whether
// the store and local generation are idle, the progress of the store's work on the family (also
// work that began before the sheet opened) and the outcome. The import belongs to the store: it
// goes on when the sheet closes, and the continuation that waits for it outlives the sheet.
//
// GUI thread only.

#include "Vardel/local/local_model_catalog.h"
#include "Vardel/localform/local_model_store_reading.h"
#include "Vardel/modelstore/local_model_state.h"

#include <QFuture>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vardel {

struct ImportProgress {
    std::string text;
    double fraction = 0;  // 0 … 1
    bool indeterminate = false;
    friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};

class ImportModelSheetModel : public QObject {
    Q_OBJECT
public:
    // What every importable family needs on disk, before the store's margin.
    static constexpr std::int64_t familyBytes = 10'000'000'000;

    // No family: the first importable one, and the sheet offers the picker.
    ImportModelSheetModel(LocalModelStoreReading* store, std::optional<ImportableModelFamily> family,
                          QObject* parent = nullptr);

    const ImportableModelFamily& family() const { return family_; }
    bool choosesFamily() const { return choosesFamily_; }
    const std::optional<std::filesystem::path>& folder() const { return folder_; }
    const std::optional<std::string>& folderProblem() const { return folderProblem_; }
    const std::optional<std::string>& error() const { return error_; }
    bool isFinished() const { return isFinished_; }
    std::int64_t availableBytes() const { return availableBytes_; }
    std::int64_t requiredBytes() const;

    std::optional<LocalModelState> currentState() const;
    bool isImporting() const;
    std::optional<std::string> unavailableReason() const;
    std::string freeSpaceText() const;
    bool otherWorkInProgress() const;
    bool modelsInUse() const;
    std::optional<ImportProgress> progress() const;
    bool canImport() const;

    void selectFamily(const std::string& id);
    void chooseFolder(const std::filesystem::path& folder);
    // The store's import of the folder; the returned future finishes after the outcome is shown.
    QFuture<void> startImport();
    void cancelImport();
    void refreshAvailableBytes();
    // The store's new state of the family (driven by the store's states).
    void followState(const std::optional<LocalModelState>& state);

Q_SIGNALS:
    void changed();

private:
    std::optional<LocalModelState> stateOf(const std::string& id) const;
    std::optional<std::string> conversionErrorOf(const std::string& id) const;
    void setError(std::optional<std::string> error);

    QPointer<LocalModelStoreReading> store_;
    ImportableModelFamily family_;
    bool choosesFamily_;
    std::optional<std::filesystem::path> folder_;
    std::optional<std::string> folderProblem_;
    std::optional<std::string> error_;
    bool isFinished_ = false;
    std::int64_t availableBytes_ = 0;
    std::optional<LocalModelState> lastState_;
    std::optional<ImportedModelInfo> infoAtStart_;
};

// The folder to measure free space on: the path itself, or the nearest existing folder above it.
std::filesystem::path nearestExistingFolder(const std::filesystem::path& path);

}  // namespace vardel
