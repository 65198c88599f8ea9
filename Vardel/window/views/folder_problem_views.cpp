#include "Vardel/window/views/folder_problem_views.h"

#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/window/views/project_view_model.h"
#include "Vardel/window/views/scan_views.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace vardel {

FolderNotFoundSheet::FolderNotFoundSheet(std::function<void()> onClose, std::function<void()> onRelink, QWidget* parent)
    : QDialog(parent, Qt::Sheet | Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      onClose_(std::move(onClose)), close_(new QPushButton(QStringLiteral("Close Project"), this)),
      relink_(new QPushButton(QStringLiteral("Relink Folder…"), this)) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Folder Not Found"));
    setObjectName(QStringLiteral("folderNotFoundSheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignHCenter);
    auto* symbol = new SymbolView("folder.badge.questionmark", SymbolTint::orange, 48, this);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("Folder Not Found"), this);
    title->setFont(textFont(TextStyle::headline, QFont::Bold));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.35);
    title->setFont(big);
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* message = new QLabel(QStringLiteral("The project folder could not be found. It may have been moved, renamed, "
                                              "or the drive was disconnected.\n\nSelect the folder's new location to "
                                              "restore this project."),
                               this);
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignHCenter);
    message->setForegroundRole(QPalette::PlaceholderText);
    message->setFixedWidth(340);
    column->addWidget(message, 0, Qt::AlignHCenter);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(12);
    row->addWidget(close_);
    row->addWidget(relink_);
    column->addLayout(row);
    relink_->setDefault(true);
    relink_->setAutoDefault(true);
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, &FolderNotFoundSheet::reject);
    connect(relink_, &QPushButton::clicked, this, [onRelink = std::move(onRelink)] {
        if (onRelink) onRelink();
    });
}

void FolderNotFoundSheet::release() {
    released_ = true;
    hide();
    deleteLater();
}

void FolderNotFoundSheet::reject() {
    // Escape and "Close Project" close the project; nothing else dismisses the sheet.
    if (released_) return;
    if (onClose_) onClose_();
}

void FolderNotFoundSheet::closeEvent(QCloseEvent* event) {
    if (released_) return event->accept();
    event->ignore();
}

EmptyProjectView::EmptyProjectView(ProjectViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model), stack_(new QStackedLayout(this)), idle_(new QWidget(this)),
      message_(new QLabel(idle_)), rescan_(new QPushButton(QStringLiteral("Rescan Folder"), idle_)),
      progress_(new ScanProgressStatus(model, this)) {
    auto* column = new QVBoxLayout(idle_);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignCenter);
    column->addWidget(new SymbolView("photo.on.rectangle.angled", SymbolTint::secondary, 44, idle_), 0, Qt::AlignHCenter);
    message_->setForegroundRole(QPalette::PlaceholderText);
    message_->setAlignment(Qt::AlignHCenter);
    column->addWidget(message_, 0, Qt::AlignHCenter);
    column->addWidget(rescan_, 0, Qt::AlignHCenter);
    stack_->addWidget(idle_);
    stack_->addWidget(progress_);
    connect(rescan_, &QPushButton::clicked, this, [this] { model_.rescan(); });
    connect(&model_, &ProjectViewModel::changed, this, &EmptyProjectView::refresh);
    connect(&model_.scan(), &ScanProgressObserver::changed, this, &EmptyProjectView::refresh);
    refresh();
}

bool EmptyProjectView::showsProgress() const { return stack_->currentWidget() == progress_; }

void EmptyProjectView::refresh() {
    message_->setText(model_.lastScanWasStopped()
                          ? QStringLiteral("The scan was stopped before any images or videos were added.")
                          : QStringLiteral("No images or videos found in this folder."));
    // Until the opening scan has delivered, an empty library is not an empty folder.
    const bool scanning = model_.isScanning() || model_.isAwaitingFirstScan();
    stack_->setCurrentWidget(scanning ? static_cast<QWidget*>(progress_) : idle_);
}

}  // namespace vardel

#include "moc_folder_problem_views.cpp"
