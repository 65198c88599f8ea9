// Saves on a real full file system and into an immutable library file fail with their reason, roll
// back, and leave the store usable for the save that follows once space is freed or the file can be
// written again.
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/support/testing/small_file_system.h"

#include <gtest/gtest.h>

#include <string>

namespace vardel {
namespace {

std::int64_t tagCount(ObjectContext& context) {
    FetchRequest request;
    request.entityName = "TagEntity";
    return context.count(request);
}

void addTags(ObjectContext& context, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) context.insert<TagEntity>()->setName(prefix + std::to_string(i) + std::string(2000, 'x'));
}

TEST(SaveFailure, AFullFileSystemIsToldAndTheSaveAfterFreeingSpaceSucceeds) {
    test::SmallTmpfs tmpfs("2m");
    if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs of the test's own: " << tmpfs.problem();
    auto store = LibraryStore::openFile(tmpfs.root() / "Vardel.sqlite");
    auto& view = store->viewContext();
    addTags(view, "kept", 5);
    ASSERT_EQ(saveChanges(view, "Core Data"), std::nullopt);
    ASSERT_TRUE(tmpfs.fill());

    addTags(view, "lost", 400);
    const auto failure = saveChanges(view, "Core Data");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, SaveFailure::Kind::diskFull);
    EXPECT_FALSE(view.hasChanges());
    EXPECT_EQ(tagCount(view), 5);

    tmpfs.release();
    addTags(view, "again", 40);
    EXPECT_EQ(saveChanges(view, "Core Data"), std::nullopt);
    EXPECT_EQ(tagCount(*store->newBackgroundContext()), 45);
}

// The library file made immutable between two runs (chattr +i Vardel.sqlite): it opens for reading
// only, and a save fails as a read-only one.
TEST(SaveFailure, AnImmutableLibraryFileIsToldAsReadOnly) {
    test::SmallTmpfs tmpfs("8m");
    if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs of the test's own: " << tmpfs.problem();
    const auto file = tmpfs.root() / "Vardel.sqlite";
    {
        auto store = LibraryStore::openFile(file);
        addTags(store->viewContext(), "kept", 3);
        ASSERT_EQ(saveChanges(store->viewContext(), "Core Data"), std::nullopt);
    }
    if (!test::setImmutable(file, true)) GTEST_SKIP() << "chattr +i is not allowed here: " << std::strerror(errno);
    struct Mutable {
        std::filesystem::path file;
        ~Mutable() { test::setImmutable(file, false); }
    } restore{file};

    auto store = LibraryStore::openFile(file);
    auto& view = store->viewContext();
    EXPECT_EQ(tagCount(view), 3);
    addTags(view, "lost", 30);
    const auto failure = saveChanges(view, "Core Data");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, SaveFailure::Kind::readOnly) << failure->description;
    // The disk itself can be written: it is the file that cannot.
    EXPECT_EQ(failure->cause, "The library file cannot be written.");
    EXPECT_EQ(tagCount(view), 3);
}

}  // namespace
}  // namespace vardel
