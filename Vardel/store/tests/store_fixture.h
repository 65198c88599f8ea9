/*
 * Gives each store test a newly opened library store, on file or in memory by the bool parameter,
 * and a helper that inserts media records. Pass storeKind when instantiating a suite, so that the
 * test name tells which store it ran on.
 */
#pragma once

#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vardel::testing {

// A store on a real SQLite file in a temporary folder, or the shared in-memory store.
class StoreTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store = GetParam() ? LibraryStore::openInMemory() : LibraryStore::openFile(storePath());
    }
    void TearDown() override {
        // Queued events may still refer to the store, so they are delivered before it is released.
        QCoreApplication::processEvents();
        store.reset();
    }

    std::filesystem::path storePath() const { return std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite"; }

    // The record is left unsaved in the given context; without a project it belongs to none.
    std::shared_ptr<MediaEntity> newMedia(ObjectContext& context, const std::string& path,
                                          const std::shared_ptr<ProjectEntity>& project = nullptr) {
        auto media = context.insert<MediaEntity>();
        MediaMetadata m;
        m.relativePath = path;
        m.mediaType = "image";
        media->apply(m);
        if (project) media->setProject(project);
        return media;
    }

    QTemporaryDir dir;
    std::shared_ptr<LibraryStore> store;
};

inline std::string storeKind(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Memory" : "File"; }

}  // namespace vardel::testing
