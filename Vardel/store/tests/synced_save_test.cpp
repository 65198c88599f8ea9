// The user's edits on a disk that fails: a save that returned is on the disk (a disk forced
// read-only or a power cut right after it keeps it), and a save that fails names its cause.
//
// The disk is a SQLite VFS over the default one that counts the syncs of each file, keeps what
// each file held at its last sync (what a disk that stops keeps of it), and fails every write
// and sync on demand with the error of a read-only or a full disk. The kernel's own fault
// injection (a read-only remount, a device-mapper error target) needs privileges a test lacks.
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/tag_entity.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vardel {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> fileContent(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool endsWith(const std::string& text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class FailingDisk {
public:
    FailingDisk() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "vardel-failing-disk";
        vfs_.pNext = nullptr;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &FailingDisk::open;
        vfs_.xDelete = &FailingDisk::remove;
        vfs_.xGetLastError = &FailingDisk::lastError;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FailingDisk() { sqlite3_vfs_unregister(&vfs_); }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    // From now on every write, truncation and sync fails with the error of the system call.
    void failWith(int error) {
        std::lock_guard lock(mutex_);
        failure_ = error;
    }
    void heal() { failWith(0); }

    // The syncs of the store's files whose names end so ("-wal").
    int syncs(std::string_view suffix) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [path, count] : syncs_)
            if (endsWith(path, suffix)) n += count;
        return n;
    }

    // What a disk that stopped leaves once the program is gone: every file as at its last sync
    // (as when it was first opened if it never was), and no shared-memory index. Run it after
    // the store closed.
    void loseWritesNotSynced() {
        std::lock_guard lock(mutex_);
        for (const auto& [path, content] : durable_) {
            if (!content) {
                fs::remove(path);
                continue;
            }
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(content->data(), static_cast<std::streamsize>(content->size()));
        }
        for (const auto& [path, content] : durable_)
            if (endsWith(path, "-wal")) fs::remove(path.substr(0, path.size() - 4) + "-shm");
    }

private:
    struct File {
        sqlite3_file base;
        FailingDisk* disk;
        std::string* path;
        int lastErrno;  // of the last failed call, as the default VFS keeps it
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static_assert(sizeof(File) % 8 == 0);

    static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static FailingDisk& diskOf(sqlite3_vfs* vfs) { return *static_cast<FailingDisk*>(vfs->pAppData); }

    int failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        FailingDisk& disk = diskOf(vfs);
        File* f = of(file);
        f->base.pMethods = nullptr;
        f->disk = &disk;
        f->path = nullptr;
        f->lastErrno = 0;
        if (name) {
            std::lock_guard lock(disk.mutex_);
            disk.durable_.try_emplace(name, fileContent(name));
        }
        const int rc = disk.real_->xOpen(disk.real_, name, f->real(), flags, outFlags);
        if (rc != SQLITE_OK) return rc;
        f->path = new std::string(name ? name : "");
        disk.installMethods(*f->real()->pMethods);
        f->base.pMethods = &disk.methods_;
        return SQLITE_OK;
    }

    static int remove(sqlite3_vfs* vfs, const char* name, int syncDir) {
        FailingDisk& disk = diskOf(vfs);
        if (const int error = disk.failure()) {
            disk.lastError_ = error;
            return SQLITE_IOERR_DELETE;
        }
        const int rc = disk.real_->xDelete(disk.real_, name, syncDir);
        if (rc == SQLITE_OK && syncDir) {
            std::lock_guard lock(disk.mutex_);
            disk.durable_[name] = std::nullopt;
        }
        return rc;
    }

    static int lastError(sqlite3_vfs* vfs, int size, char* text) {
        FailingDisk& disk = diskOf(vfs);
        if (disk.failure()) return disk.lastError_;
        return disk.real_->xGetLastError(disk.real_, size, text);
    }

    // One table for every file: each call goes on to the file's own methods.
    void installMethods(const sqlite3_io_methods& real) {
        std::lock_guard lock(mutex_);
        if (methodsInstalled_) return;
        methodsInstalled_ = true;
        methods_ = real;
        methods_.xClose = [](sqlite3_file* file) {
            File* f = of(file);
            const sqlite3_io_methods* real = f->real()->pMethods;
            const int rc = real ? real->xClose(f->real()) : SQLITE_OK;
            delete f->path;
            f->path = nullptr;
            return rc;
        };
        methods_.xRead = [](sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
            File* f = of(file);
            return f->real()->pMethods->xRead(f->real(), data, amount, offset);
        };
        methods_.xWrite = [](sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
            File* f = of(file);
            if (const int error = f->disk->failure()) {
                f->disk->lastError_ = f->lastErrno = error;
                return error == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
            }
            return f->real()->pMethods->xWrite(f->real(), data, amount, offset);
        };
        methods_.xTruncate = [](sqlite3_file* file, sqlite3_int64 size) {
            File* f = of(file);
            if (const int error = f->disk->failure()) {
                f->disk->lastError_ = f->lastErrno = error;
                return SQLITE_IOERR_TRUNCATE;
            }
            return f->real()->pMethods->xTruncate(f->real(), size);
        };
        methods_.xSync = [](sqlite3_file* file, int flags) {
            File* f = of(file);
            FailingDisk& disk = *f->disk;
            if (const int error = disk.failure()) {
                disk.lastError_ = f->lastErrno = error;
                return SQLITE_IOERR_FSYNC;
            }
            const int rc = f->real()->pMethods->xSync(f->real(), flags);
            if (rc != SQLITE_OK) return rc;
            sqlite3_int64 size = 0;
            std::string content;
            if (f->real()->pMethods->xFileSize(f->real(), &size) == SQLITE_OK) {
                content.resize(static_cast<std::size_t>(size));
                if (size > 0 && f->real()->pMethods->xRead(f->real(), content.data(), static_cast<int>(size), 0) != SQLITE_OK)
                    return SQLITE_IOERR_READ;
            }
            std::lock_guard lock(disk.mutex_);
            ++disk.syncs_[*f->path];
            disk.durable_[*f->path] = std::move(content);
            return SQLITE_OK;
        };
        methods_.xFileSize = [](sqlite3_file* file, sqlite3_int64* size) {
            File* f = of(file);
            return f->real()->pMethods->xFileSize(f->real(), size);
        };
        methods_.xLock = [](sqlite3_file* file, int level) {
            File* f = of(file);
            return f->real()->pMethods->xLock(f->real(), level);
        };
        methods_.xUnlock = [](sqlite3_file* file, int level) {
            File* f = of(file);
            return f->real()->pMethods->xUnlock(f->real(), level);
        };
        methods_.xCheckReservedLock = [](sqlite3_file* file, int* out) {
            File* f = of(file);
            return f->real()->pMethods->xCheckReservedLock(f->real(), out);
        };
        methods_.xFileControl = [](sqlite3_file* file, int op, void* arg) {
            File* f = of(file);
            if (op == SQLITE_FCNTL_LAST_ERRNO && f->lastErrno) {
                *static_cast<int*>(arg) = f->lastErrno;
                return SQLITE_OK;
            }
            return f->real()->pMethods->xFileControl(f->real(), op, arg);
        };
        methods_.xSectorSize = [](sqlite3_file* file) {
            File* f = of(file);
            return f->real()->pMethods->xSectorSize(f->real());
        };
        methods_.xDeviceCharacteristics = [](sqlite3_file* file) {
            File* f = of(file);
            return f->real()->pMethods->xDeviceCharacteristics(f->real());
        };
        methods_.xShmMap = [](sqlite3_file* file, int region, int size, int extend, void volatile** out) {
            File* f = of(file);
            return f->real()->pMethods->xShmMap(f->real(), region, size, extend, out);
        };
        methods_.xShmLock = [](sqlite3_file* file, int offset, int n, int flags) {
            File* f = of(file);
            return f->real()->pMethods->xShmLock(f->real(), offset, n, flags);
        };
        methods_.xShmBarrier = [](sqlite3_file* file) {
            File* f = of(file);
            f->real()->pMethods->xShmBarrier(f->real());
        };
        methods_.xShmUnmap = [](sqlite3_file* file, int deleteFlag) {
            File* f = of(file);
            return f->real()->pMethods->xShmUnmap(f->real(), deleteFlag);
        };
        // Reads through a mapping would pass by the writes that fail: the store reads through xRead.
        methods_.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** out) {
            *out = nullptr;
            return SQLITE_OK;
        };
        methods_.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    bool methodsInstalled_ = false;
    mutable std::mutex mutex_;
    int failure_ = 0;
    std::atomic<int> lastError_{0};
    std::map<std::string, int> syncs_;
    std::map<std::string, std::optional<std::string>> durable_;
};

class SyncedSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // A library with one picture, saved and closed: all of it in the main file.
        auto store = LibraryStore::openFile(path());
        auto& view = store->viewContext();
        auto media = view.insert<MediaEntity>();
        MediaMetadata m;
        m.relativePath = "a.png";
        m.mediaType = "image";
        media->apply(m);
        view.save();
        mediaId = media->id();
        close(store);
    }

    fs::path path() const { return fs::path(dir.path().toStdString()) / "Vardel.sqlite"; }

    static void close(std::shared_ptr<LibraryStore>& store) {
        store->close();
        QCoreApplication::processEvents();
        store.reset();
    }

    std::shared_ptr<MediaEntity> picture(ObjectContext& context) {
        return std::static_pointer_cast<MediaEntity>(context.objectWithId(MediaEntity::entityName, mediaId));
    }

    int storedRating() {
        auto store = LibraryStore::openFile(path());
        auto context = store->newBackgroundContext();
        const int rating = picture(*context)->rating();
        context.reset();
        close(store);
        return rating;
    }

    QTemporaryDir dir;
    QUuid mediaId;
};

