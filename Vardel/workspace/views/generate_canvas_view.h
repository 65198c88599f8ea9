#pragma once

// The Generate section's canvas: one of the live canvas of the followed job (preview or spinner,
// status, time left, place in the batch, progress bar, Cancel), the result image (decoded off the
// GUI thread at screen size, "File moved or deleted" when it is gone) with its action bar while
// the pointer is over the canvas, the card of a run that ended without an image (with Try Again
// when it can run again), or the placeholder in the next image's proportions. Chevrons at the
// edges and the left and right arrow keys step to the newer and older history rows. Everything
// shown comes from the canvas model, the history model and the generation service.

#include "Vardel/workspace/section_title.h"
#include "Vardel/workspace/workspace_canvas_model.h"
#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/workspace/views/workspace_images.h"

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QMenu;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QStackedWidget;

namespace vardel {

class GenerateJobActions;
class GenerationService;
class HistoryPanelViewModel;
class OverlayActionBar;

// The rectangle of an aspect ratio fitted inside bounds, centred.
QRectF fittedFrame(const QRectF& bounds, double aspectRatio);
// Where a canvas page of the given size shows a picture of the aspect ratio: fitted inside the
// page's 24-point margin, the same for the placeholder's frame, the live preview and the result,
// so that a picture keeps its place from one page to the next.
QRectF canvasPictureFrame(const QRectF& page, double aspectRatio);

class GenerateLiveCanvas : public QWidget {
    Q_OBJECT
public:
    explicit GenerateLiveCanvas(QWidget* parent = nullptr);
    // carriesOver: the job follows the one shown in the same run (the next image of a batch),
    // whose last picture stays until this job has a preview of its own.
    void setJob(const GenerationJob& job, const std::optional<QImage>& preview,
                const std::optional<std::pair<int, int>>& position, bool carriesOver = false);
    QString statusText() const;
    QString detailText() const;
    QPushButton* cancelButton() const { return cancel_; }
    QProgressBar* progressBar() const { return bar_; }
    bool showsSpinner() const { return !preview_ && !waiting_; }
    // The job waits for its backend to reach it again: nothing on the canvas moves.
    bool showsWaiting() const { return waiting_; }
    bool isSpinning() const { return spin_.isActive(); }
    // The picture shown: the job's latest preview, or the last one it had once the job ended, or
    // the previous image's of its run until its own first preview.
    const std::optional<QImage>& shownPicture() const { return preview_; }
    // Where the picture is drawn; empty without one.
    QRectF pictureRect() const;
    bool showsEarlierPicture() const { return carried_; }
    // Lets go of a kept picture (the canvas moved on to another page).
    void releasePicture();

    // The secondary line: the time left of a running job and the place in the batch.
    static QString progressDetail(const GenerationJob& job, const std::optional<std::pair<int, int>>& position);

signals:
    void cancelRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placePanel();

    std::optional<QImage> preview_;
    QUuid jobID_;
    bool carried_ = false;  // preview_ is an earlier job's of the run
    QWidget* panel_;
    QLabel* status_;
    QLabel* detail_;
    QPushButton* cancel_;
    QProgressBar* bar_;
    QTimer spin_;
    int angle_ = 0;
    bool waiting_ = false;
};

class GenerateResultCanvas : public QWidget {
    Q_OBJECT
public:
    explicit GenerateResultCanvas(QWidget* parent = nullptr);
    ~GenerateResultCanvas() override;
    // Shows the result's first file inside folder (none: an empty canvas, no message).
    void setResult(const GenerateResult& result, const std::optional<std::filesystem::path>& folder);
    bool isFileMissing() const { return missing_; }
    bool hasImage() const { return !image_.isNull(); }
    const QImage& image() const { return image_; }
    // Where the image is drawn; empty without one.
    QRectF pictureRect() const;
    QLabel* missingLabel() const { return missingText_; }
    std::function<void(QMenu&)> fillMenu;

signals:
    // A load ended (image, missing or nothing).
    void loaded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::optional<GenerateResult> result_;
    std::optional<std::filesystem::path> folder_;
    LoadCancel cancel_;
    QImage image_;
    bool missing_ = false;
    QWidget* missingBox_;
    QLabel* missingText_;
};

class GenerateUnfinishedCanvas : public QWidget {
    Q_OBJECT
public:
    explicit GenerateUnfinishedCanvas(QWidget* parent = nullptr);
    void setJob(const GenerateUnfinishedJob& job, const std::optional<CanvasImageSize>& size, bool canTryAgain);
    QPushButton* tryAgainButton() const { return tryAgain_; }
    QLabel* headlineLabel() const { return headline_; }
    QLabel* explanationLabel() const { return explanation_; }
    std::function<void(QMenu&)> fillMenu;

signals:
    void tryAgainRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QRectF frame() const;

