// The parameter form: which widget each parameter gets, pairs that stack when they do not fit,
// steps through the buttons, model pickers and the refresh link, and the one element that reports
// the focus to assistive tools at each Tab stop.

#include "Vardel/components/component_accessibility.h"
#include "Vardel/components/pickers.h"
#include "Vardel/components/steppers.h"
#include "Vardel/genfields/views/parameter_form.h"
#include "Vardel/genfields/views/prompt_field.h"
#include "Vardel/genfields/views/seed_row.h"
#include "Vardel/support/testing/accessibility.h"
#include "Vardel/support/testing/qt_printers.h"
#include "Vardel/support/testing/screenshots.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace vardel {
namespace {

using comfyui::AnyCodableValue;
using Kind = ParameterType::Kind;

TemplateParameter param(std::string id, std::string label, std::string field, ParameterType type,
                        AnyCodableValue def = AnyCodableValue()) {
    TemplateParameter p;
    p.id = std::move(id);
    p.label = std::move(label);
    p.nodeID = "1";
    p.fieldName = std::move(field);
    p.type = std::move(type);
    p.defaultValue = std::move(def);
    return p;
}

std::vector<TemplateParameter> sdxlLike() {
    return {
        param("ckpt", "Checkpoint", "ckpt_name", ParameterType::of(Kind::checkpoint), "sd_xl_base_1.0.safetensors"),
        param("steps", "Steps", "steps", ParameterType::integer(1, 150), 25),
        param("seed", "Seed", "seed", ParameterType::of(Kind::seed), 0),
        param("cfg", "CFG scale", "cfg", ParameterType::number(1, 30), 7.0),
        param("positive_prompt", "Prompt", "text", ParameterType::of(Kind::text), "a red fox in the snow"),
        param("negative_prompt", "Negative prompt", "text", ParameterType::of(Kind::text), "blurry"),
        param("width", "Width", "width", ParameterType::integer(512, 2048), 1024),
        param("height", "Height", "height", ParameterType::integer(512, 2048), 1024),
        param("sampler", "Sampler", "sampler_name", ParameterType::of(Kind::sampler), "euler"),
        param("scheduler", "Scheduler", "scheduler", ParameterType::of(Kind::scheduler), "normal"),
        param("denoise", "Denoise", "denoise", ParameterType::number(0, 1), AnyCodableValue("1,0")),
    };
}

ServerModelLists serverLists() {
    ServerModelLists lists;
    lists.availableCheckpoints = {"sd_xl_base_1.0.safetensors", "juggernautXL_v9.safetensors"};
    lists.availableSamplers = {"euler", "dpmpp_2m"};
    lists.availableSchedulers = {"normal", "karras"};
    return lists;
}

TEST(ParameterForm, EachTypeGetsItsFieldInFormOrder) {
    ParameterFormView form(sdxlLike(), {});
    std::vector<std::string> order;
    for (const auto& row : form.rows()) order.push_back(row.first.id + (row.second ? "+" + row.second->id : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"positive_prompt", "negative_prompt", "ckpt", "width+height", "steps+cfg",
                                               "seed", "sampler+scheduler", "denoise"}));
    EXPECT_TRUE(form.promptField("positive_prompt"));
    EXPECT_TRUE(form.seedRow("seed"));
    EXPECT_TRUE(form.fieldFor("width")->findChild<StepperField*>());
    EXPECT_EQ(form.pairedRows().size(), 3u);
    EXPECT_EQ(form.promptField("positive_prompt")->text(), "a red fox in the snow");
    // The number texts: an integer default in decimal, a whole double as "7.0", a comma default as typed.
    EXPECT_EQ(form.fieldFor("steps")->findChild<StepperField*>()->text(), "25");
    EXPECT_EQ(form.fieldFor("cfg")->findChild<StepperField*>()->text(), "7.0");
    EXPECT_EQ(form.fieldFor("denoise")->findChild<StepperField*>()->text(), "1,0");
}

TEST(ParameterForm, StepsThroughTheButtonsAndStoresTypedTextAsText) {
    ParameterFormView form(sdxlLike(), {{"width", AnyCodableValue(1000)}});
    QSignalSpy edited(&form, &ParameterFormView::valuesEdited);
    auto* width = form.fieldFor("width")->findChild<StepperField*>();
    width->requestStep(+1);
    EXPECT_EQ(form.values().at("width"), AnyCodableValue(std::int64_t{1008}));
    EXPECT_EQ(width->text(), "1008");
    width->requestStep(-1);
    width->requestStep(-1);
    EXPECT_EQ(form.values().at("width"), AnyCodableValue(std::int64_t{992}));
    ASSERT_EQ(edited.count(), 3);
    form.show();
    width->lineEdit()->selectAll();
    width->lineEdit()->setFocus();
    QTest::keyClicks(width->lineEdit(), "9e30");
    EXPECT_EQ(form.values().at("width"), AnyCodableValue("9e30"));
    width->requestStep(+1);
    EXPECT_EQ(form.values().at("width"), AnyCodableValue(std::int64_t{2048}));
    // The denoise default written with a comma steps from 1.
    form.fieldFor("denoise")->findChild<StepperField*>()->requestStep(-1);
    ASSERT_TRUE(form.values().at("denoise").asDouble());
    EXPECT_NEAR(*form.values().at("denoise").asDouble(), 0.95, 1e-12);
}

