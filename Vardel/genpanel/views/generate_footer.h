#pragma once

// The bottom row of a generation form: the image-count stepper (1 to 8) and the Generate button,
// which reads "Add to Queue" while the same backend is still busy and "Sending…" or "Generating…"
// while a submission is handed over. Ctrl+Return (or Ctrl+Enter) presses it wherever the focus is
// in the window. Above them, the folder the images will be saved in.

#include "Vardel/generation/generation_backend_id.h"

#include <QWidget>

#include <optional>

class QLabel;
class QShortcut;

namespace vardel {

class BarStepper;
class RowButton;

struct GenerateFooterState {
    bool isEnabled = false;
    GenerationBackendID backend = GenerationBackendID::comfyUI;
    bool isSubmitting = false;
    bool isQueueing = false;
    int imageCount = 1;
    std::optional<QString> unavailableReason;
    friend bool operator==(const GenerateFooterState&, const GenerateFooterState&) = default;
};

class GenerateFooter : public QWidget {
    Q_OBJECT
public:
    explicit GenerateFooter(QWidget* parent = nullptr);

    void setState(const GenerateFooterState& state);
    const GenerateFooterState& state() const { return state_; }

    // Where the images go: the project and its subfolder (cut at its head when long), with the
    // full folder as tooltip; an empty text hides the line.
    void setDestination(const QString& text, const QString& folder);
    QLabel* destinationLabel() const { return destination_; }

    BarStepper* stepper() const { return stepper_; }
    RowButton* button() const { return button_; }

    // The button's title and help text for a state.
    static QString buttonTitle(const GenerateFooterState& state);
    static QString helpText(const GenerateFooterState& state);
    static bool buttonEnabled(const GenerateFooterState& state) { return state.isEnabled && !state.isSubmitting; }

signals:
    void imageCountChanged(int count);
    void generate();

private:
    GenerateFooterState state_;
    BarStepper* stepper_ = nullptr;
    RowButton* button_ = nullptr;
    QShortcut* shortcut_ = nullptr;
    QShortcut* enterShortcut_ = nullptr;
    QWidget* destinationRow_ = nullptr;
    QLabel* destination_ = nullptr;
    QString destinationText_;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace vardel
