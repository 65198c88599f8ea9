#pragma once

// The sheet that imports a model from files the user downloaded: the family (a picker when none was
// given), its licence, the three steps (download the files, choose their folder, import) with the
// folder's problem, the free space, what the import waits for, its progress and its outcome.
// "Close" leaves a running import going; a sheet opened later for the family follows it.

#include "Vardel/local/local_model_catalog.h"

#include <QDialog>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace vardel {

class FillingPopUpPicker;
class ImportModelSheetModel;
class LocalModelStoreReading;

class ImportModelSheet : public QDialog {
    Q_OBJECT
public:
    ImportModelSheet(LocalModelStoreReading* store, std::optional<ImportableModelFamily> family, QWidget* parent = nullptr);

    ImportModelSheetModel* model() const { return model_; }
    // Replaces the folder panel (tests): given the sheet, answers a folder or none.
    void setFolderChooser(std::function<std::optional<std::filesystem::path>()> chooser) { chooser_ = std::move(chooser); }
    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    ImportModelSheetModel* model_;
    std::function<std::optional<std::filesystem::path>()> chooser_;
    struct Parts;
    std::shared_ptr<Parts> parts_;
};

}  // namespace vardel
