// The picker's tests: the application's registrations over a temporary folder (real settings, real
// in-memory library, real project service), probes whose answers the test controls, and helpers
// that make projects with media and bookmarks of folders on volumes that are not there.
#pragma once

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/project_bookmark.h"
#include "Vardel/picker/folder_probe.h"
#include "Vardel/picker/recent_projects_view_model.h"
#include "Vardel/shell/tests/shell_fixture.h"

#include <QDateTime>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace vardel::test {

// Probe work for tests: answers with the outcome set for a project (the system's probe of its
// folder when none is set), or holds a project's probe until released.
class ScriptedProbes {
public:
    FolderProber::Work work() {
        return [this](const QUuid& id, const QByteArray& bookmark) {
            std::unique_lock lock(mutex_);
            ++calls_[id];
            // The answer is the one set when the probe started.
            auto it = outcomes_.find(id);
            std::optional<FolderProbe> scripted;
            if (it != outcomes_.end()) scripted = it->second;
            changed_.wait(lock, [&] { return !held_.count(id) || released_.count(id); });
            released_.erase(id);
            lock.unlock();
            if (!scripted) return FolderProber::systemProbe(BookmarkResolver::system(), id, bookmark);
            scripted->id = id;
            return *scripted;
        };
    }
    void set(const QUuid& id, FolderProbe probe) {
        std::lock_guard lock(mutex_);
        outcomes_[id] = std::move(probe);
    }
    void hold(const QUuid& id) {
        std::lock_guard lock(mutex_);
        released_.erase(id);
        held_.insert(id);
    }
    void release(const QUuid& id) {
        {
            std::lock_guard lock(mutex_);
            released_.insert(id);
            held_.erase(id);
        }
        changed_.notify_all();
    }
    int calls(const QUuid& id) {
        std::lock_guard lock(mutex_);
        return calls_[id];
    }
    void releaseAll() {
        {
            std::lock_guard lock(mutex_);
            for (const auto& id : held_) released_.insert(id);
            held_.clear();
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<QUuid, FolderProbe> outcomes_;
    std::set<QUuid> held_;
    std::set<QUuid> released_;
    std::map<QUuid, int> calls_;
};

inline FolderProbe notMounted(const QString& volume) {
    FolderProbe p;
    p.resolution = BookmarkResolution::volumeNotMounted();
    p.volumeName = volume;
    return p;
}

inline FolderProbe broken() {
    FolderProbe p;
    p.resolution = BookmarkResolution::bookmarkInvalid();
    return p;
}

// A bookmark of a folder on a volume mounted at a place where nothing is mounted.
inline QByteArray bookmarkOnMissingVolume(const std::string& volume, const std::string& folder) {
    ProjectBookmark b;
    b.path = "/media/vardel-test-" + volume + "/" + folder;
    b.mountPoint = "/media/vardel-test-" + volume;
    b.device = 0xdead;
    b.inode = 42;
    b.fileSystemUuid = "0000-VARDEL-" + volume;
    return b.encode();
}

class PickerFixture : public ShellFixture {
public:
    PickerFixture() : prober(probes.work(), ProjectBookmarkAccess::shared()) {}
    ~PickerFixture() override {
        probes.releaseAll();
        // The probe threads use the script: they end before it goes.
        EXPECT_TRUE(pumpUntil([] { return FolderProber::livingThreads() == 0; }, 10000));
    }

    BookmarkLookupQueue& opening() { return container->resolve<BookmarkLookupQueue>(services::openingBookmarkLookups); }

    RecentProjectsViewModel::Services recentServices() {
        return {state(), projects(), nullptr, settings(), prober, opening(), nullptr};
    }

    std::shared_ptr<ProjectEntity> project(const QUuid& id) { return fetchProject(projects(), id); }

    // Adds count media records to the project, the i-th with file date base + i minutes.
    void addMedia(const QUuid& projectID, int count) {
        auto& context = projects().context();
        auto p = project(projectID);
        const QDateTime base(QDate(2025, 3, 1), QTime(12, 0));
        for (int i = 0; i < count; ++i) {
            auto media = context.insert<MediaEntity>();
            media->setRelativePath("image-" + std::to_string(i) + ".png");
            media->setFileDate(base.addSecs(60 * i));
            media->setCreatedAt(base);
            media->setProject(p);
        }
        context.save();
    }

    ScriptedProbes probes;
    FolderProber prober;
};

}  // namespace vardel::test
