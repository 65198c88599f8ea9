#pragma once

// The first-run setup card of local generation: whether this computer can generate, the model on
// offer with its download (or import), the "Other Models" menu, the download's progress with the
// time left and a pause button, and the banners about the offered model. Everything it shows comes
// from its GenerationSetupCardModel; every button goes back to it.

#include "Vardel/genfields/setup_card_model.h"

#include <QWidget>

#include <functional>

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace vardel {

class GenerationSetupCard : public QWidget {
    Q_OBJECT
public:
    explicit GenerationSetupCard(GenerationSetupCardModel& model, QWidget* parent = nullptr);

    GenerationSetupCardModel& model() const { return model_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }
    QPushButton* primaryButton() const { return primary_; }
    QLabel* downloadedCaption() const { return downloaded_; }
    QPushButton* deletePartialButton() const { return deletePartial_; }
    QLabel* modelCaption() const { return modelCaption_; }
    QToolButton* otherModelsButton() const { return otherModels_; }
    QMenu* otherModelsMenu() const { return menu_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* bytesLine() const { return bytes_; }
    QLabel* timeLine() const { return time_; }
    QPushButton* pauseButton() const { return pause_; }
    QLabel* statusLine() const { return status_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelConfirmationButton() const { return cancelConfirmation_; }
    QLabel* confirmationLabel() const { return confirmation_; }
    // The banners' texts as shown, in order.
    QStringList bannerTexts() const;

    static constexpr int kMaximumWidth = 420;

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    GenerationSetupCardModel& model_;
    QLabel* symbol_;
    QLabel* title_;
    QLabel* description_;
    QWidget* offer_;
    QPushButton* primary_;
    QLabel* downloaded_;
    QPushButton* deletePartial_;
    QLabel* modelCaption_;
    QToolButton* otherModels_;
    QMenu* menu_;
    QVBoxLayout* banners_;
    QWidget* confirmationBox_;
    QLabel* confirmation_;
    QPushButton* confirm_;
    QPushButton* cancelConfirmation_;
    QWidget* progressBlock_;
    QProgressBar* progress_;
    QLabel* bytes_;
    QLabel* time_;
    QPushButton* pause_;
    QWidget* statusBlock_;
    QLabel* status_;
    QLabel* conversionError_;
    QPushButton* statusDownload_;
    QPushButton* statusCancel_;
};

// The generation panel's form while local generation still needs setting up: the backend field on
// top and below it the setup card, or, while the Generate canvas itself shows the card (its empty
// state), a placeholder that says the settings come once a model is downloaded.
class GenerationSetupView : public QWidget {
    Q_OBJECT
public:
    // canvasShowsCard: whether the canvas is in its empty state (and so shows the card itself).
    GenerationSetupView(GenerationSetupCardModel& model, QWidget* backendField, std::function<bool()> canvasShowsCard,
                        QWidget* parent = nullptr);

    // Asks canvasShowsCard again (call on every change of the job list or the canvas's results).
    void refresh();
    bool showsPlaceholder() const;
    GenerationSetupCard* card() const { return card_; }
    QWidget* placeholder() const { return placeholder_; }

private:
    std::function<bool()> canvasShowsCard_;
    GenerationSetupCard* card_;
    QWidget* placeholder_;
};

}  // namespace vardel
