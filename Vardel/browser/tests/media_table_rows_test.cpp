// The library table's rows and the decisions made on sets of them: selection resolution, the
// primary action's target and the menu's targets in display order.
#include "Vardel/browser/media_table_rows.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

using Key = LibraryRow::Key;

const QUuid A = QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-00000000000a"));
const QUuid B = QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-00000000000b"));
const QUuid C = QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-00000000000c"));

// A key carries its kind as well as its value, so a folder path spelled like an id stays apart
// from that record. Folder paths are also compared by case: "x" and "X" are two folders.
TEST(LibraryRowsTest, AFolderNamedLikeAUuidNeverEqualsTheMediaKey) {
    const std::string text = A.toString(QUuid::WithoutBraces).toStdString();
    const Key folder = Key::folder(text);
    const Key media = Key::media(A);
    EXPECT_NE(folder, media);
    EXPECT_NE(qHash(folder), qHash(media));
    LibraryRowKeys keys{folder, media};
    EXPECT_EQ(keys.size(), 2);
    // A second key built from the same text finds the stored one, so lookup goes by value.
    EXPECT_TRUE(keys.contains(Key::folder(text)));
    EXPECT_EQ(Key::media(A), Key::media(A));
    EXPECT_NE(Key::folder("x"), Key::folder("X"));
}

// next is the set of rows after a click and previous the set before it; what was newly added is
// the difference. The expected result holds a folder path or media ids, not both.
struct SelectionCase {
    const char* name;
    LibraryRowKeys next;
    LibraryRowKeys previous;
    TableSelection expected;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class ResolveSelectionTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(ResolveSelectionTest, OneFolderOrMediaNeverBoth) {
    const auto& c = GetParam();
    EXPECT_EQ(resolveTableSelection(c.next, c.previous), c.expected) << c.name;
}

// The cases follow one order of choice: newly added media win, then a newly added folder, then
// media that were already there, then the smallest folder path. With m, c and A selected after A
// alone, only m and c are new, so A does not win and c is taken as the smaller path.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveSelectionTest,
    ::testing::Values(
        SelectionCase{"nothing", {}, {Key::media(A)}, {}},
        SelectionCase{"media only", {Key::media(A), Key::media(B)}, {}, {std::nullopt, {A, B}}},
        SelectionCase{"plain click on a folder while media are selected",
                      {Key::folder("f")}, {Key::media(A), Key::media(B)}, {"f", {}}},
        SelectionCase{"ctrl+click adds media to a selected folder: the media win",
                      {Key::folder("f"), Key::media(A)}, {Key::folder("f")}, {std::nullopt, {A}}},
        SelectionCase{"ctrl+click adds a folder to selected media: the folder alone",
                      {Key::folder("f"), Key::media(A), Key::media(B)}, {Key::media(A), Key::media(B)}, {"f", {}}},
        SelectionCase{"a second folder added to a selected one keeps the new one",
                      {Key::folder("a"), Key::folder("z")}, {Key::folder("a")}, {"z", {}}},
        SelectionCase{"two folders newly added keep the smaller path",
                      {Key::folder("m"), Key::folder("c"), Key::media(A)}, {Key::media(A)}, {"c", {}}},
        SelectionCase{"nothing new among folders and media: the media",
                      {Key::folder("f"), Key::media(A)}, {Key::folder("f"), Key::media(A)}, {std::nullopt, {A}}},
        SelectionCase{"nothing new and only folders: the smallest",
                      {Key::folder("q"), Key::folder("b")}, {Key::folder("q"), Key::folder("b")}, {"b", {}}},
        SelectionCase{"select all: folders and media added together, the media win",
                      {Key::folder("f"), Key::media(A), Key::media(B)}, {}, {std::nullopt, {A, B}}}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores here, so "ctrl+click" becomes
        // "ctrl_click". Two case names that differ only in punctuation would collide. The cast is
        // needed because isalnum is undefined for negative char values.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(TableSelectionKeysTest, MediaKeysAndTheFolderRow) {
    // Unlike a resolved selection, the keys may hold media and a folder together; the function
    // joins what it is given.
    EXPECT_EQ(tableSelectionKeys({A, B}, std::string("f")), (LibraryRowKeys{Key::media(A), Key::media(B), Key::folder("f")}));
    EXPECT_EQ(tableSelectionKeys({}, std::nullopt), LibraryRowKeys{});
}

TEST(TableOpenTargetTest, OneFolderOpensItElseTheFirstSelectedMediaInDisplayOrder) {
    const std::vector<QUuid> order{A, B, C};
    EXPECT_EQ(tableOpenTarget({Key::folder("f")}, order).folderPath, std::optional<std::string>("f"));
    // B and C selected: B opens, whatever the set's order.
    for (const LibraryRowKeys& keys : {LibraryRowKeys{Key::media(C), Key::media(B)}, LibraryRowKeys{Key::media(B), Key::media(C)}}) {
        // The display order decides, not the set: B stands before C in the order, so both ways of
        // building the set give B.
        const auto t = tableOpenTarget(keys, order);
        EXPECT_EQ(t.mediaID, B);
        EXPECT_FALSE(t.folderPath);
    }
    // A folder with media opens the media, never the folder.
    const auto mixed = tableOpenTarget({Key::folder("f"), Key::media(C)}, order);
    EXPECT_EQ(mixed.mediaID, C);
    EXPECT_FALSE(mixed.folderPath);
    // Media that are not shown, and nothing at all, open nothing.
    const QUuid hidden = QUuid::createUuid();
    // An id that is missing from the display order is passed over here, whereas the menu targets
    // below keep it.
    EXPECT_FALSE(tableOpenTarget({Key::media(hidden)}, order).mediaID);
    EXPECT_FALSE(tableOpenTarget({}, order).mediaID);
    EXPECT_FALSE(tableOpenTarget({}, order).folderPath);
}

TEST(TableMenuTargetsTest, MediaInDisplayOrderThenTheUnshownAndTheSmallestFolder) {
    // This id is smaller than A, so finding it last in the result shows that unshown media are
    // appended and not sorted in by id.
    const QUuid unshown = QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-000000000001"));
    // C and A are selected and come back as A, C by the display order; B is shown but not selected
    // and stays out. Of the folders z and b the smaller path is kept, and it is returned beside
    // the media, which the open target does not do.
    const auto t = tableMenuTargets({Key::media(C), Key::media(unshown), Key::media(A), Key::folder("z"), Key::folder("b")},
                                    {A, B, C});
    EXPECT_EQ(t.mediaIDs, (std::vector<QUuid>{A, C, unshown}));
    EXPECT_EQ(t.folderPath, std::optional<std::string>("b"));
    const auto folderOnly = tableMenuTargets({Key::folder("f")}, {A});
    EXPECT_TRUE(folderOnly.mediaIDs.empty());
    EXPECT_EQ(folderOnly.folderPath, std::optional<std::string>("f"));
}

}  // namespace
}  // namespace vardel
