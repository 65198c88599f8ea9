#pragma once

// The upscale sheet: what is upscaled, the size segments with the custom long edge, the result
// line, the detail slider, the name the results get, the upscaler's download notice, the notes on
// skipped items and memory, and the buttons of the install state. A thin view over its
// UpscaleSheetModel, which decides every text and what each button does.

#include "Vardel/upscale/upscale_sheet_model.h"

#include <QDialog>

#include <map>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QToolButton;
class QWidget;
class QFrame;

namespace vardel {

class UpscaleSheet : public QDialog {
    Q_OBJECT
public:
    UpscaleSheet(std::unique_ptr<UpscaleSheetModel> model, QWidget* parent = nullptr);
    ~UpscaleSheet() override;

    UpscaleSheetModel& model() { return *model_; }
    void refresh();

    // For tests.
    QLabel* titleLabel() const { return title_; }
    QLabel* resultLabel() const { return result_; }
    QLabel* saveAsLabel() const { return saveAs_; }
    QToolButton* segment(UpscaleSizeChoice choice) const { return segments_.at(choice); }
    QSpinBox* longEdgeField() const { return longEdge_; }
    QSlider* detailSlider() const { return detail_; }
    QFrame* notice() const { return notice_; }
    QLabel* noticeTitle() const { return noticeTitle_; }
    QLabel* noticeDetail() const { return noticeDetail_; }
    QLabel* skippedLabel() const { return skipped_; }
    QPushButton* button(int index) const;
    int buttonCount() const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<UpscaleSheetModel> model_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* options_;
    std::map<UpscaleSizeChoice, QToolButton*> segments_;
    QLabel* longEdgeLabel_;
    QWidget* longEdgeRow_;
    QSpinBox* longEdge_;
    QLabel* result_;
    QSlider* detail_;
    QLabel* saveAsTitle_;
    QLabel* saveAs_;
    QFrame* notice_;
    QLabel* noticeIcon_;
    QLabel* noticeTitle_;
    QLabel* noticeDetail_;
    QLabel* noticeFailure_;
    QLabel* noticeProgressText_;
    QProgressBar* noticeProgress_;
    QWidget* skippedRow_;
    QLabel* skipped_;
    QWidget* memoryRow_;
    QLabel* memory_;
    QWidget* buttonRow_;
    std::vector<QPushButton*> buttons_;
    bool refreshing_ = false;
};

}  // namespace vardel