// The disk fails right after a rating was saved (forced read-only after an error): what it had
// not synced is gone, and the rating is not.
TEST_F(SyncedSaveTest, ARatingSavedOnTheViewContextOutlivesADiskThatFailsRightAfter) {
    {
        FailingDisk disk;
        auto store = LibraryStore::openFile(path());
        auto& view = store->viewContext();
        picture(view)->setRating(4);
        ASSERT_EQ(saveChanges(view, "Core Data"), std::nullopt);
        disk.failWith(EROFS);
        close(store);
        disk.loseWritesNotSynced();
    }
    EXPECT_EQ(storedRating(), 4);
}

// Which saves sync the log at their commit: the user's edits (the view context, a batch edit's
// background context) do; a background context's bulk writes leave it to the checkpoint.
TEST_F(SyncedSaveTest, TheUsersEditsSyncTheLogAtTheirCommitAndBulkWritesDoNot) {
    FailingDisk disk;
    auto store = LibraryStore::openFile(path());
    auto& view = store->viewContext();
    EXPECT_TRUE(view.savesSynced());

    struct Case {
        const char* what;
        std::function<void(ObjectContext&)> edit;
    };
    const Case cases[] = {
        {"rating", [this](ObjectContext& c) { picture(c)->setRating(3); }},
        {"colour label", [this](ObjectContext& c) { picture(c)->setColorLabel(std::string("red")); }},
        {"tag", [](ObjectContext& c) { c.insert<TagEntity>()->setName("Portraits"); }},
    };
    for (const Case& c : cases) {
        const int before = disk.syncs("-wal");
        c.edit(view);
        ASSERT_EQ(saveChanges(view, "Core Data"), std::nullopt) << c.what;
        EXPECT_GT(disk.syncs("-wal"), before) << c.what;
    }

    auto batch = store->newBackgroundContext();
    EXPECT_FALSE(batch->savesSynced());
    int before = disk.syncs("-wal");
    for (int i = 0; i < 50; ++i) {
        auto media = batch->insert<MediaEntity>();
        MediaMetadata m;
        m.relativePath = "scanned/" + std::to_string(i) + ".png";
        m.mediaType = "image";
        media->apply(m);
    }
    batch->save();
    EXPECT_EQ(disk.syncs("-wal"), before) << "a bulk write synced the log";

    batch->setSavesSynced(true);
    before = disk.syncs("-wal");
    picture(*batch)->setRating(1);
    batch->save();
    EXPECT_GT(disk.syncs("-wal"), before);
    batch.reset();
    close(store);
}