    std::optional<GenerateUnfinishedJob> job_;
    std::optional<CanvasImageSize> size_;
    QWidget* content_;
    QLabel* symbol_;
    QLabel* headline_;
    QLabel* explanation_;
    QLabel* subtitle_;
    QLabel* note_;
    QPushButton* tryAgain_;
};

class GeneratePlaceholderCanvas : public QWidget {
    Q_OBJECT
public:
    explicit GeneratePlaceholderCanvas(QWidget* parent = nullptr);
    void setSize(const std::optional<CanvasImageSize>& size);
    // The library file whose settings fill the form, when the form was filled from one.
    void setSource(const std::optional<QString>& fileName);
    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }
    QLabel* sourceNote() const { return note_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<CanvasImageSize> size_;
    QWidget* content_;
    QLabel* title_;
    QLabel* description_;
    QLabel* note_;
};

class GenerateCanvasView : public QWidget {
    Q_OBJECT
public:
    GenerateCanvasView(WorkspaceCanvasModel& canvas, HistoryPanelViewModel& history, GenerationService& service,
                       GenerateJobActions& actions, QWidget* parent = nullptr);
    ~GenerateCanvasView() override;

    // The size the next image will have (the generation panel's); none: square frames.
    std::function<std::optional<CanvasImageSize>()> nextImageSize;
    // The file the form's settings came from (Reuse Settings in the library); none: no file.
    std::function<std::optional<QString>()> sourceFileName;
    // Whether generation still needs setting up, and the first-run setup card the empty canvas
    // then shows in place of its placeholder (made once, on first need); without them the
    // placeholder always shows.
    std::function<bool()> needsSetup;
    std::function<QWidget*(QWidget* parent)> makeSetupCard;
    // The setup card is on screen (the canvas is empty while generation needs setting up).
    bool showsSetupCard() const;
    QWidget* setupPage() const { return setupPage_; }
    // Evaluated again on the next turn of the event loop (changes coalesce).
    void scheduleRefresh();

    void refresh();
    const GenerateCanvasState& shownState() const { return shown_; }
    QStackedWidget* pages() const { return pages_; }
    GenerateLiveCanvas* liveCanvas() const { return live_; }
    GenerateResultCanvas* resultCanvas() const { return result_; }
    GenerateUnfinishedCanvas* unfinishedCanvas() const { return unfinished_; }
    GeneratePlaceholderCanvas* placeholder() const { return placeholder_; }
    QAbstractButton* previousButton() const { return previous_; }
    QAbstractButton* nextButton() const { return next_; }
    OverlayActionBar* actionBar() const { return bar_; }
    bool isHovered() const { return hovered_; }
    void setHovered(bool hovered);
    // The action bar fades in and out with the pointer (ease in and out over kBarFadeMs; at once
    // under reduce motion). Its opacity now (0 without a bar), and whether a fade is under way.
    static constexpr int kBarFadeMs = 150;
    qreal actionBarOpacity() const;
    bool isActionBarFading() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

signals:
    // What the canvas shows changed kind (live, result, unfinished, placeholder, setup card).
    void shownKindChanged();

private:
    void placeOverlays();
    void rebuildActionBar();
    // Shows or hides the bar as hovered_ says, fading when animated and motion is not reduced.
    void fadeActionBar(bool animated);
    void step(bool forward);

    WorkspaceCanvasModel& canvas_;
    HistoryPanelViewModel& history_;
    GenerationService& service_;
    GenerateJobActions& actions_;
    GenerateCanvasState shown_;
    bool hasShown_ = false;
    QStackedWidget* pages_;
    GenerateLiveCanvas* live_;
    GenerateResultCanvas* result_;
    GenerateUnfinishedCanvas* unfinished_;
    GeneratePlaceholderCanvas* placeholder_;
    QWidget* setupPage_ = nullptr;
    // A result that follows the live canvas is shown once its picture is decoded, so the canvas
    // never goes blank between the last preview and the image.
    bool awaitingResultPicture_ = false;
    // The live canvas showed a job of the canvas's run the last time it was shown.
    bool liveJobInRun_ = false;
    QAbstractButton* previous_;
    QAbstractButton* next_;
    QPointer<OverlayActionBar> bar_;
    QPointer<QPropertyAnimation> barFade_;
    QMenu* barMenu_ = nullptr;
    bool hovered_ = false;
    bool refreshScheduled_ = false;
};

}  // namespace vardel
