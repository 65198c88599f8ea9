#include "Vardel/components/text_inputs.h"
#include "Vardel/support/testing/qt_printers.h"

#include "Vardel/components/copy_button.h"
#include "Vardel/components/field_edit_badge.h"
#include "Vardel/components/hint_icon.h"
#include "Vardel/components/popover.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/steppers.h"
#include "Vardel/support/testing/component_test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace vardel {
namespace {

struct CaseCase {
    const char* given;
    const char* shown;
};

class SentenceCaseTest : public ::testing::TestWithParam<CaseCase> {};

TEST_P(SentenceCaseTest, LaterWordsWithOneCapitalAreLowerCased) {
    EXPECT_EQ(sentenceCaseTitle(QString::fromUtf8(GetParam().given)), QString::fromUtf8(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(Titles, SentenceCaseTest,
                         ::testing::Values(CaseCase{"Negative Prompt", "Negative prompt"},
                                           CaseCase{"CFG Scale", "CFG scale"},
                                           CaseCase{"Date Imported", "Date imported"},
                                           CaseCase{"File Name", "File name"}, CaseCase{"Steps", "Steps"},
                                           CaseCase{"Negative  Prompt", "Negative  prompt"},
                                           CaseCase{" Leading Space", " Leading space"},
                                           CaseCase{"Model A", "Model a"},
                                           CaseCase{"Upscale 2x Model", "Upscale 2x model"},
                                           CaseCase{"Via ComfyUI", "Via ComfyUI"},
                                           CaseCase{"Seed mode", "Seed mode"},
                                           CaseCase{"Éditer Écran", "Éditer écran"},
                                           CaseCase{"", ""}));

TEST(TextFieldTest, ChangesAreReportedOnlyWhileShownAndNotForTheFirstValue) {
    TextField field("Model", "sdxl");
    QSignalSpy changed(&field, &TextField::changed);
    field.setText("sdxl-turbo");  // before it shows: the value it is first shown with
    field.show();
    EXPECT_EQ(changed.count(), 0);
    QTest::keyClicks(field.lineEdit(), "!");
    EXPECT_EQ(changed.count(), 1);
    field.setText("flux");  // from outside
    EXPECT_EQ(changed.count(), 2);
    field.setText("flux");  // the same value is no change
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(field.label()->shownTitle(), "Model");
    field.setErrorMessage(QString("Unknown model"));
    ASSERT_NE(field.label()->errorIcon(), nullptr);
    EXPECT_EQ(field.label()->errorIcon()->kind(), HintIcon::Kind::error);
    field.setErrorMessage(std::nullopt);
    EXPECT_EQ(field.label()->errorIcon(), nullptr);
}

// A value longer than its field shows its first characters: the cursor sits at the start whenever
// the user is not typing, so the line is scrolled to its beginning.
TEST(TextFieldTest, LongValuesShowTheirStartWhileTheUserIsNotTyping) {
    const QString values[] = {QStringLiteral("422847914351919422847914351919"),
                              QStringLiteral("Illustrious/checkpoints/anime/illustriousXL_v01.safetensors")};
    for (const QString& value : values) {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* field = new TextField("Seed", value);
        auto* other = new QLineEdit;
        column->addWidget(field);
        column->addWidget(other);
        window.resize(120, 120);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QLineEdit* edit = field->lineEdit();
        other->setFocus();
        ASSERT_GT(edit->fontMetrics().horizontalAdvance(value), edit->width()) << "the value must not fit";
        // Made with the value, and set from outside.
        EXPECT_EQ(edit->cursorPosition(), 0) << value.toStdString();
        field->setText(value + QStringLiteral("0"));
        EXPECT_EQ(edit->cursorPosition(), 0) << value.toStdString();
        // While typing the cursor goes where the user puts it; leaving the field shows the start.
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_End);
        QTest::keyClicks(edit, "7");
        EXPECT_EQ(edit->cursorPosition(), edit->text().size());
        other->setFocus();
        EXPECT_EQ(edit->cursorPosition(), 0) << value.toStdString();
        EXPECT_TRUE(edit->text().endsWith(QStringLiteral("07")));
    }
    // A formatted number field does the same with its value.
    FormattedTextField steps("Steps", QVariant(qlonglong(1234567890123)),
                             std::make_shared<IntegerFormatter>(QLocale::c()));
    steps.resize(40, 40);
    steps.show();
    steps.setValue(QVariant(qlonglong(9876543210987)));
    EXPECT_EQ(steps.lineEdit()->cursorPosition(), 0);
}

TEST(TextFieldTest, RightToLeftTextIsKeptAsTyped) {
    const QString arabic = QString::fromUtf8("صورة قطة على الشاطئ");
    TextField field("Prompt", QString());
    field.show();
    QSignalSpy changed(&field, &TextField::changed);
    field.lineEdit()->setText(arabic);
    EXPECT_EQ(field.text(), arabic);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(sentenceCaseTitle(arabic), arabic);
    EXPECT_EQ(editMarkDisplayValue(arabic), arabic);
}

TEST(FieldLabelTest, HintIconsComeInOrderAndTheBadgeFollows) {
    FieldLabel label("CFG Scale");
    label.setError(QString("Out of range"));
    label.setInfo(QString("How closely the image follows the prompt"));
    ASSERT_NE(label.infoIcon(), nullptr);
    ASSERT_NE(label.errorIcon(), nullptr);
    // The information icon stands before the error icon, whichever came first.
    EXPECT_LT(label.infoIcon()->x(), label.errorIcon()->x() + 1);
    label.adjustSize();
    label.show();
    EXPECT_LT(label.infoIcon()->geometry().left(), label.errorIcon()->geometry().left());
    EXPECT_EQ(label.shownTitle(), "CFG scale");
    label.setEditMark(FieldEditMark{QString("7"), [] {}});
    ASSERT_NE(label.editBadge(), nullptr);
    // The badge speaks the title as given.
    EXPECT_EQ(label.editBadge()->accessibleName(), "CFG Scale edited");
}

TEST(TextEditorTest, GrowsFromSixtyToFourHundredThenScrolls) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* editor = new TextEditor("Prompt", QString());
    editor->setPlaceholder(QString("Describe the image"));
    layout->addWidget(editor);
    layout->addStretch(1);
    host.resize(420, 900);
    host.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->editingAreaHeight(), TextEditor::kMinimumHeight);
    EXPECT_EQ(editor->editor()->placeholderText(), "Describe the image");

    QStringList lines;
    for (int i = 0; i < 8; ++i) lines << QString("line %1").arg(i);
    editor->setText(lines.join('\n'));
    QCoreApplication::processEvents();
    const int eight = editor->editingAreaHeight();
    EXPECT_GT(eight, TextEditor::kMinimumHeight);
    EXPECT_LT(eight, TextEditor::kMaximumHeight);

    for (int i = 8; i < 200; ++i) lines << QString("line %1").arg(i);
    editor->setText(lines.join('\n'));
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->editingAreaHeight(), TextEditor::kMaximumHeight);
    EXPECT_GT(editor->editor()->verticalScrollBar()->maximum(), 0);
    // What is typed is kept as typed.
    EXPECT_TRUE(editor->editor()->inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
    EXPECT_TRUE(editor->editor()->inputMethodHints().testFlag(Qt::ImhNoAutoUppercase));
}

TEST(TextEditorTest, AFiveMegabytePasteIsKeptWhole) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* editor = new TextEditor("Prompt", QString());
    layout->addWidget(editor);
    host.resize(500, 800);
    host.show();
    QSignalSpy changed(editor, &TextEditor::changed);
    QString big;
    const QString line = QString::fromUtf8("a photo of a cat, highly detailed, 8k, dramatic light, ü é 猫 🐈\n");
    big.reserve(5 * 1024 * 1024 + line.size());
    while (big.size() < 5 * 1024 * 1024) big += line;
    QGuiApplication::clipboard()->setText(big);
    editor->editor()->setFocus();
    editor->editor()->paste();
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->text().size(), big.size());
    EXPECT_EQ(editor->text(), big);
    EXPECT_EQ(editor->editingAreaHeight(), TextEditor::kMaximumHeight);
    EXPECT_GE(changed.count(), 1);
}

