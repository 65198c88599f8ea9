// The grid's key table: which presses it takes and what they ask for.
#include "Vardel/browser/media_grid_keys.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {
namespace media_grid_keys_test {

using Kind = GridKeyCommand::Kind;

struct KeyCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* text;
    GridKeyState state;
    std::optional<GridKeyCommand> expected;
};

constexpr GridKeyState kMedia{true, false, 4};
constexpr GridKeyState kFolder{false, true, 4};
constexpr GridKeyState kBoth{true, true, 4};
constexpr GridKeyState kNothing{false, false, 4};
constexpr GridKeyState kOneColumn{true, false, 1};
constexpr GridKeyState kNoColumns{true, false, 0};

class GridKeysTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(GridKeysTest, TakenOrIgnored) {
    const auto& c = GetParam();
    EXPECT_EQ(gridKeyCommand(c.key, c.modifiers, QString::fromUtf8(c.text), c.state), c.expected);
}

const Qt::KeyboardModifiers kNone = Qt::NoModifier;

INSTANTIATE_TEST_SUITE_P(
    Keys, GridKeysTest,
    ::testing::Values(
        KeyCase{"RightMoves", Qt::Key_Right, kNone, "", kMedia, GridKeyCommand{Kind::move, 1}},
        KeyCase{"LeftMoves", Qt::Key_Left, kNone, "", kNothing, GridKeyCommand{Kind::move, -1}},
        KeyCase{"AltRightIgnored", Qt::Key_Right, Qt::AltModifier, "", kMedia, std::nullopt},
        KeyCase{"CtrlDownIgnored", Qt::Key_Down, Qt::ControlModifier, "", kMedia, std::nullopt},
        KeyCase{"ShiftDownOverFourColumns", Qt::Key_Down, Qt::ShiftModifier, "", kMedia,
                GridKeyCommand{Kind::move, 4, true}},
        KeyCase{"KeypadUpOverFourColumns", Qt::Key_Up, Qt::KeypadModifier, "", kMedia, GridKeyCommand{Kind::move, -4}},
        KeyCase{"UpInOneColumn", Qt::Key_Up, kNone, "", kOneColumn, GridKeyCommand{Kind::move, -1}},
        KeyCase{"UpWithNoColumns", Qt::Key_Up, kNone, "", kNoColumns, GridKeyCommand{Kind::move, -1}},
        KeyCase{"SevenIgnored", Qt::Key_7, kNone, "7", kMedia, std::nullopt},
        KeyCase{"ZeroClearsTheRating", Qt::Key_0, kNone, "0", kMedia, GridKeyCommand{Kind::setRating, 0, false, 0}},
        KeyCase{"FiveRates", Qt::Key_5, kNone, "5", kMedia, GridKeyCommand{Kind::setRating, 0, false, 5}},
        KeyCase{"ThreeWithNothingSelected", Qt::Key_3, kNone, "3", kNothing, std::nullopt},
        KeyCase{"CtrlThreeIgnored", Qt::Key_3, Qt::ControlModifier, "3", kMedia, std::nullopt},
        KeyCase{"OtherLetterIgnored", Qt::Key_X, kNone, "x", kMedia, std::nullopt},
        KeyCase{"ReturnEntersTheFolder", Qt::Key_Return, kNone, "\r", kFolder, GridKeyCommand{Kind::openFolder}},
        KeyCase{"ReturnWithBothOpensMedia", Qt::Key_Return, kNone, "\r", kBoth, GridKeyCommand{Kind::openFirstSelected}},
        KeyCase{"ReturnWithNothingIgnored", Qt::Key_Return, kNone, "\r", kNothing, std::nullopt},
        KeyCase{"SpaceQuickLooks", Qt::Key_Space, kNone, " ", kMedia, GridKeyCommand{Kind::toggleQuickLook}},
        KeyCase{"SpaceWithNothingIgnored", Qt::Key_Space, kNone, " ", kFolder, std::nullopt},
        KeyCase{"EscapeClearsTheFolder", Qt::Key_Escape, kNone, "", kFolder, GridKeyCommand{Kind::clearFolderSelection}},
        KeyCase{"EscapeClearsMedia", Qt::Key_Escape, kNone, "", kBoth, GridKeyCommand{Kind::clearSelection}},
        KeyCase{"EscapeWithNothingIgnored", Qt::Key_Escape, kNone, "", kNothing, std::nullopt},
        KeyCase{"CtrlASelectsAll", Qt::Key_A, Qt::ControlModifier, "a", kNothing, GridKeyCommand{Kind::selectAll}},
        KeyCase{"CtrlShiftAIgnored", Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, "A", kMedia, std::nullopt},
        KeyCase{"CtrlAltAIgnored", Qt::Key_A, Qt::ControlModifier | Qt::AltModifier, "a", kMedia, std::nullopt},
        KeyCase{"PlainAIgnored", Qt::Key_A, kNone, "a", kMedia, std::nullopt},
        KeyCase{"DeleteTrashes", Qt::Key_Delete, kNone, "", kMedia, GridKeyCommand{Kind::moveToTrash}},
        KeyCase{"TabIgnored", Qt::Key_Tab, kNone, "\t", kMedia, std::nullopt},
        KeyCase{"HomeIgnored", Qt::Key_Home, kNone, "", kMedia, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace media_grid_keys_test
}  // namespace
}  // namespace vardel
