#pragma once

// The local models list: every catalogue model and importable family with its state, the disk the
// models use, and the ways to get and remove them (download behind a confirmation that names the
// size and the licence, import through the import sheet, pause, retry, delete behind a
// confirmation that says what is freed). The outcome of every operation lands in the form model's
// error and info, shown in the list's message line. A window-modal sheet of the form.

#include "Vardel/local/local_model_catalog.h"

#include <QDialog>
#include <QPointer>
#include <QUrl>

#include <functional>

class QLabel;
class QMessageBox;
class QVBoxLayout;

namespace vardel {

class LocalGenerationPanelModel;
class LocalModelStoreReading;

// "Download <name>?" with the size, the licence and its credit; "Download <T>" confirms, "View
// License" opens the terms. Window-modal; returns the box (it deletes itself when closed).
QMessageBox* confirmLocalModelDownload(QWidget* parent, const LocalModelDescriptor& model,
                                       std::function<void(const LocalModelDescriptor&)> onConfirm,
                                       std::function<void(const QUrl&)> openURL = {},
                                       LocalModelStoreReading* store = nullptr);
// Asks before a model leaves the version this build pins (no longer on the hub) for its main branch.
QMessageBox* confirmLatestVersionDownload(QWidget* parent, const LocalModelDescriptor& model,
                                          std::function<void(const LocalModelDescriptor&)> onConfirm);
// "Delete <name>?" with what is freed; "Delete" confirms.
QMessageBox* confirmLocalModelDeletion(QWidget* parent, const LocalModelDescriptor& model,
                                       std::function<void(const LocalModelDescriptor&)> onConfirm);
// The texts of the two confirmations.
// hubName: where the files come from ("Hugging Face", "the model hub at <host>").
QString downloadConfirmationMessage(const LocalModelDescriptor& model, const std::string& hubName = "Hugging Face");
QString deletionConfirmationMessage(const LocalModelDescriptor& model);

class LocalModelsView : public QDialog {
    Q_OBJECT
public:
    explicit LocalModelsView(LocalGenerationPanelModel* model, QWidget* parent = nullptr);

    void refresh();
    // The open confirmation, if any (tests).
    QMessageBox* pendingConfirmation() const;
    QDialog* importSheet() const { return importSheet_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuildRows();

    QPointer<LocalGenerationPanelModel> model_;
    QLabel* usage_;
    QVBoxLayout* rows_;
    QLabel* message_;
    QPointer<QMessageBox> confirmation_;
    QPointer<QDialog> importSheet_;
};

}  // namespace vardel
