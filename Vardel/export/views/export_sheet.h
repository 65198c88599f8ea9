#pragma once

// The export sheet: one image at a time with its crop (or its padded result), the copy's size, its
// estimated file size and a warning when it is enlarged, navigation between the images, the
// settings form on the right, and a footer with the note on skipped items, "Cancel" and "Export…".
// It owns its ExportSheetModel; it never closes itself.

#include "Vardel/export/export_model.h"
#include "Vardel/export/export_sheet_model.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace vardel {

class ExportCropView;
class ExportSettingsForm;
class SymbolView;

class ExportSheet : public QWidget {
    Q_OBJECT
public:
    ExportSheet(ExportRequest request, ExportRecipe recipe, QWidget* parent = nullptr);
    ~ExportSheet() override;

    std::function<void(std::vector<ExportItem>, ExportRecipe)> onExport;
    std::function<void()> onCancel;

    ExportSheetModel& model() { return model_; }
    void refresh();

    static QString title(const ExportRequest& request);
    static QString sizeText(double width, double height);
    // "Enlarged from 1024 × 683 px", or empty when the copy is not enlarged.
    static QString enlargementText(const ExportLayout& layout);
    static QString skippedText(int count);

    // For tests.
    QLabel* titleLabel() const { return title_; }
    QLabel* counterLabel() const { return counter_; }
    QLabel* sizeLabel() const { return size_; }
    QLabel* estimateLabel() const { return estimate_; }
    QLabel* warningLabel() const { return warning_; }
    SymbolView* warningSymbol() const { return warningSymbol_; }
    QLabel* depthNoteLabel() const { return depthNote_; }
    QLabel* skippedLabel() const { return skipped_; }
    SymbolView* skippedSymbol() const { return skippedSymbol_; }
    QToolButton* previousButton() const { return previous_; }
    QToolButton* nextButton() const { return next_; }
    QPushButton* resetCropButton() const { return resetCrop_; }
    QPushButton* exportButton() const { return export_; }
    ExportCropView* cropView() const { return crop_; }
    ExportSettingsForm* form() const { return form_; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    ExportSheetModel model_;
    QLabel* title_;
    QStackedWidget* previewStack_;
    ExportCropView* crop_;
    QLabel* padded_;
    QLabel* loading_;
    QWidget* sizeGroup_;
    QLabel* size_;
    QLabel* estimate_;
    QLabel* warning_;
    SymbolView* warningSymbol_;
    QLabel* depthNote_;
    QPushButton* resetCrop_;
    QWidget* navigation_;
    QToolButton* previous_;
    QLabel* counter_;
    QToolButton* next_;
    QLabel* skipped_;
    SymbolView* skippedSymbol_;
    QLabel* blocker_;
    QPushButton* export_;
    ExportSettingsForm* form_;
    bool refreshQueued_ = false;
};

}  // namespace vardel
