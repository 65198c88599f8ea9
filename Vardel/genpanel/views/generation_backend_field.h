#pragma once

// The "Runs on" choice between this computer and the ComfyUI server; takes no space when there is
// no choice to make (fewer than two backends).

#include "Vardel/generation/generation_backend_id.h"

#include <QWidget>

#include <functional>
#include <vector>

namespace vardel {

class FillingPopUpPicker;

class GenerationBackendField : public QWidget {
    Q_OBJECT
public:
    GenerationBackendField(std::vector<GenerationBackendID> available, GenerationBackendID selection,
                           std::function<void(GenerationBackendID)> onSelect, QWidget* parent = nullptr);

    void set(std::vector<GenerationBackendID> available, GenerationBackendID selection);
    const std::vector<GenerationBackendID>& available() const { return available_; }
    FillingPopUpPicker* picker() const { return picker_; }

    static QString title(GenerationBackendID backend);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    std::vector<GenerationBackendID> available_;
    std::function<void(GenerationBackendID)> onSelect_;
    FillingPopUpPicker* picker_ = nullptr;
};

}  // namespace vardel
