#pragma once

// What the user sees of a window's export, derived from its ExportModel: the export sheet while a
// request is open, the name-conflict alert, and one sheet that shows the progress of the running
// export and then, when there is something to report, its report. Window-modal dialogs opened with
// open(); every answer is written back to the model.

#include "Vardel/export/export_model.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QListWidget;

class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace vardel {

class ExportSheet;

class ExportProgressSheet : public QWidget {
    Q_OBJECT
public:
    explicit ExportProgressSheet(QWidget* parent = nullptr);
    void setProgress(const ExportProgress& progress);
    std::function<void()> onCancel;
    QLabel* titleLabel() const { return title_; }
    QLabel* captionLabel() const { return caption_; }
    QProgressBar* bar() const { return bar_; }

private:
    QLabel* title_;
    QProgressBar* bar_;
    QLabel* caption_;
};

class ExportReportSheet : public QWidget {
    Q_OBJECT
public:
    explicit ExportReportSheet(QWidget* parent = nullptr);
    void setReport(const ExportReport& report);
    std::function<void()> onDone;
    static QString title(const ExportReport& report);
    QLabel* titleLabel() const { return title_; }
    QLabel* summaryLabel() const { return summary_; }
    // Shown when the folder's flush failed.
    QLabel* noteLabel() const { return note_; }
    QListWidget* failureList() const { return list_; }

private:
    QLabel* title_;
    QLabel* summary_;
    QLabel* note_;
    QListWidget* list_;
};

class ExportPresenter : public QObject {
    Q_OBJECT
public:
    ExportPresenter(ExportModel& model, QWidget* window);
    ~ExportPresenter() override;

    void sync();

    // The window's content area in global coordinates, which the export sheet hangs over; unset:
    // the whole window.
    std::function<QRect()> sheetArea;

    // For tests.
    ExportSheet* sheet() const;
    QDialog* sheetDialog() const { return sheetDialog_; }
    QDialog* statusDialog() const { return statusDialog_; }
    QMessageBox* conflictAlert() const { return alert_; }
    ExportProgressSheet* progressSheet() const { return progressSheet_; }
    ExportReportSheet* reportSheet() const { return reportSheet_; }

private:
    ExportModel& model_;
    QPointer<QWidget> window_;
    QPointer<QDialog> sheetDialog_;
    QUuid sheetRequest_;
    QPointer<QDialog> statusDialog_;
    QStackedWidget* statusStack_ = nullptr;
    ExportProgressSheet* progressSheet_ = nullptr;
    ExportReportSheet* reportSheet_ = nullptr;
    QPointer<QMessageBox> alert_;
    QUuid alertConflict_;
};

}  // namespace vardel
