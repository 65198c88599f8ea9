/*
 * Keeps a window's export dialogs in step with an ExportModel. Each changed signal runs sync(),
 * which compares the model's request, progress, report and conflict with the dialogs on screen,
 * closes those that no longer fit and opens those that are lacking. Buttons and Escape do not
 * close the two sheets themselves: they call the model, and the dialog goes when sync() finds its
 * state gone. Request and conflict ids tell a new one from the one already shown, so a repeated
 * sync() leaves an open dialog in place.
 */
#include "Vardel/export/views/export_presenter.h"

#include "Vardel/export/views/export_sheet.h"
#include "Vardel/export/views/export_sheet_placement.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace vardel {

namespace {

QFont headlineFont(QFont f) {
    f.setBold(true);
    return f;
}

QFont captionFont(QFont f) {
    f.setPointSizeF(f.pointSizeF() * 0.85);
    return f;
}

// A dialog that Escape and the window manager do not close: rejecting runs onReject instead.
class HeldDialog : public QDialog {
public:
    using QDialog::QDialog;
    std::function<void()> onReject;
    // Without a call to the base, the dialog stays up after Escape or a close request and
    // disappears when sync() hides it. With onReject unset, nothing happens at all.
    void reject() override {
        if (onReject) onReject();
    }
};

}  // namespace

ExportProgressSheet::ExportProgressSheet(QWidget* parent) : QWidget(parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(12);
    title_ = new QLabel;
    title_->setFont(headlineFont(title_->font()));
    // QLabel guesses the format by default, so a folder name with tags in it would be rendered as
    // rich text.
    title_->setTextFormat(Qt::PlainText);
    bar_ = new QProgressBar;
    bar_->setTextVisible(false);
    caption_ = new QLabel;
    caption_->setFont(captionFont(caption_->font()));
    caption_->setForegroundRole(QPalette::PlaceholderText);
    auto* row = new QHBoxLayout;
    row->addWidget(caption_);
    row->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    row->addWidget(cancel);
    v->addWidget(title_);
    v->addWidget(bar_);
    v->addLayout(row);
    setFixedWidth(340);
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (onCancel) onCancel();
    });
}

void ExportProgressSheet::setProgress(const ExportProgress& p) {
    title_->setText(QStringLiteral("Exporting to “") + p.folderName + QStringLiteral("”"));
    // A range of 0 to 0 would turn the bar into Qt's busy indicator, so the maximum is at least 1:
    // a total of 0 gives the range 0 to 1 at value 0, while the caption still reads "0 of 0".
    bar_->setRange(0, std::max(p.total, 1));
    bar_->setValue(p.done);
    caption_->setText(QString::number(p.done) + QStringLiteral(" of ") + QString::number(p.total));
}

ExportReportSheet::ExportReportSheet(QWidget* parent) : QWidget(parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(12);
    title_ = new QLabel;
    title_->setFont(headlineFont(title_->font()));
    summary_ = new QLabel;
    summary_->setWordWrap(true);
    note_ = new QLabel;
    note_->setWordWrap(true);
    note_->setTextFormat(Qt::PlainText);
    note_->setVisible(false);
    list_ = new QListWidget;
    list_->setFixedHeight(160);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setWordWrap(true);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setDefault(true);
    row->addWidget(ok);
    v->addWidget(title_);
    v->addWidget(summary_);
    v->addWidget(note_);
    v->addWidget(list_);
    v->addLayout(row);
    setFixedWidth(380);
    connect(ok, &QPushButton::clicked, this, [this] {
        if (onDone) onDone();
    });
}

QString ExportReportSheet::title(const ExportReport& r) { return ExportModel::reportTitle(r); }

void ExportReportSheet::setReport(const ExportReport& r) {
    title_->setText(title(r));
    summary_->setText(ExportModel::summary(r.exported, r.folderName) + QLatin1Char('.'));
    note_->setText(r.folderFlushFailed ? ExportModel::folderFlushFailedNote(r.folderName) : QString());
    note_->setVisible(r.folderFlushFailed);
    // sync() calls this again on each model change while the report is up, so the old rows go
    // first or the failures would be listed twice.
    list_->clear();
    for (const auto& f : r.failures) {
        auto* item = new QListWidgetItem(list_);
        auto* w = new QWidget;
        auto* v = new QVBoxLayout(w);
        v->setContentsMargins(6, 4, 6, 4);
        v->setSpacing(2);
        auto* name = new QLabel(f.name);
        name->setTextFormat(Qt::PlainText);
        auto* reason = new QLabel(f.reason);
        reason->setFont(captionFont(reason->font()));
        reason->setForegroundRole(QPalette::PlaceholderText);
        reason->setWordWrap(true);
        v->addWidget(name);
        v->addWidget(reason);
        // A list item does not take its height from the widget set on it; the hint is read once
        // both labels are in the layout.
        item->setSizeHint(w->sizeHint());
        list_->setItemWidget(item, w);
    }
    list_->setVisible(!r.failures.empty());
}

// The model is held by reference and must outlive the presenter. The first sync() shows whatever
// the model already holds, without waiting for a signal.
ExportPresenter::ExportPresenter(ExportModel& model, QWidget* window) : QObject(window), model_(model), window_(window) {
    connect(&model_, &ExportModel::changed, this, &ExportPresenter::sync);
    sync();
}

