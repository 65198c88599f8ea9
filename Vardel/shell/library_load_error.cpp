#include "Vardel/shell/library_load_error.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/persistence_manager.h"
#include "Vardel/app/shell_dialogs.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QEvent>
#include <QVBoxLayout>

#include <cerrno>

namespace vardel {

namespace {
// SQLite's result codes, without its header.
constexpr int sqliteBusy = 5;
constexpr int sqliteLocked = 6;
constexpr int sqliteCorrupt = 11;
constexpr int sqliteFull = 13;
constexpr int sqliteNotADatabase = 26;
}  // namespace

bool isDamagedLibraryFile(const StoreError& error) {
    if (error.domain() == StoreError::Domain::store) return error.code() == StoreError::corruptFileCode;
    const int primary = error.sqliteCode() & 0xff;
    return primary == sqliteCorrupt || primary == sqliteNotADatabase;
}

LibraryLoadFailure classifyLoadFailure(const StoreError& error, bool isNewerStore) {
    if (isNewerStore) return LibraryLoadFailure::newerStore;
    const int primary = error.sqliteCode() & 0xff;
    if (primary == sqliteBusy || primary == sqliteLocked) return LibraryLoadFailure::lockedByAnotherProcess;
    if (primary == sqliteFull) return LibraryLoadFailure::diskFull;
    if (error.domain() == StoreError::Domain::file && (error.code() == ENOSPC || error.code() == EDQUOT))
        return LibraryLoadFailure::diskFull;
    if (error.domain() == StoreError::Domain::file &&
        (error.code() == EACCES || error.code() == EPERM || error.code() == EROFS))
        return LibraryLoadFailure::folderNotWritable;
    return LibraryLoadFailure::unreadable;
}

LibraryLoadErrorModel::LibraryLoadErrorModel(PersistenceManager& manager, ShellDialogs& dialogs,
                                             std::function<void()> quitApplication, QObject* parent)
    : QObject(parent), manager_(manager), dialogs_(dialogs), quitApplication_(std::move(quitApplication)),
      failure_(manager.loadError()     ? classifyLoadFailure(*manager.loadError(), manager.loadErrorIsNewerStore())
               : manager.damageInUse() ? LibraryLoadFailure::damagedInUse
                                       : LibraryLoadFailure::unreadable),
      fileDamaged_(failure_ == LibraryLoadFailure::unreadable && manager.loadError() &&
                   isDamagedLibraryFile(*manager.loadError())) {}

QString LibraryLoadErrorModel::explanation() const {
    switch (failure_) {
    case LibraryLoadFailure::newerStore:
        return QStringLiteral("This library was created by a newer version of Vardel. Update Vardel to open it.");
    case LibraryLoadFailure::lockedByAnotherProcess:
        return QStringLiteral("The database is locked by another process. Quit the other program that uses it, then "
                              "open Vardel again.");
    case LibraryLoadFailure::diskFull:
        return QStringLiteral("The database could not be opened because the disk is full. Free some disk space, then "
                              "open Vardel again.");
    case LibraryLoadFailure::folderNotWritable:
        return QStringLiteral("The library's folder cannot be written, so Vardel cannot keep its library there. "
                              "Make the folder writable, then open Vardel again.");
    case LibraryLoadFailure::unreadable:
        if (fileDamaged_)
            return QStringLiteral("The database file is empty or damaged, and opening it again will not mend it. Reset "
                                  "the database to start fresh: the old file is kept beside the new one, and your "
                                  "image files are not affected.");
        return QStringLiteral("The database could not be opened. You can try quitting and reopening the app, or reset "
                              "the database to start fresh.");
    case LibraryLoadFailure::damagedInUse:
        return QStringLiteral("The database is damaged. Quit and reopen the app: it rebuilds the database from what "
                              "it still holds, keeping the damaged file beside it. If that cannot be done, you can "
                              "reset the database and add your folders again; your image files are not affected.");
    }
    return {};
}

QString LibraryLoadErrorModel::detail() const {
    if (manager_.loadError()) return QString::fromStdString(manager_.loadError()->localizedDescription());
    if (manager_.damageInUse()) return QString::fromStdString(manager_.damageInUse()->localizedDescription());
    return {};
}

void LibraryLoadErrorModel::quit() {
    if (quitApplication_) quitApplication_();
}

void LibraryLoadErrorModel::requestReset() {
    if (!canReset()) return;
    ConfirmationText confirmation;
    confirmation.title = QStringLiteral("Reset Database?");
    confirmation.message = QStringLiteral(
        "This will remove all projects, metadata, and tags from Vardel. The old database is kept beside the new one, "
        "and your original image files will not be affected. The app will quit — please reopen it.");
    confirmation.confirmButton = QStringLiteral("Reset Database");
    confirmation.destructive = true;
    dialogs_.confirm(confirmation, [this](bool confirmed) {
        if (confirmed) reset();
    });
}

void LibraryLoadErrorModel::reset() {
    try {
        manager_.destroyStoreForRecovery();
    } catch (const StoreError& error) {
        resetFailure_ = QString::fromStdString(error.localizedDescription());
        Q_EMIT resetFailureChanged();
        AppLogger::coreData().error("Resetting the library failed: {}", error.localizedDescription());
        dialogs_.showAlert({QStringLiteral("The Database Could Not Be Reset"),
                            "The reset did not complete, so the app stays open. " + *resetFailure_},
                           [this] {
                               resetFailure_.reset();
                               Q_EMIT resetFailureChanged();
                           });
        return;
    }
    quit();
}

LibraryLoadErrorView::LibraryLoadErrorView(LibraryLoadErrorModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("libraryLoadError");
    // The texts wrap inside a centred column at most 400 wide, so that they take their height.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(48, 48, 48, 48);
    auto* columnWidget = new QWidget(this);
    columnWidget->setMaximumWidth(400);
    row->addStretch(1);
    row->addWidget(columnWidget, 4);
    row->addStretch(1);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addStretch(1);

    symbol_ = new QLabel(columnWidget);
    symbol_->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol_);

    auto* title = new QLabel(LibraryLoadErrorModel::title(), columnWidget);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    explanation_ = new QLabel(columnWidget);
    explanation_->setWordWrap(true);
    explanation_->setAlignment(Qt::AlignCenter);
    explanation_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(explanation_);

    detail_ = new QLabel(columnWidget);
    detail_->setWordWrap(true);
    detail_->setAlignment(Qt::AlignCenter);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont caption = detail_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    detail_->setFont(caption);
    detail_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(detail_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    quit_ = new QPushButton(QStringLiteral("Quit"), columnWidget);
    connect(quit_, &QPushButton::clicked, &model_, &LibraryLoadErrorModel::quit);
    buttons->addWidget(quit_);
    if (model_.canReset()) {
        reset_ = new QPushButton(QStringLiteral("Reset Database…"), columnWidget);
        connect(reset_, &QPushButton::clicked, &model_, &LibraryLoadErrorModel::requestReset);
        buttons->addWidget(reset_);
        // Where only the reset can help it is the button that Return presses.
        if (model_.libraryFileDamaged()) reset_->setDefault(true);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);
    refresh();
}

void LibraryLoadErrorView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) refresh();
}

void LibraryLoadErrorView::refresh() {
    symbol_->setPixmap(SymbolIcons::pixmap("exclamationmark.triangle", 44, systemColors(palette()).secondaryLabel,
                                           devicePixelRatioF()));
    explanation_->setText(model_.explanation());
    detail_->setText(model_.detail());
    detail_->setVisible(!model_.detail().isEmpty());
}

}  // namespace vardel

#include "moc_library_load_error.cpp"