TEST(TextEditorTest, TheCopyButtonKeepsItsPlaceButHidesWhileThereIsNothingToCopy) {
    TextEditor editor("Prompt", QString());
    int copies = 0;
    editor.setCopyAction([&] {
        ++copies;
        return copyTextToClipboard(editor.text());
    });
    editor.show();
    ASSERT_NE(editor.copyButton(), nullptr);
    EXPECT_FALSE(editor.copyButton()->isVisible());
    EXPECT_FALSE(editor.copyButton()->isEnabled());
    EXPECT_TRUE(editor.copyButton()->sizePolicy().retainSizeWhenHidden());
    QTest::keyClicks(editor.editor(), "x");
    EXPECT_TRUE(editor.copyButton()->isVisible());
    QTest::mouseClick(editor.copyButton(), Qt::LeftButton);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "x");

    TextEditor plain("Negative Prompt", QString("a"));
    EXPECT_EQ(plain.copyButton(), nullptr);
    EXPECT_EQ(plain.label()->shownTitle(), "Negative prompt");
}

TEST(ReadOnlyFieldTest, TheValueIsSelectableAndTheCopyButtonShowsForAnEmptyValue) {
    ReadOnlyField field("File Name", QString());
    field.setCopyAction([] { return true; });
    field.show();
    ASSERT_NE(field.copyButton(), nullptr);
    EXPECT_TRUE(field.copyButton()->isVisible());
    EXPECT_TRUE(field.valueLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_FALSE(field.valueLabel()->textInteractionFlags().testFlag(Qt::TextEditable));
    field.setValue("render-0001.png");
    EXPECT_EQ(field.value(), "render-0001.png");
}

TEST(FormattedTextFieldTest, ValuesChangeOnCommitAndTextsThatAreNoValueAreRestored) {
    FormattedTextField field("Steps", 20, std::make_shared<IntegerFormatter>(QLocale::c()));
    field.show();
    QSignalSpy changed(&field, &FormattedTextField::changed);
    field.lineEdit()->setFocus();
    field.lineEdit()->selectAll();
    QTest::keyClicks(field.lineEdit(), "35");
    EXPECT_EQ(field.value().toInt(), 20);  // not before the commit
    QTest::keyClick(field.lineEdit(), Qt::Key_Return);
    EXPECT_EQ(field.value().toInt(), 35);
    EXPECT_EQ(changed.count(), 1);
    field.lineEdit()->selectAll();
    QTest::keyClicks(field.lineEdit(), "lots");
    QTest::keyClick(field.lineEdit(), Qt::Key_Return);
    EXPECT_EQ(field.value().toInt(), 35);
    EXPECT_EQ(field.lineEdit()->text(), "35");
    EXPECT_EQ(changed.count(), 1);

    const DecimalFormatter decimals(2, QLocale::c());
    EXPECT_EQ(decimals.text(7.5), "7.5");
    EXPECT_EQ(decimals.text(8.0), "8");
    EXPECT_EQ(decimals.value("0.35")->toDouble(), 0.35);
    EXPECT_EQ(decimals.value("nan"), std::nullopt);
    EXPECT_EQ(decimals.value("x"), std::nullopt);
}

struct DisplayCase {
    const char* name;
    QString given;
    QString shown;
};

QString repeated(const QString& piece, int times) {
    QString s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

class EditMarkDisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(EditMarkDisplayTest, LineFeedsBecomeSpacesAndTheCutKeepsWholeCharacters) {
    EXPECT_EQ(editMarkDisplayValue(GetParam().given), GetParam().shown);
}

const QString kFamily = QString::fromUtf8("👩‍👩‍👧");          // one character of five code points
const QString kAccented = QString("e") + QChar(0x0301);     // e and a combining acute accent
const QString kEllipsis(QChar(0x2026));

INSTANTIATE_TEST_SUITE_P(
    Values, EditMarkDisplayTest,
    ::testing::Values(
        DisplayCase{"Short", "a cat", "a cat"},
        DisplayCase{"LineFeeds", "one\ntwo\nthree", "one two three"},
        DisplayCase{"ExactlyEighty", repeated("x", 80), repeated("x", 80)},
        DisplayCase{"EightyOne", repeated("x", 81), repeated("x", 80) + kEllipsis},
        DisplayCase{"TwoHundredOverThreeLines", repeated("y", 60) + "\n" + repeated("y", 60) + "\n" + repeated("y", 78),
                    repeated("y", 60) + " " + repeated("y", 19) + kEllipsis},
        DisplayCase{"EmojiAtTheCut", repeated("x", 79) + kFamily + "z", repeated("x", 79) + kFamily + kEllipsis},
        DisplayCase{"EmojiAsTheEightiethIsWhole", repeated("x", 79) + kFamily, repeated("x", 79) + kFamily},
        DisplayCase{"CombiningMarkAtTheCut", repeated("x", 79) + kAccented + "z", repeated("x", 79) + kAccented + kEllipsis},
        DisplayCase{"EightyEmoji", repeated(kFamily, 81), repeated(kFamily, 80) + kEllipsis}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldEditBadgeTest, TheMenuShowsTheFileValueAndReverts) {
    int reverts = 0;
    FieldEditBadge badge("Negative Prompt", FieldEditMark{QString(), [&] { ++reverts; }});
    EXPECT_EQ(badge.accessibleName(), "Negative Prompt edited");
    EXPECT_EQ(badge.toolTip(),
              "Negative Prompt was edited in Vardel, so scans keep it. Click to revert it to the file's value.");
    QMenu none;
    badge.fillMenu(none);
    ASSERT_EQ(none.actions().size(), 3);
    EXPECT_EQ(none.actions()[0]->text(), "File value: none");
    EXPECT_FALSE(none.actions()[0]->isEnabled());
    EXPECT_TRUE(none.actions()[1]->isSeparator());
    EXPECT_EQ(none.actions()[2]->text(), "Revert to File Metadata");
    none.actions()[2]->trigger();
    EXPECT_EQ(reverts, 1);

    badge.setMark(FieldEditMark{std::nullopt, [&] { ++reverts; }});
    QMenu batch;
    badge.fillMenu(batch);
    ASSERT_EQ(batch.actions().size(), 1);
    EXPECT_EQ(batch.actions()[0]->text(), "Revert to File Metadata");

    badge.setMark(FieldEditMark{QString("a dog\non grass"), [] {}});
    QMenu value;
    badge.fillMenu(value);
    EXPECT_EQ(value.actions()[0]->text(), "File value: a dog on grass");
}

TEST(HintIconTest, ThePopoverOpensClosesOnAClickOutsideAndOnASecondClick) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* icon = new HintIcon("Seeds repeat an image when every other setting is the same.", HintIcon::Kind::info);
    auto* elsewhere = new QLabel("elsewhere");
    elsewhere->setMinimumSize(200, 80);
    layout->addWidget(icon);
    layout->addWidget(elsewhere);
    layout->addStretch(1);
    window.resize(700, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(icon->toolTip(), icon->hintText());
    EXPECT_EQ(icon->accessibleName(), "Info");
    EXPECT_EQ(icon->accessibleDescription(), icon->hintText());

    QTest::mouseClick(icon, Qt::LeftButton);
    EXPECT_TRUE(icon->isShown());
    ASSERT_NE(icon->popover(), nullptr);
    EXPECT_TRUE(icon->popover()->isVisible());
    // A long text wraps in its 240-point column, never cut.
    auto* text = qobject_cast<QLabel*>(icon->popover()->content());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->width(), HintIcon::kPopoverWidth);
    EXPECT_TRUE(text->wordWrap());

    // A click elsewhere closes it and the flag follows.
    const QPoint outside = window.mapToGlobal(QPoint(680, 480));
    ASSERT_FALSE(icon->popover()->geometry().contains(outside));
    QTest::mouseClick(icon->popover(), Qt::LeftButton, {}, icon->popover()->mapFromGlobal(outside));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !icon->popover()->isVisible(); }, 5000));
    EXPECT_FALSE(icon->isShown());

    // Open again, then a second click on the icon closes it and does not open it again.
    QTest::mouseClick(icon, Qt::LeftButton);
    ASSERT_TRUE(icon->isShown());
    QTest::mouseClick(icon->popover(), Qt::LeftButton, {}, icon->popover()->mapFromGlobal(icon->mapToGlobal(icon->rect().center())));
    QCoreApplication::processEvents();
    EXPECT_FALSE(icon->isShown());
    EXPECT_FALSE(icon->popover()->isVisible());

}

