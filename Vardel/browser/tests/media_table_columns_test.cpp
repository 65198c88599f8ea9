// The library table's columns: header clicks as window sorts, the stored layout under
// "list.columns" (round trip, damaged data, Name never hidden), the cell texts and the key table.
#include "Vardel/browser/media_table_cells.h"
#include "Vardel/browser/media_table_columns.h"
#include "Vardel/browser/media_table_keys.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/support/byte_count_text.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vardel {
namespace {
namespace media_table_columns_test {

// Goes from column to sort field and back for each entry of the table, so a new column is covered
// by the loop. The fixed count of six still has to be changed with it.
TEST(MediaTableColumnsTest, EverySortFieldWithAColumnMapsBackAndTheRestHaveNone) {
    for (const auto& info : mediaTableColumns()) EXPECT_EQ(columnForSortField(info.sortField), info.column);
    for (MediaSortField f : {MediaSortField::dateAdded, MediaSortField::model, MediaSortField::platform})
        EXPECT_FALSE(columnForSortField(f)) << static_cast<int>(f);
    EXPECT_EQ(mediaTableColumns().size(), 6u);
    EXPECT_EQ(columnForIdentifier(QStringLiteral("dateModified")), MediaTableColumn::dateModified);
}

// The result depends only on the clicked column and the present field and direction. A different
// field starts ascending whatever the old direction was; the same field turns the direction round.
TEST(MediaTableColumnsTest, AHeaderClickSortsAscendingByItsFieldThenFlips) {
    // Rating clicked while the window sorts by date: rating ascending; again: descending.
    TableSortChoice c = headerClickSort(MediaTableColumn::rating, MediaSortField::dateModified, false);
    EXPECT_EQ(c, (TableSortChoice{MediaSortField::rating, true}));
    // Feeds the first result back in as the window's present sort, as a second click on the same
    // header would.
    c = headerClickSort(MediaTableColumn::rating, c.field, c.ascending);
    EXPECT_EQ(c, (TableSortChoice{MediaSortField::rating, false}));
    // From date added (no column), Date Modified switches to date modified.
    EXPECT_EQ(headerClickSort(MediaTableColumn::dateModified, MediaSortField::dateAdded, false),
              (TableSortChoice{MediaSortField::dateModified, true}));
    EXPECT_EQ(headerClickSort(MediaTableColumn::label, MediaSortField::name, true).field, MediaSortField::colorLabel);
}

// The folder is declared before the settings because the settings path is built from it, and it is
// removed only after the settings object is gone. Each test gets a new folder, so no stored layout
// carries over.
class ColumnLayoutStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    AppSettings settings{std::filesystem::path(dir.path().toStdString()) / "settings.json"};
};

TEST_F(ColumnLayoutStoreTest, AStoredLayoutReadsBackInANewSettingsObject) {
    // Nothing has been stored yet, and a missing value reads as the defaults.
    EXPECT_EQ(storedColumnLayout(settings), MediaTableColumnLayout::defaults());
    MediaTableColumnLayout layout = MediaTableColumnLayout::defaults();
    layout.setHidden(MediaTableColumn::dimensions, true);
    // By default rating stands at index 4, so after the swap it is expected at index 2 when the
    // layout is read back.
    std::swap(layout.order[2], layout.order[4]);
    layout.widths[MediaTableColumn::name] = 410;
    storeColumnLayout(settings, layout);
    // Writes the settings to their file. The second object is opened on the same path while the
    // first still exists, so the layout it reads has to come from the file and not from the first
    // object's memory.
    ASSERT_TRUE(settings.sync());
    AppSettings again(settings.path());
    const MediaTableColumnLayout back = storedColumnLayout(again);
    EXPECT_EQ(back, layout);
    EXPECT_TRUE(back.isHidden(MediaTableColumn::dimensions));
    EXPECT_EQ(back.order[2], MediaTableColumn::rating);
    EXPECT_EQ(back.width(MediaTableColumn::name), 410);
    // Size was given no width of its own, so it falls back to the column's default of 80.
    EXPECT_EQ(back.width(MediaTableColumn::size), 80);
}

TEST_F(ColumnLayoutStoreTest, DamagedOrForeignDataGivesTheDefaultsAndStaysStored) {
    // The cases run from bytes that are not JSON, through JSON of the wrong shape or with keys
    // missing, to wrong types, a column named twice and widths that are negative or not numbers.
    // One bad part rejects the whole layout; the good parts are not kept. The first case gives its
    // length because it holds control bytes: eight characters and two bytes make 10.
    const QByteArray cases[] = {
        QByteArray("garbage \x01\x02", 10),
        QByteArray("[]"),
        QByteArray("{}"),
        QByteArray(R"({"order":"name","hidden":[],"widths":{}})"),
        QByteArray(R"({"order":[1,2],"hidden":[],"widths":{}})"),
        QByteArray(R"({"order":["name","name"],"hidden":[],"widths":{}})"),
        QByteArray(R"({"order":["name"],"hidden":[],"widths":{"name":-4}})"),
        QByteArray(R"({"order":["name"],"hidden":[],"widths":{"name":"wide"}})"),
    };
    for (const QByteArray& data : cases) {
        settings.setValue(QString::fromLatin1(listColumnsKey), data);
        EXPECT_EQ(storedColumnLayout(settings), MediaTableColumnLayout::defaults()) << data.toStdString();
        // Reading must not repair or remove what is stored: the same bytes are still there after
        // the defaults were returned.
        EXPECT_EQ(settings.dataValue(QString::fromLatin1(listColumnsKey)), data);
    }
    // Not data at all.
    settings.setValue(QString::fromLatin1(listColumnsKey), QStringLiteral("name,size"));
    EXPECT_EQ(storedColumnLayout(settings), MediaTableColumnLayout::defaults());
}

TEST_F(ColumnLayoutStoreTest, NameIsNeverHiddenAndUnknownOrMissingColumnsAreMended) {
    MediaTableColumnLayout layout = MediaTableColumnLayout::defaults();
    // The request is ignored without an error, so a caller that needs to know has to ask isHidden
    // afterwards.
    layout.setHidden(MediaTableColumn::name, true);
    EXPECT_FALSE(layout.isHidden(MediaTableColumn::name));
    // These faults are mended, not rejected. The unknown "prompt" is dropped from all three parts,
    // size and name keep their stored order, and the four columns left out follow them. Name is
    // taken off the hidden list while rating stays on it. A width of 10 is raised to 60, whereas
    // the -4 in the test above cost the whole layout.
    const auto read = MediaTableColumnLayout::fromJson(
        R"({"order":["size","prompt","name"],"hidden":["name","rating","prompt"],"widths":{"size":10,"prompt":50}})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->isHidden(MediaTableColumn::name));
    EXPECT_TRUE(read->isHidden(MediaTableColumn::rating));
    EXPECT_EQ(read->order, (std::vector<MediaTableColumn>{MediaTableColumn::size, MediaTableColumn::name,
                                                          MediaTableColumn::dimensions, MediaTableColumn::dateModified,
                                                          MediaTableColumn::rating, MediaTableColumn::label}));
    EXPECT_EQ(read->width(MediaTableColumn::size), 60);  // held to the minimum
}

TEST(MediaTableCellsTest, Texts) {
    // Both sides have to be positive; one bad side, as in -3 by 20, is enough for the dash.
    EXPECT_EQ(dimensionsText(1024, 768), QStringLiteral("1024 \u00d7 768"));
    EXPECT_EQ(dimensionsText(0, 0), QStringLiteral("\u2014"));
    EXPECT_EQ(dimensionsText(-3, 20), QStringLiteral("\u2014"));

    // Units step by 1000 and the number is rounded: 1499 bytes give 1 KB and 1500 give 2 KB.
    // Rounding can also move a size up a unit, since 999999 bytes would round to 1000 KB and so
    // read 1 MB. MB shows up to one decimal and GB up to two, without trailing zeros. Negative
    // sizes read as zero.
    const std::pair<std::int64_t, const char*> sizes[] = {
        {0, "Zero KB"},          {1, "1 byte"},         {999, "999 bytes"},        {1000, "1 KB"},
        {1499, "1 KB"},          {1500, "2 KB"},        {999499, "999 KB"},        {999999, "1 MB"},
        {1250000, "1.3 MB"},     {1000000, "1 MB"},     {1234567890, "1.23 GB"},   {5000000000000, "5 TB"},
        {-20, "Zero KB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(fileSizeText(bytes), text) << bytes;

    EXPECT_EQ(ratingStars(3), QStringLiteral("\u2605\u2605\u2605"));
    // Ratings are held to 0 to 5 before the stars are made, so 9 gives five stars and -1 gives
    // none. The spoken text is held to 5 in the same way, and is empty for 0.
    EXPECT_EQ(ratingStars(9), QString(5, QChar(0x2605)));
    EXPECT_EQ(ratingStars(-1), QString());
    EXPECT_EQ(ratingCellAccessibilityText(3), QStringLiteral("Rated 3 of 5"));
    EXPECT_EQ(ratingCellAccessibilityText(7), QStringLiteral("Rated 5 of 5"));
    EXPECT_EQ(ratingCellAccessibilityText(0), QString());

    // The moment is fixed in UTC, and the locale and zone are passed in below, so the expected
    // texts do not depend on the machine running the test.
    const QDateTime when(QDate(2026, 3, 4), QTime(15, 7), QTimeZone::utc());
    EXPECT_EQ(dateModifiedText(when, QLocale(QLocale::German, QLocale::Germany), QTimeZone::utc()),
              QStringLiteral("04.03.2026 15:07"));
    EXPECT_EQ(dateModifiedText(when, QLocale(QLocale::English, QLocale::UnitedKingdom), QTimeZone::utc()),
              QStringLiteral("04/03/2026 15:07"));
    // The zone is an offset of 3600 seconds, one hour ahead of UTC, so 15:07 is shown as 16:07.
    EXPECT_EQ(dateModifiedText(when, QLocale(QLocale::German, QLocale::Germany), QTimeZone(3600)),
              QStringLiteral("04.03.2026 16:07"));
    // Egyptian Arabic keeps its order and words, with the Latin digits of the other columns.
    const QString arabic = dateModifiedText(when, QLocale(QLocale::Arabic, QLocale::Egypt), QTimeZone::utc());
    EXPECT_TRUE(arabic.contains(QStringLiteral("2026"))) << arabic.toStdString();
    EXPECT_TRUE(arabic.contains(QStringLiteral("3:07"))) << arabic.toStdString();
    EXPECT_EQ(dateModifiedText(std::nullopt), QStringLiteral("\u2014"));
}

using TK = TableKeyCommand::Kind;

// One key press and the selection it meets: media and folder tell whether such rows are selected.
// An expected nullopt means the key is not taken and is left to the table.
struct KeyCase {
    // Also becomes the end of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* text;
    bool media;
    bool folder;
    std::optional<TableKeyCommand> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KeyCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class TableKeysTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TableKeysTest, TakenOrIgnored) {
    const auto& c = GetParam();
    EXPECT_EQ(tableKeyCommand(c.key, c.modifiers, QString::fromUtf8(c.text), c.media, c.folder), c.expected) << c.name;
}

const auto kNone = Qt::KeyboardModifiers();

// Shift and the keypad flag do not stop a digit from rating, while Ctrl, Alt and Meta do. Digits
// and Space need selected media, Return and Escape need a selection of either kind, and Delete is
// taken even with nothing selected. Key 0 is a real rating command with the value 0, not an
// ignored key.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableKeysTest,
    ::testing::Values(
        KeyCase{"return_media", Qt::Key_Return, kNone, "\r", true, false, TableKeyCommand{TK::openSelection}},
        KeyCase{"return_folder", Qt::Key_Return, kNone, "\r", false, true, TableKeyCommand{TK::openSelection}},
        KeyCase{"enter_media", Qt::Key_Enter, Qt::KeypadModifier, "\r", true, false, TableKeyCommand{TK::openSelection}},
        KeyCase{"return_nothing", Qt::Key_Return, kNone, "\r", false, false, std::nullopt},
        KeyCase{"space_media", Qt::Key_Space, kNone, " ", true, false, TableKeyCommand{TK::toggleQuickLook}},
        KeyCase{"space_folder", Qt::Key_Space, kNone, " ", false, true, std::nullopt},
        KeyCase{"zero_rates", Qt::Key_0, kNone, "0", true, false, TableKeyCommand{TK::setRating, 0}},
        KeyCase{"five_rates", Qt::Key_5, kNone, "5", true, false, TableKeyCommand{TK::setRating, 5}},
        KeyCase{"shift_digit_rates", Qt::Key_3, Qt::ShiftModifier, "3", true, false, TableKeyCommand{TK::setRating, 3}},
        KeyCase{"keypad_digit_rates", Qt::Key_4, Qt::KeypadModifier, "4", true, false, TableKeyCommand{TK::setRating, 4}},
        KeyCase{"six_ignored", Qt::Key_6, kNone, "6", true, false, std::nullopt},
        KeyCase{"ctrl_three_ignored", Qt::Key_3, Qt::ControlModifier, "3", true, false, std::nullopt},
        KeyCase{"alt_three_ignored", Qt::Key_3, Qt::AltModifier, "3", true, false, std::nullopt},
        KeyCase{"meta_three_ignored", Qt::Key_3, Qt::MetaModifier, "3", true, false, std::nullopt},
        KeyCase{"digit_folder_ignored", Qt::Key_2, kNone, "2", false, true, std::nullopt},
        KeyCase{"digit_nothing_ignored", Qt::Key_2, kNone, "2", false, false, std::nullopt},
        KeyCase{"escape_media", Qt::Key_Escape, kNone, "", true, false, TableKeyCommand{TK::clearSelection}},
        KeyCase{"escape_folder", Qt::Key_Escape, kNone, "", false, true, TableKeyCommand{TK::clearSelection}},
        KeyCase{"escape_nothing", Qt::Key_Escape, kNone, "", false, false, std::nullopt},
        KeyCase{"delete_always", Qt::Key_Delete, kNone, "", false, false, TableKeyCommand{TK::moveToTrash}},
        KeyCase{"backspace_always", Qt::Key_Backspace, kNone, "\b", true, false, TableKeyCommand{TK::moveToTrash}},
        KeyCase{"arrows_left_to_the_table", Qt::Key_Down, kNone, "", true, false, std::nullopt},
        KeyCase{"select_all_left_to_the_table", Qt::Key_A, Qt::ControlModifier, "\x01", true, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace media_table_columns_test
}  // namespace
}  // namespace vardel
