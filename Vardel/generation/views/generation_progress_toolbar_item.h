#pragma once

// The project window's task item (toolbar item "generationProgress"): a small pill with a spinner,
// or a green check mark once a run of tasks has finished, and for a run of task items a count
// such as "2 of 5" or "Done". Pressing it opens a popover with the current generation, or with
// the window's run of task items. Every change shows at once, without animation.

#include "Vardel/generation/job_run_model.h"
#include "Vardel/generation/views/coalesced_refresh.h"

#include <QAbstractButton>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QFrame;
class QVBoxLayout;

namespace vardel {

class BusyIndicator;
class GenerateCanvasModel;
class GenerationProgressPopover;
class GenerationService;
class JobRunPopover;

// The pill's label: the spinner or the check mark, and the pill's text laid over the width of its
// digit template, so that "9 of 10" and "10 of 10" take the same room.
class JobRunPillButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit JobRunPillButton(QWidget* parent = nullptr);
    void setPill(std::optional<JobRunPill> pill);
    const std::optional<JobRunPill>& pill() const { return pill_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<JobRunPill> pill_;
    BusyIndicator* spinner_;
};

class GenerationProgressToolbarItem : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const std::string& outputPath)> onShowInLibrary;
        std::function<void()> onShowInGenerate;
    };
    enum class Content { none, generation, run };

    GenerationProgressToolbarItem(GenerationService& service, GenerateCanvasModel& canvas, JobRunModel& run,
                                  std::string projectName, std::optional<std::filesystem::path> projectFolder,
                                  Actions actions, QWidget* parent = nullptr);
    ~GenerationProgressToolbarItem() override;

    // Whether the window shows the item now.
    void setShown(bool shown);
    bool isShown() const { return isShown_; }

    void refresh();

    bool hasPopoverContent() const;
    // Which popover the current state asks for.
    Content popoverContent() const;
    bool isPopoverShown() const { return isPopoverShown_; }
    void setPopoverShown(bool shown);

    JobRunPillButton& button() const { return *button_; }
    // The popup window and its two possible contents (for tests and screenshots).
    QFrame& popup() const { return *popup_; }
    GenerationProgressPopover& generationPopover() const { return *generationPopover_; }
    JobRunPopover& runPopover() const { return *runPopover_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Below the item; an open popover keeps its left edge (the pill's text, "3 of 4" then "Done",
    // changes the item's width and the toolbar's layout) and only follows its own height.
    void placePopup(bool keepsItsPlace);

    GenerationService& service_;
    GenerateCanvasModel& canvas_;
    JobRunModel& run_;
    Actions actions_;
    bool isShown_ = true;
    bool isPopoverShown_ = false;
    bool lastHasContent_ = false;
    CoalescedRefresh refresh_{this, [this] { refresh(); }};
    JobRunPillButton* button_;
    QFrame* popup_;
    QVBoxLayout* popupLayout_;
    GenerationProgressPopover* generationPopover_;
    JobRunPopover* runPopover_;
};

}  // namespace vardel