TEST(ParameterForm, AReversedRangeOffersNoSteps) {
    ParameterFormView form({param("w", "Width", "width", ParameterType::integer(2048, 64), 1024)}, {});
    auto* stepper = form.fieldFor("w")->findChild<StepperField*>();
    EXPECT_FALSE(stepper->canIncrement());
    EXPECT_FALSE(stepper->canDecrement());
    stepper->requestStep(+1);
    EXPECT_EQ(form.values().count("w"), 0u);
}

TEST(ParameterForm, ModelFieldsArePickersOrTextFieldsWithARefreshLink) {
    ParameterFormView form(sdxlLike(), {});
    int refreshes = 0;
    form.setOnRefreshModelLists([&] { ++refreshes; });
    QWidget* ckpt = form.fieldFor("ckpt");
    const auto picker = [&] { return ckpt->findChild<FillingPopUpPicker*>(); };
    const auto link = [&] { return ckpt->findChild<QPushButton*>(); };
    form.show();
    // Not connected and the list did not fail: a text field alone.
    EXPECT_FALSE(picker()->isVisible());
    EXPECT_FALSE(link()->isVisible());
    EXPECT_EQ(ckpt->findChild<QLineEdit*>()->text(), "sd_xl_base_1.0.safetensors");
    // The list failed: the link is offered and asks for the lists again.
    form.setServerLists(ServerModelLists{}, {ModelListKind::checkpoint});
    EXPECT_TRUE(link()->isVisible());
    EXPECT_EQ(link()->text(), QStringLiteral("Couldn\u2019t load models \u2014 Refresh"));
    EXPECT_EQ(link()->toolTip(), "Reload the model lists from ComfyUI");
    link()->click();
    EXPECT_EQ(refreshes, 1);
    // The server's list: a picker over it.
    form.setServerLists(serverLists(), {});
    EXPECT_TRUE(picker()->isVisible());
    EXPECT_FALSE(link()->isVisible());
    EXPECT_EQ(picker()->itemTitles(), (QStringList{"sd_xl_base_1.0.safetensors", "juggernautXL_v9.safetensors"}));
    QSignalSpy edited(&form, &ParameterFormView::valuesEdited);
    picker()->setSelection(QStringLiteral("juggernautXL_v9.safetensors"));
    emit picker()->selectionChosen(QStringLiteral("juggernautXL_v9.safetensors"));
    EXPECT_EQ(form.values().at("ckpt"), AnyCodableValue("juggernautXL_v9.safetensors"));
}

