/*
 * Gives the browsing tests a library store in a temporary directory, helpers that insert records,
 * and helpers that turn the Qt event loop. A fixture derived from BrowsingStoreTest calls its
 * SetUp() first, then creates records through view() and saves them itself, since none of the
 * helpers saves. The event helpers must run on the thread that owns the event loop, because
 * results and store notifications arrive as queued events.
 */
#pragma once

#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace vardel::testing {

// Runs the event loop until the condition holds; false when it still does not after a generous
// deadline (never a timing assertion, only a guard against hanging).
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 20000) {
    QDeadlineTimer deadline(milliseconds);
    // The condition is tested before the deadline, so one that already holds returns true without
    // running any event.
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        // Handles events for at most 5 ms at a time, so the condition is looked at again soon even
        // under a steady stream of them.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Lets queued store notifications reach their listeners.
inline void drainEvents() {
    // Several rounds, because handling one event may queue another.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Fills the values a media record needs to be saved.
inline void fillMedia(MediaEntity& media, const std::string& path) {
    MediaMetadata m;
    m.relativePath = path;
    m.mediaType = "image";
    // A fixed time in UTC, so that results depend neither on the day nor on the local time zone.
    m.fileDate = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
    media.apply(m);
    // Comes after apply(), since the text is built from the values just set.
    media.updateSearchableText();
}

// Each test gets a store file of its own, so no records carry over from one test to the next.
class BrowsingStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite");
    }
    void TearDown() override {
        // Notifications still queued are delivered while the store exists. Only then is the
        // fixture's share of it released.
        drainEvents();
        store.reset();
    }

    // Valid only between SetUp() and TearDown(), as the store pointer is null outside them.
    ObjectContext& view() { return store->viewContext(); }

    std::shared_ptr<ProjectEntity> newProject(ObjectContext& context, const std::string& name) {
        auto project = context.insert<ProjectEntity>();
        project->setName(name);
        project->setFolderPath("/tmp/" + name);
        return project;
    }

    // The date is an offset in seconds from a fixed base, so a larger number means a newer medium
    // and media made without one share the same date. An empty prompt leaves the field unset.
    std::shared_ptr<MediaEntity> newMedia(ObjectContext& context, const std::shared_ptr<ProjectEntity>& project,
                                          const std::string& path, std::int64_t fileDateSeconds = 0,
                                          const std::string& prompt = {}) {
        auto media = context.insert<MediaEntity>();
        MediaMetadata m;
        m.relativePath = path;
        m.mediaType = "image";
        m.fileDate = QDateTime::fromSecsSinceEpoch(1700000000 + fileDateSeconds, QTimeZone::utc());
        if (!prompt.empty()) m.prompt = prompt;
        media->apply(m);
        media->setProject(project);
        media->updateSearchableText();
        return media;
    }

    std::shared_ptr<CollectionEntity> newCollection(ObjectContext& context,
                                                    const std::shared_ptr<ProjectEntity>& project,
                                                    const std::string& name) {
        auto collection = context.insert<CollectionEntity>();
        collection->setName(name);
        collection->setRelatedObject("project", project);
        return collection;
    }

    // Declared before the store and so destroyed after it: the directory must outlast the open
    // database file.
    QTemporaryDir dir;
    std::shared_ptr<LibraryStore> store;
};

}  // namespace vardel::testing
