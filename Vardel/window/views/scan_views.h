#pragma once

// The four scan views of a project window: the large centred progress status of an empty project
// being scanned, the toolbar's small indicator (no width between scans), the banner that says what
// a finished scan found (with its skipped files behind "Show Details"), and the banner that says
// file monitoring failed. The progress views read the view model's scan observer and stop through
// the view model; the banners are given their values and actions.

#include "Vardel/watching/folder_watcher_types.h"
#include "Vardel/scanning/scan_records.h"

#include <QFrame>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace vardel {

class LinkButton;
class ProjectViewModel;
class SymbolButton;

class ScanProgressStatus : public QWidget {
    Q_OBJECT
public:
    explicit ScanProgressStatus(ProjectViewModel& model, QWidget* parent = nullptr);
    void refresh();

    QProgressBar* bar() const { return bar_; }
    QLabel* countLabel() const { return count_; }
    QPushButton* stopButton() const { return stop_; }

private:
    ProjectViewModel& model_;
    QProgressBar* bar_;
    QLabel* title_;
    QLabel* count_;
    QPushButton* stop_;
};

class ScanToolbarIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ScanToolbarIndicator(ProjectViewModel& model, QWidget* parent = nullptr);
    // Active while the project has media and its coordinator scans.
    void setActive(bool active);
    bool isActive() const { return active_; }
    void refresh();

    QLabel* countLabel() const { return count_; }
    QToolButton* stopButton() const { return stop_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void changeEvent(QEvent* event) override;

private:
    ProjectViewModel& model_;
    bool active_ = false;
    QProgressBar* spinner_;
    QLabel* count_;
    QToolButton* stop_;
};

class ScanBannerView : public QFrame {
    Q_OBJECT
public:
    ScanBannerView(ScanResult result, std::function<void()> onDismiss, QWidget* parent = nullptr);

    const ScanResult& result() const { return result_; }
    QLabel* summaryLabel() const { return summary_; }
    // Absent without warnings.
    LinkButton* detailsButton() const { return details_; }
    SymbolButton* dismissButton() const { return dismiss_; }
    bool isShowingDetails() const { return showingDetails_; }
    QScrollArea* detailsArea() const { return lines_; }
    void toggleDetails();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ScanResult result_;
    QLabel* summary_;
    LinkButton* details_ = nullptr;
    SymbolButton* dismiss_;
    QScrollArea* lines_ = nullptr;
    bool showingDetails_ = false;
};

class WatcherFailureBanner : public QFrame {
    Q_OBJECT
public:
    WatcherFailureBanner(WatcherFailure failure, std::function<void()> onRetry, QWidget* parent = nullptr);
    QLabel* messageLabel() const { return message_; }
    QPushButton* retryButton() const { return retry_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* message_;
    QPushButton* retry_;
};

// The folders file monitoring leaves out because their paths are too long or the system's watch
// limit was reached, named, with an OK that puts the notice away.
class UnwatchedFoldersBanner : public QFrame {
    Q_OBJECT
public:
    UnwatchedFoldersBanner(const QString& message, std::function<void()> onDismiss, QWidget* parent = nullptr);
    QLabel* messageLabel() const { return message_; }
    QPushButton* dismissButton() const { return dismiss_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* message_;
    QPushButton* dismiss_;
};

// The rounded material backing the banners and the sheet share.
void paintBannerBacking(QWidget& widget, qreal radius);

}  // namespace vardel
