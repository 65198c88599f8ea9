#pragma once

// The bottom row of a generation form: the image-count stepper (1 to 8) and the Generate button,
// which reads "Add to Queue" while the same backend is still busy and "Sending…" or "Generating…"
// while a submission is handed over. Ctrl+Return presses it.

#include "Vardel/generation/generation_backend_id.h"

#include <QWidget>

#include <optional>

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
};

}  // namespace vardel
