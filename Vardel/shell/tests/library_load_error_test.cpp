// The library load failure: which failures offer a reset, the reset that moves the library aside
// and quits, and a failed reset that keeps the application open. Over real store files.
#include "Vardel/shell/library_load_error.h"

#include "Vardel/components/appearance.h"
#include "Vardel/library/persistence_manager.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/support/testing/screenshots.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;

class LibraryLoadErrorTest : public ::testing::Test {
protected:
    fs::path store() const { return fs::path(dir.path().toStdString()) / "Vardel" / "Vardel.sqlite"; }
    void writeGarbage() {
        fs::create_directories(store().parent_path());
        std::ofstream(store()) << std::string(8192, '\x7f');
    }
    std::unique_ptr<LibraryLoadErrorModel> model(PersistenceManager& manager) {
        return std::make_unique<LibraryLoadErrorModel>(manager, dialogs, [this] { ++quits; });
    }

    QTemporaryDir dir;
    test::RecordingDialogs dialogs;
    int quits = 0;
};

TEST_F(LibraryLoadErrorTest, FailuresThatAResetCannotMendOfferOnlyQuit) {
    struct Case {
        StoreError error;
        bool newer;
        LibraryLoadFailure expected;
    };
    const Case cases[] = {
        {StoreError(StoreError::Domain::store, StoreError::newerStoreCode, "newer"), true, LibraryLoadFailure::newerStore},
        {StoreError(StoreError::Domain::sqlite, 5, "database is locked", 5), false,
         LibraryLoadFailure::lockedByAnotherProcess},
        {StoreError(StoreError::Domain::sqlite, 262, "database table is locked", 6), false,
         LibraryLoadFailure::lockedByAnotherProcess},
        {StoreError(StoreError::Domain::sqlite, 13, "database or disk is full", 13), false, LibraryLoadFailure::diskFull},
        {StoreError(StoreError::Domain::file, ENOSPC, "No space left on device"), false, LibraryLoadFailure::diskFull},
        {StoreError(StoreError::Domain::sqlite, 26, "file is not a database", 26), false, LibraryLoadFailure::unreadable},
        {StoreError(StoreError::Domain::file, EROFS, "Read-only file system"), false, LibraryLoadFailure::folderNotWritable},
        {StoreError(StoreError::Domain::file, EACCES, "Permission denied"), false, LibraryLoadFailure::folderNotWritable},
    };
    for (const Case& c : cases) EXPECT_EQ(classifyLoadFailure(c.error, c.newer), c.expected) << c.error.what();
}

TEST_F(LibraryLoadErrorTest, ALibraryLockedByAnotherProgramIsShownAsLocked) {
    {
        PersistenceManager first(false, store());
        ASSERT_FALSE(first.loadError());
    }
    SqliteConnection other(store().string(), {});
    other.execute("BEGIN EXCLUSIVE");
    PersistenceManager manager(false, store());
    ASSERT_TRUE(manager.loadError());
    auto m = model(manager);
    EXPECT_EQ(m->failure(), LibraryLoadFailure::lockedByAnotherProcess);
    EXPECT_FALSE(m->canReset());
    LibraryLoadErrorView view(*m);
    EXPECT_EQ(view.resetButton(), nullptr);
    view.resize(900, 650);
    test::saveScreenshot(view, "library-load-error-locked");
    other.execute("ROLLBACK");
}

// A library folder that cannot be written is named with the reason, and offers no reset (which
// would have to write there).
TEST_F(LibraryLoadErrorTest, AFolderThatCannotBeWrittenIsNamedWithItsReason) {
    PersistenceManager manager(false, store(),
                               StoreError(StoreError::Domain::file, EACCES,
                                          "The library folder /home/ada/.local/share/Vardel cannot be written: "
                                          "Read-only file system."));
    ASSERT_TRUE(manager.loadError());
    EXPECT_EQ(manager.container(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(store()));
    auto m = model(manager);
    EXPECT_EQ(m->failure(), LibraryLoadFailure::folderNotWritable);
    EXPECT_FALSE(m->canReset());
    EXPECT_TRUE(m->detail().contains("/home/ada/.local/share/Vardel cannot be written: Read-only file system."));
    LibraryLoadErrorView view(*m);
    EXPECT_EQ(view.resetButton(), nullptr);
    view.resize(900, 650);
    test::saveScreenshot(view, "library-load-error-folder-not-writable");
}

TEST_F(LibraryLoadErrorTest, AConfirmedResetMovesTheLibraryAsideAndQuits) {
    writeGarbage();
    PersistenceManager manager(false, store());
    ASSERT_TRUE(manager.loadError());
    auto m = model(manager);
    ASSERT_EQ(m->failure(), LibraryLoadFailure::unreadable);
    LibraryLoadErrorView view(*m);
    view.resize(900, 650);
    test::saveScreenshot(view, "library-load-error-unreadable");
    ASSERT_NE(view.resetButton(), nullptr);

    dialogs.answerConfirmations = false;
    view.resetButton()->click();
    ASSERT_EQ(dialogs.confirmations.size(), 1u);
    EXPECT_EQ(dialogs.confirmations[0].title, "Reset Database?");
    EXPECT_EQ(dialogs.confirmations[0].confirmButton, "Reset Database");
    EXPECT_TRUE(dialogs.confirmations[0].destructive);
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(fs::exists(store()));

    dialogs.answerConfirmations = true;
    view.resetButton()->click();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(fs::exists(store()));
    ASSERT_TRUE(manager.movedAsideStoreURL());
    std::ifstream kept(*manager.movedAsideStoreURL(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::string(8192, '\x7f'));  // the user's file is kept, not deleted
}

TEST_F(LibraryLoadErrorTest, AFailedResetKeepsTheApplicationOpenAndSaysWhy) {
    writeGarbage();
    PersistenceManager manager(false, store());
    // Every name the reset could move the library to is taken.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int second = -1; second <= 3; ++second) {
        const std::string stamp = now.addSecs(second).toString("yyyyMMdd-HHmmss").toStdString();
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path taken = store();
            taken += ".recovered-" + stamp + (attempt ? "-" + std::to_string(attempt) : std::string());
            std::ofstream(taken).flush();
        }
    }
    auto m = model(manager);
    dialogs.answerConfirmations = true;
    m->requestReset();
    EXPECT_EQ(quits, 0);
    ASSERT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_EQ(dialogs.alerts[0].title, "The Database Could Not Be Reset");
    EXPECT_TRUE(dialogs.alerts[0].message.startsWith("The reset did not complete, so the app stays open. "));
    EXPECT_GT(dialogs.alerts[0].message.size(), QString("The reset did not complete, so the app stays open. ").size());
    EXPECT_FALSE(m->resetFailure().has_value());  // cleared when the alert closed
    EXPECT_TRUE(fs::exists(store()));
}

