/*
 * Gives each test a temporary directory with a project folder, a store file, one project record
 * that points at the folder, and a scan service built over them. A test writes files under root,
 * runs scan or scanOk, and reads the stored records back through a context of its own. Apply
 * hooks, backgroundPasses and the memory settings are read when makeService runs, so a test that
 * changes them must call it again before scanning.
 */
#pragma once

// A real store file, a real project folder with a bookmark, and a scan service whose readers count
// how often they open a file.

#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include "Vardel/scanning/tests/media_files.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace vardel::testing {

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = std::filesystem::path(dir.path().toStdString()) / "Project";
        std::filesystem::create_directories(root);
        StoreOptions storeOptions;
        storeOptions.busyTimeoutMilliseconds = 100;
        store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite", storeOptions);
        std::error_code ec;
        const auto bookmark = BookmarkResolver::system().makeBookmark(root, ec);
        ASSERT_TRUE(bookmark) << ec.message();
        auto context = store->newBackgroundContext();
        auto project = context->insert<ProjectEntity>();
        project->setName("Renders");
        project->setFolderPath(root.string());
        project->setFolderBookmark(bookmark->toStdString());
        context->save();
        projectId = project->id();
        makeService();
    }
    void TearDown() override {
        // The service goes first because its callbacks hold this and it points at limiter. Events
        // already queued to this thread are then delivered while the fixture still holds the
        // store.
        service.reset();
        QCoreApplication::processEvents();
        store.reset();
    }

    void makeService() {
        FolderScanService::Options options;
        auto standard = MediaReaders::standard();
        options.readers.image = [this, standard](const std::filesystem::path& p) {
            ++readerCalls;
            if (beforeRead) beforeRead(p);
            return standard.image(p);
        };
        options.readers.video = [this, standard](const std::filesystem::path& p) {
            ++readerCalls;
            if (beforeRead) beforeRead(p);
            return standard.video(p);
        };
        options.limiter = &limiter;
        options.applyHooks = hooks;
        options.backgroundPasses = backgroundPasses;
        // Without a releaseFreeMemory function both options keep the service's defaults, so
        // setting releaseMemoryAfterHashes alone has no effect.
        if (releaseFreeMemory) {
            options.releaseFreeMemory = releaseFreeMemory;
            options.releaseMemoryAfterHashes = releaseMemoryAfterHashes;
        }
        // atStage is looked up each time a stage is reached, so a test may set or clear it after
        // SetUp has built the service.
        options.stageHook = [this](ScanStage stage) {
            if (atStage) atStage(stage);
        };
        service = std::make_unique<FolderScanService>(store, std::move(options));
    }

    ScanOutcome scan(const ScanScope& scope = ScanScope::full(), std::shared_ptr<ScanControl> control = nullptr) {
        if (!control) control = std::make_shared<ScanControl>();
        // Resetting here makes readerCalls count from the start of the latest scan; result() then
        // blocks until that scan has an outcome.
        readerCalls = 0;
        return service->scan(projectId, scope, control).future.result();
    }

    // A failed scan is recorded without ending the test, and the caller goes on with an empty
    // result. ASSERT macros cannot be used here because the method returns a value.
    ScanResult scanOk(const ScanScope& scope = ScanScope::full(), std::shared_ptr<ScanControl> control = nullptr) {
        ScanOutcome outcome = scan(scope, std::move(control));
        if (auto* failure = std::get_if<ScanFailure>(&outcome)) {
            ADD_FAILURE() << "scan failed: " << toString(*failure);
            return {};
        }
        return std::get<ScanResult>(outcome);
    }

    // No sort order is requested, so callers should compare by path or id, not by position.
    std::vector<std::shared_ptr<MediaEntity>> records(ObjectContext& context) {
        FetchRequest request;
        request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(projectId));
        return context.fetch<MediaEntity>(request);
    }
    std::map<std::string, std::shared_ptr<MediaEntity>> recordsByPath(ObjectContext& context) {
        std::map<std::string, std::shared_ptr<MediaEntity>> out;
        // If two records share a path the one fetched later wins, so this map can be smaller than
        // recordCount.
        for (auto& r : records(context)) out[r->relativePath()] = r;
        return out;
    }
    std::size_t recordCount() {
        auto context = store->newBackgroundContext();
        return records(*context).size();
    }

    QTemporaryDir dir;
    std::filesystem::path root;
    std::shared_ptr<LibraryStore> store;
    QUuid projectId;
    MediaWorkLimiter limiter{4};
    ApplyHooks hooks = ApplyHooks::standard();
    // Scans queue paths for the hash and re-read passes; tests of the scan itself keep them queued.
    bool backgroundPasses = false;
    // Stands in for the allocator's trim after a content-hash pass of releaseMemoryAfterHashes.
    std::function<void()> releaseFreeMemory;
    int releaseMemoryAfterHashes = 1000;
    // The members declared below are destroyed before this one although its callbacks use them, so
    // an overriding TearDown must still call ScanTest::TearDown, which resets the service.
    std::unique_ptr<FolderScanService> service;
    std::atomic<int> readerCalls{0};
    std::function<void(const std::filesystem::path&)> beforeRead;
    ScanStageHook atStage;
};

}  // namespace vardel::testing
