#pragma once

// What a project window shows when its folder is the problem: the window-modal "Folder Not Found"
// sheet, which only "Close Project" (Escape) and "Relink Folder…" (Return) answer, and the
// empty-project state with "Rescan Folder" (or the scan's progress while the first scan runs).

#include <QDialog>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace vardel {

class ProjectViewModel;
class ScanProgressStatus;

class FolderNotFoundSheet : public QDialog {
    Q_OBJECT
public:
    FolderNotFoundSheet(std::function<void()> onClose, std::function<void()> onRelink, QWidget* parent);

    QPushButton* closeButton() const { return close_; }
    QPushButton* relinkButton() const { return relink_; }
    // Lets the sheet go (the folder is usable again or the window closes).
    void release();

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> onClose_;
    QPushButton* close_;
    QPushButton* relink_;
    bool released_ = false;
};

class EmptyProjectView : public QWidget {
    Q_OBJECT
public:
    explicit EmptyProjectView(ProjectViewModel& model, QWidget* parent = nullptr);
    void refresh();

    QLabel* messageLabel() const { return message_; }
    QPushButton* rescanButton() const { return rescan_; }
    ScanProgressStatus* progress() const { return progress_; }
    bool showsProgress() const;

private:
    ProjectViewModel& model_;
    QStackedLayout* stack_;
    QWidget* idle_;
    QLabel* message_;
    QPushButton* rescan_;
    ScanProgressStatus* progress_;
};

}  // namespace vardel