// A library file that is empty, not a database or cut short: its opening already tried to repair
// it, so quitting and reopening cannot help and the reset is offered first, as the default.
TEST_F(LibraryLoadErrorTest, ADamagedLibraryFileOffersTheResetFirst) {
    struct Case {
        const char* name;
        std::string content;
    };
    std::string cutShort;
    {
        const fs::path whole = fs::path(dir.path().toStdString()) / "whole.sqlite";
        {
            SqliteConnection c(whole.string(), {});
            c.execute("CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(100000));");
        }
        std::ifstream in(whole, std::ios::binary);
        cutShort.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        cutShort.resize(8192);
    }
    const Case cases[] = {{"empty", ""}, {"garbage", std::string(8192, '\x7f')}, {"cut-short", cutShort}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(store().parent_path());
        std::ofstream(store(), std::ios::binary | std::ios::trunc) << c.content;
        ASSERT_EQ(fs::file_size(store()), c.content.size());
        PersistenceManager manager(false, store());
        ASSERT_TRUE(manager.loadError());
        auto m = model(manager);
        EXPECT_TRUE(m->libraryFileDamaged());
        EXPECT_TRUE(m->canReset());
        EXPECT_TRUE(m->explanation().startsWith("The database file is empty or damaged")) << m->explanation().toStdString();
        EXPECT_FALSE(m->explanation().contains("quitting and reopening")) << m->explanation().toStdString();
        LibraryLoadErrorView view(*m);
        ASSERT_NE(view.resetButton(), nullptr);
        EXPECT_TRUE(view.resetButton()->isDefault());
        EXPECT_FALSE(view.quitButton()->isDefault());
        view.resize(900, 650);
        if (std::string(c.name) == "empty")
            for (Appearance look : {Appearance::light, Appearance::dark}) {
                applyAppearance(look);
                QCoreApplication::processEvents();
                test::saveScreenshot(view, QStringLiteral("library-load-error-empty-file-%1")
                                               .arg(look == Appearance::light ? "light" : "dark"));
            }
        applyAppearance(Appearance::light);
        fs::remove(store());
    }
}

// Which load errors say the file itself is damaged; the others keep the advice to reopen.
TEST_F(LibraryLoadErrorTest, OnlyAFileFoundDamagedIsToldAsDamaged) {
    struct Case {
        StoreError error;
        bool damaged;
    };
    const Case cases[] = {
        {StoreError(StoreError::Domain::store, StoreError::corruptFileCode, "damaged"), true},
        {StoreError(StoreError::Domain::sqlite, 26, "file is not a database", 26), true},
        {StoreError(StoreError::Domain::sqlite, 267, "database disk image is malformed", 11), true},
        {StoreError(StoreError::Domain::sqlite, 14, "unable to open database file", 14), false},
        {StoreError(StoreError::Domain::sqlite, 266, "disk I/O error", 10), false},
        {StoreError(StoreError::Domain::store, StoreError::newerStoreCode, "newer"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isDamagedLibraryFile(c.error), c.damaged) << c.error.what();
}

TEST_F(LibraryLoadErrorTest, ALibraryOfANewerVersionExplainsItselfAndOffersNoReset) {
    fs::create_directories(store().parent_path());
    {
        SqliteConnection newer(store().string(), {});
        newer.execute("CREATE TABLE later (x); PRAGMA user_version = 9999;");
    }
    PersistenceManager manager(false, store());
    ASSERT_TRUE(manager.loadErrorIsNewerStore());
    auto m = model(manager);
    EXPECT_EQ(m->failure(), LibraryLoadFailure::newerStore);
    EXPECT_EQ(m->explanation(), "This library was created by a newer version of Vardel. Update Vardel to open it.");
    EXPECT_FALSE(m->canReset());
    m->requestReset();
    EXPECT_TRUE(dialogs.confirmations.empty());
    LibraryLoadErrorView view(*m);
    EXPECT_EQ(view.resetButton(), nullptr);
    view.quitButton()->click();
    EXPECT_EQ(quits, 1);
    view.resize(900, 650);
    test::saveScreenshot(view, "library-load-error-newer");
}

}  // namespace
}  // namespace vardel
