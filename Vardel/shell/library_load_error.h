#pragma once

// What a window shows instead of library content when the library could not be opened: why, a
// way out (Quit) and, where starting over can help, a reset. A library written by a newer
// version, one locked by another process and a full disk are not reset: the reset would not help
// and would put the user's library aside. The reset never deletes: the library's files are moved
// aside (a name that does not exist yet), then the application quits so that the next launch
// starts with an empty library.

#include "Vardel/store/engine/store_error.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace vardel {

class PersistenceManager;
class ShellDialogs;

enum class LibraryLoadFailure {
    newerStore,
    lockedByAnotherProcess,
    diskFull,
    folderNotWritable,
    unreadable,
    // The library opened, then a query or a save met a damaged page. Nothing is reset while the
    // library is in use: the next launch repairs it, or offers the reset when it cannot.
    damagedInUse
};

LibraryLoadFailure classifyLoadFailure(const StoreError& error, bool isNewerStore);
// Whether the error says that the library file is damaged (its opening already tried to repair it).
bool isDamagedLibraryFile(const StoreError& error);

class LibraryLoadErrorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    Q_PROPERTY(bool canReset READ canReset CONSTANT)
public:
    LibraryLoadErrorModel(PersistenceManager& manager, ShellDialogs& dialogs, std::function<void()> quitApplication,
                          QObject* parent = nullptr);

    LibraryLoadFailure failure() const { return failure_; }
    static QString title() { return QStringLiteral("Unable to Load Data"); }
    QString explanation() const;
    // The error's own description.
    QString detail() const;
    bool canReset() const { return failure_ == LibraryLoadFailure::unreadable; }
    // Whether the library file itself is damaged (empty, not a database, cut short, or beyond the
    // repair the opening tried): opening it again cannot help, so the reset is what is offered.
    bool libraryFileDamaged() const { return fileDamaged_; }
    const std::optional<QString>& resetFailure() const { return resetFailure_; }

    void quit();
    // Asks "Reset Database?"; a confirmed reset moves the library aside and quits, a failed one
    // shows why and the application stays.
    void requestReset();

Q_SIGNALS:
    void resetFailureChanged();

private:
    void reset();

    PersistenceManager& manager_;
    ShellDialogs& dialogs_;
    std::function<void()> quitApplication_;
    LibraryLoadFailure failure_;
    bool fileDamaged_ = false;
    std::optional<QString> resetFailure_;
};

class LibraryLoadErrorView : public QWidget {
    Q_OBJECT
public:
    explicit LibraryLoadErrorView(LibraryLoadErrorModel& model, QWidget* parent = nullptr);
    void refresh();

    QPushButton* quitButton() const { return quit_; }
    // Null when the failure offers no reset.
    QPushButton* resetButton() const { return reset_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    LibraryLoadErrorModel& model_;
    QLabel* symbol_ = nullptr;
    QLabel* explanation_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* quit_ = nullptr;
    QPushButton* reset_ = nullptr;
};

}  // namespace vardel