TEST(HintIconTest, EachKindHasItsOwnSymbolColourAndSpokenLabel) {
    const QPalette palette = QApplication::palette();
    const HintIcon::Kind kinds[] = {HintIcon::Kind::info, HintIcon::Kind::warning, HintIcon::Kind::error};
    const char* symbols[] = {"info.circle", "exclamationmark.triangle.fill", "xmark.octagon.fill"};
    const char* labels[] = {"Info", "Warning", "Error"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(HintIcon::symbol(kinds[i]), symbols[i]);
        EXPECT_EQ(HintIcon::accessibleLabel(kinds[i]), labels[i]);
        for (int j = i + 1; j < 3; ++j) EXPECT_NE(HintIcon::color(kinds[i], palette), HintIcon::color(kinds[j], palette));
    }
}

// The input surface as it shows: its fill over the window's background.
QColor surfaceOf(Appearance look) {
    const QColor fill = SharedColors::inputFill(look), back = appPalette(look).color(QPalette::Window);
    const double a = fill.alphaF();
    return QColor::fromRgbF(float(fill.redF() * a + back.redF() * (1 - a)), float(fill.greenF() * a + back.greenF() * (1 - a)),
                            float(fill.blueF() * a + back.blueF() * (1 - a)));
}

// A window open while the look changes: every shared input draws its text, its placeholder and
// its title in the colours of the new look, both ways, and the text reads against the surface.
TEST(TextInputsLookTest, ALiveChangeOfLookRecoloursTheTextOfOpenFields) {
    using component_test::ScopedAppearance;
    ScopedAppearance::install(Appearance::light);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* field = new TextField("Model", "sdxl-turbo", &window);
    auto* empty = new TextField("Sampler", QString(), &window);
    empty->setPlaceholder(QString("Euler"));
    auto* editor = new TextEditor("Prompt", "a lighthouse at dusk", &window);
    auto* formatted = new FormattedTextField("Seed", qlonglong(422847914351919),
                                             std::make_shared<IntegerFormatter>(QLocale::c()), &window);
    auto* stepper = new StepperField("Steps", "20", QString("20"), std::nullopt, &window);
    for (QWidget* w : std::initializer_list<QWidget*>{field, empty, editor, formatted, stepper}) column->addWidget(w);
    window.resize(320, 360);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    struct Input {
        const char* name;
        QWidget* widget;
    };
    const Input inputs[] = {{"text field", field->lineEdit()},
                            {"placeholder field", empty->lineEdit()},
                            {"editor", editor->editor()},
                            {"editor's viewport", editor->editor()->viewport()},
                            {"formatted field", formatted->lineEdit()},
                            {"stepper", stepper->lineEdit()}};
    for (Appearance look : {Appearance::dark, Appearance::light, Appearance::dark, Appearance::highContrast}) {
        SCOPED_TRACE(std::string(rawValue(look)));
        ScopedAppearance::install(look);
        QCoreApplication::processEvents();
        for (const Input& input : inputs) {
            SCOPED_TRACE(input.name);
            const QPalette p = input.widget->palette();
            EXPECT_EQ(p.color(QPalette::Text), SharedColors::valueText(look));
            EXPECT_EQ(p.color(QPalette::PlaceholderText), systemColors(look).tertiaryLabel);
            EXPECT_GE(component_test::contrastRatio(p.color(QPalette::Text), surfaceOf(look)), 4.5);
        }
        for (FieldLabel* label : {field->label(), editor->label(), formatted->label()}) {
            auto* title = label->findChild<QLabel*>();
            ASSERT_NE(title, nullptr);
            EXPECT_EQ(title->palette().color(QPalette::WindowText), SharedColors::fieldLabel(look));
        }
        component_test::saveScreenshot(window, QString("text-inputs-live-") + QString::fromUtf8(rawValue(look).data()),
                                       look);
    }
    ScopedAppearance::install(Appearance::light);
}

}  // namespace
}  // namespace vardel