ExportPresenter::~ExportPresenter() {
    // The dialogs are children of the window, not of the presenter, and their callbacks capture
    // this, so they must not outlive it. Where the window has already destroyed a dialog, its
    // QPointer is null and the delete does nothing.
    delete sheetDialog_.data();
    delete statusDialog_.data();
    delete alert_.data();
}

ExportSheet* ExportPresenter::sheet() const { return sheetDialog_ ? sheetDialog_->findChild<ExportSheet*>() : nullptr; }

void ExportPresenter::sync() {
    // The export sheet, one per request.
    const auto& request = model_.request();
    // A request with a new id closes the old sheet here and opens its own in the next block, in
    // the same pass.
    if (sheetDialog_ && (!request || request->id != sheetRequest_)) {
        sheetDialog_->hide();
        // Deletion waits for the event loop because sync() can be running inside a callback of
        // this very dialog; hiding it first takes it off the screen at once.
        sheetDialog_->deleteLater();
        sheetDialog_ = nullptr;
    }
    // The sheet is built from the request as it is now; a later change under the same id does not
    // reach it.
    if (request && !sheetDialog_) {
        auto* dialog = new HeldDialog(window_);
        dialog->setWindowTitle(QStringLiteral("Export"));
        auto* sheet = new ExportSheet(*request, model_.loadRecipe(), dialog);
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(sheet);
        sheet->onExport = [this](std::vector<ExportItem> items, ExportRecipe recipe) {
            model_.exportItems(std::move(items), std::move(recipe));
        };
        sheet->onCancel = [this] { model_.clearRequest(); };
        dialog->onReject = [this] { model_.clearRequest(); };
        sheetRequest_ = request->id;
        sheetDialog_ = dialog;
        dialog->setWindowModality(Qt::WindowModal);
        attachExportSheet(dialog, window_, sheetArea);
        dialog->open();
    }

    // Progress, then the report in its place.
    const auto& progress = model_.progress();
    const auto& report = model_.report();
    if ((progress || report) && !statusDialog_) {
        auto* dialog = new HeldDialog(window_);
        dialog->setWindowTitle(QStringLiteral("Export"));
        statusStack_ = new QStackedWidget;
        progressSheet_ = new ExportProgressSheet;
        reportSheet_ = new ExportReportSheet;
        statusStack_->addWidget(progressSheet_);
        statusStack_->addWidget(reportSheet_);
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        layout->addWidget(statusStack_);
        progressSheet_->onCancel = [this] { model_.cancelExport(); };
        reportSheet_->onDone = [this] { model_.clearReport(); };
        // Escape cancels while copies are written; afterwards it dismisses the report.
        dialog->onReject = [this] {
            if (model_.progress()) model_.cancelExport();
            else model_.clearReport();
        };
        statusDialog_ = dialog;
        dialog->setWindowModality(Qt::WindowModal);
        dialog->open();
    }
    if (statusDialog_) {
        // Progress wins if the model holds both, so the report appears once progress is cleared.
        if (progress) {
            progressSheet_->setProgress(*progress);
            statusStack_->setCurrentWidget(progressSheet_);
        } else if (report) {
            reportSheet_->setReport(*report);
            statusStack_->setCurrentWidget(reportSheet_);
        } else {
            statusDialog_->hide();
            statusDialog_->deleteLater();
            statusDialog_ = nullptr;
            progressSheet_ = nullptr;
            reportSheet_ = nullptr;
        }
    }

    // The conflict alert.
    const auto& conflict = model_.conflict();
    if (alert_ && (!conflict || conflict->id != alertConflict_)) {
        alert_->hide();
        alert_->deleteLater();
        alert_ = nullptr;
    }
    if (conflict && !alert_) {
        auto* box = new QMessageBox(window_);
        box->setIcon(QMessageBox::Warning);
        box->setText(ExportModel::conflictTitle(*conflict));
        box->setInformativeText(ExportModel::conflictMessage(*conflict));
        auto* keep = box->addButton(QStringLiteral("Keep Both"), QMessageBox::AcceptRole);
        // Stays null when replacing is not offered, which the click handler checks for.
        QPushButton* replace = nullptr;
        if (ExportModel::conflictOffersReplace(*conflict))
            replace = box->addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
        auto* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box->setDefaultButton(keep);
        box->setEscapeButton(cancel);
        // The handlers run after sync() has returned and its local reference is gone, so they
        // carry their own copy.
        const ExportConflict captured = *conflict;
        connect(box, &QMessageBox::buttonClicked, this, [this, captured, keep, replace](QAbstractButton* b) {
            if (b == keep) model_.resolve(captured, false);
            else if (replace && b == replace) model_.resolve(captured, true);
            else model_.clearConflict();
        });
        // Covers a box dismissed without an answer. The id check keeps it from clearing a newer
        // conflict, and if this one is already cleared it does nothing.
        connect(box, &QDialog::rejected, this, [this, id = captured.id] {
            if (model_.conflict() && model_.conflict()->id == id) model_.clearConflict();
        });
        alertConflict_ = conflict->id;
        alert_ = box;
        box->setWindowModality(Qt::WindowModal);
        box->open();
    }
}

}  // namespace vardel

#include "moc_export_presenter.cpp"
