#pragma once

// The popover card of the project's current generation: its preview, title, prompt, progress,
// status line, and the buttons that cancel it or show it in the generate section. The job shown
// is the canvas's current job, looked up again on every refresh; with none the card is empty.

#include "Vardel/generation/views/coalesced_refresh.h"

#include <QWidget>

#include <functional>
#include <string>

class QPushButton;

namespace vardel {

class ActivityBar;
class ActivityText;
class GenerateCanvasModel;
class GenerationService;
class ThumbnailFrame;

class GenerationProgressPopover : public QWidget {
    Q_OBJECT
public:
    GenerationProgressPopover(GenerationService& service, GenerateCanvasModel& canvas, std::string projectName,
                              std::function<void()> onShowInGenerate, QWidget* parent = nullptr);

    // Recomputes everything shown from the service and the canvas.
    void refresh();
    bool hasJob() const;

    // For tests: the parts as shown.
    QString titleText() const;
    QString promptText() const;
    QString detailText() const;
    const ActivityBar& progressBar() const { return *progress_; }
    const ThumbnailFrame& thumbnail() const { return *thumbnail_; }
    QPushButton& cancelButton() const { return *cancel_; }
    QPushButton& showButton() const { return *show_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:

    GenerationService& service_;
    GenerateCanvasModel& canvas_;
    std::string projectName_;
    std::function<void()> onShowInGenerate_;
    QWidget* content_;
    ThumbnailFrame* thumbnail_;
    ActivityText* title_;
    ActivityText* prompt_;
    ActivityBar* progress_;
    ActivityText* detail_;
    QPushButton* cancel_;
    QPushButton* show_;
    CoalescedRefresh refresh_{this, [this] { refresh(); }};
};

}  // namespace vardel