// A save the disk refuses names the cause it has, rolls back, and the save after the disk
// recovered succeeds.
TEST_F(SyncedSaveTest, ASaveTheDiskRefusesNamesItsCause) {
    struct Case {
        int error;
        SaveFailure::Kind kind;
        std::string cause;
    };
    const Case cases[] = {
        {EROFS, SaveFailure::Kind::readOnly, "The disk that holds the library is read-only."},
        {ENOSPC, SaveFailure::Kind::diskFull, "The disk that holds the library is full."},
        {EIO, SaveFailure::Kind::other, ""},
    };
    FailingDisk disk;
    auto store = LibraryStore::openFile(path());
    auto& view = store->viewContext();
    int rating = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        picture(view)->setRating(static_cast<std::int16_t>(rating + 1));
        disk.failWith(c.error);
        const auto failure = saveChanges(view, "Core Data");
        disk.heal();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, c.kind) << failure->description;
        EXPECT_EQ(failure->cause, c.cause);
        EXPECT_EQ(picture(view)->rating(), rating);
        picture(view)->setRating(static_cast<std::int16_t>(++rating));
        EXPECT_EQ(saveChanges(view, "Core Data"), std::nullopt);
    }
    close(store);
    EXPECT_EQ(storedRating(), rating);
}

}  // namespace
}  // namespace vardel