TEST(ParameterForm, AServersHugeListFillsItsMenuOnceAndSaysHowManyItLists) {
    auto lists = std::make_shared<ServerModelLists>(serverLists());
    lists->availableCheckpoints.clear();
    for (int i = 0; i < 10'000; ++i) lists->availableCheckpoints.push_back("model-" + std::to_string(i) + ".safetensors");
    lists->cutLists[ModelListKind::checkpoint] = {700'000, {}};
    const std::shared_ptr<const ServerModelLists> shared = lists;

    auto* form = new ParameterFormView(sdxlLike(), {{"ckpt", AnyCodableValue("model-42.safetensors")}});
    form->setServerLists(shared, {});
    QWidget* ckpt = form->fieldFor("ckpt");
    auto* picker = ckpt->findChild<FillingPopUpPicker*>();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->count(), 10'000);
    EXPECT_EQ(picker->currentText(), "model-42.safetensors");
    const int rebuilds = picker->menuRebuilds();
    QLabel* note = nullptr;
    for (auto* label : ckpt->findChildren<QLabel*>())
        if (label->text().startsWith("The server lists")) note = label;
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text(), "The server lists 700,000 checkpoints; Vardel shows the first 10,000.");
    form->show();
    test::settle(*form);
    EXPECT_TRUE(note->isVisible());
    // A list that was not cut says nothing.
    for (auto* label : form->fieldFor("sampler")->findChildren<QLabel*>())
        EXPECT_FALSE(label->isVisible() && label->text().startsWith("The server lists"));

    // The same lists again, new values and new messages refill no menu; a chosen value shows.
    form->setServerLists(shared, {});
    form->setValues({{"ckpt", AnyCodableValue("model-9999.safetensors")}});
    form->setValidationErrors({{"steps", "Steps must be between 1 and 150."}});
    EXPECT_EQ(picker->menuRebuilds(), rebuilds);
    EXPECT_EQ(picker->currentText(), "model-9999.safetensors");
    test::saveScreenshots(*form, "parameter-form-cut-list", test::fitted(360));

    // New lists fill the menu again, and a whole list takes the note away.
    form->setServerLists(serverLists(), {});
    EXPECT_EQ(picker->count(), 2);
    EXPECT_GT(picker->menuRebuilds(), rebuilds);
    EXPECT_FALSE(note->isVisible());
    delete form;
}

TEST(ParameterForm, PairsSitSideBySideWhenTheyFitAndStackWhenNot) {
    auto* form = new ParameterFormView(sdxlLike(), {{"seed", AnyCodableValue(1234567)}});
    form->setServerLists(serverLists(), {});
    form->setValidationErrors({{"steps", "Steps must be between 1 and 150."}});
    test::saveScreenshots(*form, "parameter-form-wide", test::fitted(520));
    for (PairedFieldRow* row : form->pairedRows()) EXPECT_TRUE(row->isSideBySide());
    test::saveScreenshots(*form, "parameter-form-narrow", test::fitted(200));
    for (PairedFieldRow* row : form->pairedRows()) EXPECT_FALSE(row->isSideBySide());
    // Stacked fields do not overlap.
    for (PairedFieldRow* row : form->pairedRows())
        EXPECT_LE(row->first()->geometry().bottom(), row->second()->geometry().top());
    delete form;
}

// Tab from the first stop round the form and back: at every stop a screen reader hears one
// element, the one the keyboard is on (the prompt's text, a number's text field), and no frame,
// viewport or stepper around it as well.
TEST(ParameterForm, EachTabStopIsTheOneElementThatReportsTheFocus) {
    installComponentAccessibility();
    auto window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    auto* form = new ParameterFormView(sdxlLike(), {});
    form->setServerLists(serverLists(), {});
    column->addWidget(form);
    window->resize(360, 900);
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QWidget* first = form->promptField("positive_prompt")->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(first);
    first->setFocus(Qt::TabFocusReason);
    QStringList stops;
    for (int step = 0; step < 60; ++step) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(focus);
        ASSERT_TRUE(element);
        EXPECT_EQ(test::focusedElements(*window), QStringList{test::describeElement(element)}) << "at stop " << step;
        stops << test::describeElement(element);
        QTest::keyClick(focus, Qt::Key_Tab);
        if (QApplication::focusWidget() == first) break;
    }
    ASSERT_EQ(QApplication::focusWidget(), first) << stops.join(", ").toStdString();
    const QString text = QString::number(QAccessible::EditableText) + ":";
    for (const char* name : {"Prompt", "Negative prompt", "Width", "Height", "Steps", "CFG scale", "Denoise"})
        EXPECT_TRUE(stops.contains(text + name)) << name << " in " << stops.join(", ").toStdString();
}

// The room a stepper's line edit leaves its text: its width less the text margins and the frame's
// own insets (QLineEdit keeps 2 pixels each side for the cursor).
int textRoom(const QLineEdit& edit) {
    const QMargins m = edit.textMargins();
    return edit.contentsRect().width() - m.left() - m.right() - 4;
}

TEST(ParameterForm, SideBySideSteppersShowTheirWholeNumbers) {
    // Width and height at their largest usual values, and a wide cfg: each must be readable in full
    // at every width where its pair sits side by side, down to the narrowest.
    auto* form = new ParameterFormView(sdxlLike(), {{"width", AnyCodableValue(1024)},
                                                    {"height", AnyCodableValue(1536)},
                                                    {"steps", AnyCodableValue(150)},
                                                    {"cfg", AnyCodableValue(12.5)}});
    form->setServerLists(serverLists(), {});
    form->show();
    test::settle(*form);
    const std::vector<PairedFieldRow*> rows = form->pairedRows();
    ASSERT_FALSE(rows.empty());
    const int narrowest = rows.front()->sideBySideWidth();
    for (const int width : {narrowest, narrowest + 7, narrowest + 30, 320}) {
        form->resize(width, form->heightForWidth(width) > 0 ? form->heightForWidth(width) : form->sizeHint().height());
        test::settle(*form);
        for (const std::string id : {"width", "height", "steps", "cfg"}) {
            auto* stepper = form->fieldFor(id)->findChild<StepperField*>();
            ASSERT_TRUE(stepper) << id;
            const QLineEdit& edit = *stepper->lineEdit();
            EXPECT_GE(textRoom(edit), edit.fontMetrics().horizontalAdvance(edit.text()))
                << id << " \"" << edit.text().toStdString() << "\" at a form " << width << " wide";
        }
    }
    form->hide();
    test::saveScreenshots(*form, "parameter-form-narrowest-pairs", test::fitted(narrowest));
    for (PairedFieldRow* row : form->pairedRows()) EXPECT_TRUE(row->isSideBySide());
    delete form;
}

}  // namespace
}  // namespace vardel
