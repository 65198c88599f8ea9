#include "Vardel/components/appearance.h"
#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/row_button.h"
#include "Vardel/components/steppers.h"
#include "Vardel/genpanel/tests/panel_fixture.h"
#include "Vardel/genpanel/views/focus_chain.h"
#include "Vardel/genpanel/views/generate_footer.h"
#include "Vardel/genpanel/views/generation_backend_field.h"
#include "Vardel/genpanel/views/generation_banner.h"
#include "Vardel/genpanel/views/generation_panel_view.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/genfields/views/generation_setup_card.h"
#include "Vardel/genfields/views/parameter_form.h"
#include "Vardel/genfields/views/prompt_field.h"
#include "Vardel/genfields/views/starting_image_field.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/genpanel/prompt_library_popover_view_model.h"
#include "Vardel/genpanel/views/prompt_library_popover_view.h"
#include "Vardel/library/prompt_library_service.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/prompt_snippet_entity.h"
#include "Vardel/localform/views/local_generation_form_view.h"
#include "Vardel/shell/comfyui_registration.h"
#include "Vardel/app/settings_models.h"

#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QDropEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QMimeData>
#include <QListView>
#include <QUndoStack>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>

using namespace vardel;
using namespace vardel::test;
using B = GenerationBackendID;
using State = GenerationPanelView::MainState;

namespace {
namespace panel_view_test {

class PanelViewTest : public PanelTest {
protected:
    std::unique_ptr<GenerationPanelView> view(GenerationPanelViewModel& m, PromptLibraryService* library = nullptr,
                                              QUndoStack* undo = nullptr) {
        GenerationPanelView::Environment env;
        env.requestStartingImage = [this](const QUuid& id, const std::string& name) { startRequests.emplace_back(id, name); };
        env.appDefaults = &settings();
        env.settingsStore = appSettings.get();
        env.promptLibrary = library;
        env.undoStack = undo;
        env.selectedSubfolder = [] { return std::optional<std::string>("renders"); };
        env.projectFolder = [this] { return std::optional<std::filesystem::path>(projectFolder); };
        env.recordPromptLibraryUse = [this] { ++libraryUses; };
        auto v = std::make_unique<GenerationPanelView>(m, project, "Portraits", env);
        v->resize(340, 720);
        v->show();
        settle(*v);
        v->refresh();
        settle(*v);
        return v;
    }

    // A real PNG of the given size with the given colour.
    std::filesystem::path picture(const std::string& name, int width, int height, QColor colour) {
        const auto file = std::filesystem::path(dir.path().toStdString()) / name;
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        EXPECT_TRUE(image.save(QString::fromStdString(file.string())));
        return file;
    }
    // Drags the files onto the widget and drops them there; true when the drop was taken.
    static bool drop(QWidget& target, const std::vector<std::filesystem::path>& files) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& f : files) urls << QUrl::fromLocalFile(QString::fromStdString(f.string()));
        data.setUrls(urls);
        const QPoint at = target.rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &enter);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &dropped);
        return dropped.isAccepted();
    }

    // The panel on the form for this computer, with FLUX.2 Klein 4B ready and chosen.
    std::unique_ptr<GenerationPanelView> localPanel() {
        modelStore.setState(klein, LocalModelState::ready());
        auto& m = ready({B::localMLX});
        m.saveBackend(B::localMLX);
        m.local().setSelectedModelID(klein);
        return view(m);
    }

    std::vector<std::pair<QUuid, std::string>> startRequests;
    std::filesystem::path projectFolder = "/home/someone/Pictures/Portraits";
    int libraryUses = 0;
};

// The widget and its surroundings drawn with and without the keyboard focus. A focus indicator
// outlines the control: pixels change along at least three of its four sides (within 4 points
// of its edge, where a ring or a frame drawn by the field around it lies), not only inside it as
// a caret or a selection does.
QImage aroundStop(QWidget* stop) {
    QWidget* parent = stop->parentWidget() ? stop->parentWidget() : stop;
    const QRect area = stop->geometry().adjusted(-4, -4, 4, 4).intersected(parent->rect());
    return parent == stop ? stop->grab().toImage() : parent->grab(area).toImage();
}

bool drawsFocus(QWidget* stop, QWidget* elsewhere) {
    elsewhere->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    const QImage without = aroundStop(stop);
    stop->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    const QImage with = aroundStop(stop);
    if (with.size() != without.size()) return true;
    const int w = with.width(), h = with.height(), band = std::min({8, w / 3, h / 3});
    bool top = false, bottom = false, left = false, right = false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (with.pixel(x, y) == without.pixel(x, y)) continue;
            top |= y < band;
            bottom |= y >= h - band;
            left |= x < band;
            right |= x >= w - band;
        }
    return int(top) + int(bottom) + int(left) + int(right) >= 3;
}

QString describe(const QWidget* w);

// Tab from the prompt editor goes through the panel's stops in the order they stand, the image
// count and Generate included, to Generate, and Shift+Tab back to the first; every stop shows
// that it has the focus in every look (a sheet of each stop with and without the focus per look
// is saved as name-focus-stops-LOOK.png to be looked at). A widget that draws nothing for its
// focus is told apart.
void walkTheForm(GenerationPanelView& panel, QWidget* start, GenerateFooter& footer, const QString& name) {
    settle(panel);
    const std::vector<QWidget*> order = visualTabStops(&panel);
    std::vector<QWidget*> enabled;
    for (QWidget* w : order)
        if (w->isEnabled()) enabled.push_back(w);
    ASSERT_GE(enabled.size(), 4u);
    EXPECT_NE(std::find(enabled.begin(), enabled.end(), footer.button()), enabled.end());
    EXPECT_TRUE(std::any_of(enabled.begin(), enabled.end(),
                            [&](QWidget* w) { return w == footer.stepper() || footer.stepper()->isAncestorOf(w); }))
        << "the image count is a stop";
    // The form's scroll content is ordered as it is laid out, wherever it is scrolled to: its
    // stops are compared with one another there, and with the panel's stops around it by the panel.
    const auto contentOf = [&](QWidget* w) -> QWidget* {
        for (QWidget* p = w->parentWidget(); p && p != &panel; p = p->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(p); area && area->widget() && area->widget()->isAncestorOf(w))
                return area->widget();
        return &panel;
    };
    for (std::size_t i = 1; i < enabled.size(); ++i) {
        QWidget* place = contentOf(enabled[i - 1]);
        if (place != contentOf(enabled[i])) place = &panel;
        const QRect a(enabled[i - 1]->mapTo(place, QPoint()), enabled[i - 1]->size());
        const QRect b(enabled[i]->mapTo(place, QPoint()), enabled[i]->size());
        // Leaving the scroll content: what follows stands below the area, not below its content.
        if (place == &panel && contentOf(enabled[i - 1]) != &panel) continue;
        EXPECT_TRUE(b.top() >= a.top() - a.height() / 2) << describe(enabled[i]).toStdString() << " stands above "
                                                          << describe(enabled[i - 1]).toStdString();
    }
    const auto at = std::find(enabled.begin(), enabled.end(), start);
    ASSERT_NE(at, enabled.end()) << "the prompt editor is a stop";
    // Forward to Generate, the last stop; then back to the first.
    std::size_t index = std::size_t(at - enabled.begin());
    while (index + 1 < enabled.size()) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ++index;
        ASSERT_EQ(QApplication::focusWidget(), enabled[index])
            << "Tab reached " << describe(QApplication::focusWidget()).toStdString() << ", not "
            << describe(enabled[index]).toStdString();
    }
    EXPECT_EQ(QApplication::focusWidget(), footer.button());
    while (index > 0) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        --index;
        ASSERT_EQ(QApplication::focusWidget(), enabled[index])
            << "Shift+Tab reached " << describe(QApplication::focusWidget()).toStdString() << ", not "
            << describe(enabled[index]).toStdString();
    }

    QWidget plain(&panel);
    plain.setFocusPolicy(Qt::StrongFocus);
    plain.setGeometry(0, 0, 20, 20);
    plain.show();
    EXPECT_FALSE(drawsFocus(&plain, footer.button())) << "the check sees a focus that is not drawn";
    plain.hide();
    for (const Appearance look : allAppearances()) {
        applyAppearance(look);
        settle(panel);
        int sheetHeight = 0;
        for (QWidget* stop : enabled) sheetHeight += stop->height() + 8;
        QImage sheet(2 * 330, sheetHeight, QImage::Format_RGB32);
        sheet.fill(panel.palette().color(QPalette::Window));
        QPainter painter(&sheet);
        int y = 0;
        for (QWidget* stop : enabled) {
            QWidget* elsewhere = stop == enabled.front() ? enabled.back() : enabled.front();
            EXPECT_TRUE(drawsFocus(stop, elsewhere))
                << describe(stop).toStdString() << " shows no focus in the " << rawValue(look) << " look";
            painter.drawImage(330, y, stop->grab().toImage());
            elsewhere->setFocus(Qt::TabFocusReason);
            QApplication::processEvents();
            painter.drawImage(0, y, stop->grab().toImage());
            y += stop->height() + 8;
        }
        painter.end();
        sheet.save(screenshotDirectory() + "/" + name + "-focus-stops-" + QString::fromLatin1(rawValue(look).data()) + ".png");
    }
    applyAppearance(Appearance::light);
    settle(panel);
}

QString describe(const QWidget* w) {
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (!w->accessibleName().isEmpty()) name += QStringLiteral(" \"") + w->accessibleName() + QStringLiteral("\"");
    else if (!w->objectName().isEmpty()) name += QStringLiteral(" ") + w->objectName();
    return name;
}

TEST_F(PanelViewTest, TheComfyUIFormGeneratesWithCtrlReturnAndShowsItsLevels) {
    settings().setValue("comfyUI.enabled", true);
    templateList = {imageTemplate("SDXL", {parameter("prompt", "text", textType(), V(""), PromptRole::positivePrompt, "6"),
                                           parameter("negative_prompt", "text", textType(), V(""), std::nullopt, "7"),
                                           parameter("seed", "seed", ofKind(ParameterType::Kind::seed), V(0)),
                                           parameter("steps", "steps", ParameterType::integer(1, 50), V(20)),
                                           parameter("width", "width", ParameterType::integer(64, 2048), V(1024), std::nullopt, "5"),
                                           parameter("height", "height", ParameterType::integer(64, 2048), V(1024), std::nullopt, "5"),
                                           parameter("denoise", "denoise", ParameterType::number(0, 1), V(1.0))})};
    auto& m = ready({B::comfyUI});
    m.setParameterValue("prompt", V("a lighthouse at dusk, long exposure"));
    auto v = view(m);
    EXPECT_EQ(v->mainState(), State::comfyUI);
    ASSERT_TRUE(v->promptForm());
    ASSERT_TRUE(v->advancedSection());
    EXPECT_TRUE(v->comfyUIFooter()->button()->isEnabled());
    EXPECT_EQ(v->comfyUIFooter()->button()->text(), "Generate");
    saveScreenshots(*v, "panel-comfyui");
    QApplication::setActiveWindow(v.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(v.get()));
    QTest::keyClick(v->comfyUIFooter()->button(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(comfy->submitted.size(), 1u);
    EXPECT_EQ(comfy->submitted.front().outputSubfolder, std::optional<std::string>("renders"));
    settle(*v);
    v->refresh();
    EXPECT_EQ(v->comfyUIFooter()->button()->text(), "Sending\u2026");
    comfy->accept();
    m.setError("The server refused the prompt: node 3 is missing its model.");
    v->refresh();
    EXPECT_TRUE(v->errorBanner()->isVisible());
    saveScreenshots(*v, "panel-comfyui-error");

    // In the window's first size the inspector is 300 points wide: Width and Height stand one
    // above the other, each as tall as it needs, the form's spacing between them and below.
    m.setError(std::nullopt);
    v->resize(300, 720);
    settle(*v);
    v->refresh();
    settle(*v);
    QWidget* width = nullptr;
    QWidget* height = nullptr;
    for (auto* form : v->findChildren<ParameterFormView*>()) {
        if (!width) width = form->fieldFor("width");
        if (!height) height = form->fieldFor("height");
    }
    ASSERT_TRUE(width && height);
    const QRect w(width->mapTo(v.get(), QPoint()), width->size()), h(height->mapTo(v.get(), QPoint()), height->size());
    const QRect advanced(v->advancedSection()->mapTo(v.get(), QPoint()), v->advancedSection()->size());
    saveScreenshots(*v, "panel-comfyui-narrow");
    ASSERT_GT(h.top(), w.top()) << "side by side at 300 points: the case at hand is gone";
    EXPECT_LE(h.top() - w.bottom() - 1, PairedFieldRow::kSpacing + 2) << "empty space between Width and Height";
    EXPECT_LE(advanced.top() - h.bottom() - 1, 16 + 2) << "empty space below Height";
    EXPECT_LE(w.height(), width->sizeHint().height() + 2);
}

// The local form from the keyboard: Ctrl+Return from the prompt editor generates; Tab and
// Shift+Tab go through every control in the order they stand, the image count and Generate
// included, and each stop draws its focus in the light, dark and high-contrast looks; the form
// says where the images go.
TEST_F(PanelViewTest, TheLocalFormWorksFromTheKeyboard) {
    settings().setValue("generation.advanced.expanded", true);
    auto v = localPanel();
    ASSERT_EQ(v->mainState(), State::local);
    QApplication::setActiveWindow(v.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(v.get()));
    auto* editor = v->localForm()->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(editor);
    editor->setFocus();
    QTest::keyClicks(editor, "harbour at night");
    settle(*v);
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(pumpUntil([&] { return queue.jobs.size() == 1; }));
    EXPECT_EQ(editor->toPlainText(), "harbour at night") << "no new line typed";
    EXPECT_EQ(queue.jobs.front().subfolder, std::optional<std::string>("renders"));
    settle(*v);

    // Where the images go, under the Generate button.
    GenerateFooter* footer = v->findChild<GenerateFooter*>();
    for (GenerateFooter* f : v->findChildren<GenerateFooter*>())
        if (f->isVisibleTo(v.get())) footer = f;
    ASSERT_TRUE(footer);
    EXPECT_TRUE(footer->destinationLabel()->isVisibleTo(v.get()));
    EXPECT_EQ(footer->destinationLabel()->accessibleName(), "Saves to Portraits / renders");
    EXPECT_EQ(footer->destinationLabel()->toolTip(), "Images are saved in /home/someone/Pictures/Portraits/renders");

    walkTheForm(*v, editor, *footer, "panel-local");
    EXPECT_EQ(editor->toPlainText(), "harbour at night") << "Tab typed nothing";
    applyAppearance(Appearance::light);
    footer->button()->setFocus(Qt::TabFocusReason);
    saveScreenshots(*v, "panel-local-generate-focused");
    footer->stepper()->setFocus(Qt::TabFocusReason);
    saveScreenshots(*v, "panel-local-count-focused");
}

// The ComfyUI form from the keyboard, as the local form: Ctrl+Return from the prompt editor sends
// the batch, and Tab goes through every field of the template (the starting image's drop well
// among them) and its Advanced section.
TEST_F(PanelViewTest, TheComfyUIFormWorksFromTheKeyboard) {
    settings().setValue("comfyUI.enabled", true);
    settings().setValue("generation.advanced.expanded", true);
    templateList = {imageTemplate("SDXL", {parameter("prompt", "text", textType(), V(""), PromptRole::positivePrompt, "6"),
                                           parameter("negative_prompt", "text", textType(), V(""), std::nullopt, "7"),
                                           parameter("seed", "seed", ofKind(ParameterType::Kind::seed), V(0)),
                                           parameter("steps", "steps", ParameterType::integer(1, 50), V(20)),
                                           parameter("width", "width", ParameterType::integer(64, 2048), V(1024), std::nullopt, "5"),
                                           parameter("height", "height", ParameterType::integer(64, 2048), V(1024), std::nullopt, "5"),
                                           parameter("denoise", "denoise", ParameterType::number(0, 1), V(1.0))})};
    auto& m = ready({B::comfyUI});
    auto v = view(m);
    ASSERT_EQ(v->mainState(), State::comfyUI);
    QApplication::setActiveWindow(v.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(v.get()));
    auto* editor = v->promptForm()->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(editor);
    editor->setFocus();
    QTest::keyClicks(editor, "a lighthouse at dusk");
    settle(*v);
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(comfy->submitted.size(), 1u) << "Ctrl+Return in the prompt sends the form";
    EXPECT_EQ(editor->toPlainText(), "a lighthouse at dusk");
    comfy->accept();
    settle(*v);
    v->refresh();
    EXPECT_EQ(v->comfyUIFooter()->destinationLabel()->accessibleName(), "Saves to Portraits / renders");
    ASSERT_TRUE(v->startingImageField());
    ASSERT_TRUE(v->startingImageField()->dropWell()->isVisibleTo(v.get())) << "the well is one of the stops";
    walkTheForm(*v, editor, *v->comfyUIFooter(), "panel-comfyui");
}

TEST_F(PanelViewTest, NotConnectedCardSaysWhyAndConnects) {
    settings().setValue("comfyUI.enabled", true);
    comfy->status = ScriptedComfyUI::Status::disconnected();
    auto& m = ready({B::comfyUI});
    auto v = view(m);
    EXPECT_EQ(v->mainState(), State::notConnected);
    EXPECT_EQ(v->notConnectedDescription()->text(), "Connect to ComfyUI to generate images.");
    QTest::mouseClick(v->connectButton(), Qt::LeftButton);
    EXPECT_EQ(comfy->connects, 1);
    saveScreenshots(*v, "panel-not-connected");
    comfy->host = false;
    v->refresh();
    EXPECT_EQ(v->notConnectedDescription()->text(), "Enter the ComfyUI server\u2019s host in Settings.");
    EXPECT_FALSE(v->connectButton()->isEnabled());
    comfy->host = true;
    comfy->status = ScriptedComfyUI::Status::error("The server did not answer", std::string("connection refused"));
    v->refresh();
    EXPECT_EQ(v->notConnectedDescription()->text(), "The server did not answer");
    EXPECT_EQ(v->notConnectedDescription()->toolTip(), "connection refused");
}

// The card follows the settings window as the user fills it in, over the real ComfyUI service and
// the settings window's own model: no host, then a host and a port, then the host taken away again,
// without the panel being shown anew in between.
TEST_F(PanelViewTest, TheNotConnectedCardFollowsTheSettingsAsTheyChange) {
    auto comfyUI = std::make_shared<ComfyUIService>(service.get(), std::make_shared<AppSettingsComfyUIDefaults>(*appSettings));
    comfyBackend = makeComfyUIPanelBackend(comfyUI);
    ComfyUIServiceSettingsBackend settingsBackend(comfyUI);
    PreferencesViewModel preferences(*appSettings, settingsBackend);
    preferences.load();
    preferences.setEnabled(true);
    auto& m = ready({B::comfyUI});
    auto v = view(m);
    ASSERT_EQ(v->mainState(), State::notConnected);
    EXPECT_EQ(v->notConnectedDescription()->text(), "Enter the ComfyUI server\u2019s host in Settings.");
    EXPECT_FALSE(v->connectButton()->isEnabled());

    preferences.setHost(QStringLiteral("127.0.0.1"));
    preferences.setPortString(QStringLiteral("8190"));
    EXPECT_TRUE(pumpUntil([&] { return v->connectButton()->isEnabled(); }, 2000)) << "the card kept the old settings";
    EXPECT_EQ(v->notConnectedDescription()->text(), "Connect to ComfyUI to generate images.");
    EXPECT_EQ(v->mainState(), State::notConnected);
    saveScreenshots(*v, "panel-not-connected-after-settings");

    preferences.setHost(QString());
    EXPECT_TRUE(pumpUntil([&] { return !v->connectButton()->isEnabled(); }, 2000));
    EXPECT_EQ(v->notConnectedDescription()->text(), "Enter the ComfyUI server\u2019s host in Settings.");
    // The service goes before the generation service it reports to.
    v.reset();
    model.reset();
    comfyBackend.reset();
}

TEST_F(PanelViewTest, TheLocalFormAndTheSetupState) {
    modelStore.setState(klein, LocalModelState::ready());
    settings().setValue("comfyUI.enabled", true);
    auto& m = ready({B::localMLX, B::comfyUI});
    m.saveBackend(B::localMLX);
    auto v = view(m);
    EXPECT_EQ(v->mainState(), State::local);
    EXPECT_TRUE(v->header()->isVisible());
    ASSERT_TRUE(v->moreOptionsButton()->isVisible());
    EXPECT_EQ(v->moreOptionsButton()->accessibleName(), "More Generation Options");
    m.local().setParameterValue("prompt", V("kept prompt"));
    m.local().setParameterValue("seed_mode", V("fixed"));
    ASSERT_EQ(v->moreOptionsButton()->menu()->actions().size(), 1);
    EXPECT_EQ(v->moreOptionsButton()->menu()->actions().front()->text(), "Reset to Model Defaults");
    v->moreOptionsButton()->menu()->actions().front()->trigger();
    EXPECT_EQ(m.local().parameterValues().at("prompt"), V("kept prompt"));
    EXPECT_EQ(m.local().parameterValues().at("seed_mode"), V("random"));
    saveScreenshots(*v, "panel-local");

    // ComfyUI off and no model ready: the setup, without the header (fewer than two backends).
    settings().setValue("comfyUI.enabled", false);
    modelStore.setState(klein, LocalModelState::notInstalled(0));
    modelStore.stateTable.clear();
    v->refresh();
    EXPECT_EQ(v->mainState(), State::setup);
    EXPECT_FALSE(v->header()->isVisible());
    EXPECT_FALSE(v->moreOptionsButton()->isVisibleTo(v.get()));
    // The setup card in place of the form, offering the catalogue's first model.
    settle(*v);
    ASSERT_TRUE(v->setupView()->isVisibleTo(v.get()));
    EXPECT_FALSE(v->setupView()->card()->isHidden());
    EXPECT_EQ(v->setupView()->card()->titleLabel()->text(), "Generate images on this computer");
    saveScreenshots(*v, "panel-setup");
}

// With this computer the only backend there is nothing to choose: the form shows no "Runs on" field
// and leaves no room for one, so the prompt sits as close under the header as it does under the
// field when there are two.
TEST_F(PanelViewTest, WithOneBackendTheFormHasNoRunsOnRow) {
    modelStore.setState(klein, LocalModelState::ready());
    auto& m = ready({B::localMLX});
    m.saveBackend(B::localMLX);
    auto v = view(m);
    ASSERT_EQ(v->mainState(), State::local);
    for (auto* field : v->findChildren<GenerationBackendField*>())
        EXPECT_FALSE(field->isVisibleTo(v.get())) << "a Runs on field is shown with one backend";
    // The prompt's label, the form's first row.
    const auto promptLabel = [](QWidget& panel) -> QLabel* {
        for (auto* label : panel.findChildren<QLabel*>())
            if (label->text() == "Prompt" && label->isVisibleTo(&panel)) return label;
        return nullptr;
    };
    QLabel* prompt = promptLabel(*v);
    ASSERT_TRUE(prompt);
    const int gap = prompt->mapTo(v.get(), QPoint(0, 0)).y() - v->header()->geometry().bottom();
    saveScreenshots(*v, "panel-local-one-backend");

    settings().setValue("comfyUI.enabled", true);
    auto& two = ready({B::localMLX, B::comfyUI});
    two.saveBackend(B::localMLX);
    auto w = view(two);
    ASSERT_EQ(w->mainState(), State::local);
    GenerationBackendField* shown = nullptr;
    for (auto* field : w->findChildren<GenerationBackendField*>())
        if (field->isVisibleTo(w.get())) shown = field;
    ASSERT_TRUE(shown) << "two backends show the field";
    QLabel* promptUnderField = promptLabel(*w);
    ASSERT_TRUE(promptUnderField);
    const int gapUnderField =
        promptUnderField->mapTo(w.get(), QPoint(0, 0)).y() - shown->mapTo(w.get(), QPoint(0, shown->height())).y();
    const int fieldUnderHeader = shown->mapTo(w.get(), QPoint(0, 0)).y() - w->header()->geometry().bottom();
    // The first row keeps the distance from the header that the field has with two backends.
    EXPECT_LE(gap, fieldUnderHeader + 2) << "the prompt is " << gap << " px under the header, the field "
                                         << fieldUnderHeader << " px; the prompt is " << gapUnderField
                                         << " px under the field";
}

// "Choose Image…" of the local form: the file dialog for one existing image, driven as a user
// would. A cancelled dialog changes nothing; a file that only has a picture's name is refused in
// the form's error line; a picture then becomes the form's starting image with its name shown and
// the refusal gone. Each dialog goes away when it closes. Then the look changes with the panel open.
TEST_F(PanelViewTest, ChooseImageOpensTheFileDialogAndItsChoiceBecomesTheStartingImage) {
    auto v = localPanel();
    auto& m = *model;
    ASSERT_EQ(v->mainState(), State::local);
    LocalGenerationFormView* form = v->localForm();
    auto* choose = form->findChild<QPushButton*>("chooseStartingImage");
    ASSERT_TRUE(choose);
    ASSERT_TRUE(choose->isVisibleTo(v.get()));

    const std::filesystem::path folder = std::filesystem::path(dir.path().toStdString()) / "Bilder für später";
    std::filesystem::create_directories(folder);
    const std::filesystem::path picture = folder / "Hafen am Abend 港.png";
    ASSERT_TRUE(QImage(640, 480, QImage::Format_RGB32).save(QString::fromStdString(picture.string()), "PNG"));
    const std::filesystem::path impostor = folder / "not a picture.png";
    { std::ofstream(impostor) << "plain text with a picture's name"; }

    // Opens the dialog, checks what it asks for, and answers it with a file (none: cancels).
    const auto answer = [&](const std::optional<std::filesystem::path>& file) {
        choose->click();
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = form->findChild<QFileDialog*>()) && dialog->isVisible(); }, 2000));
        EXPECT_EQ(dialog->windowTitle(), "Choose a Starting Image");
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_TRUE(dialog->nameFilters().join(" ").contains("*.png"));
        EXPECT_TRUE(dialog->nameFilters().join(" ").contains("*.jpg"));
        QPointer<QFileDialog> guard(dialog);
        if (file) {
            dialog->setDirectory(QString::fromStdString(file->parent_path().string()));
            dialog->selectFile(QString::fromStdString(file->string()));
            static_cast<QDialog*>(dialog)->accept();  // the dialog's own accept, which takes the chosen file
        } else {
            dialog->reject();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 2000)) << "the dialog is deleted when it closes";
    };

    answer(std::nullopt);
    settle(*v);
    EXPECT_FALSE(m.startingImage());
    EXPECT_FALSE(m.local().error());

    answer(impostor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.local().error().has_value(); }, 5000));
    EXPECT_TRUE(m.local().error()->starts_with("not a picture.png cannot be used as a starting image."))
        << *m.local().error();
    EXPECT_FALSE(m.startingImage());
    settle(*v);
    v->refresh();
    saveScreenshots(*v, "panel-local-refused-image");

    answer(picture);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.startingImage().has_value(); }, 5000));
    EXPECT_EQ(m.startingImage()->url, picture);
    EXPECT_EQ(m.startingImage()->name, picture.filename().string());
    EXPECT_EQ(m.startingImage()->width, 640);
    EXPECT_FALSE(m.local().error()) << "the refusal of the file before is gone";
    settle(*v);
    v->refresh();
    settle(*v);
    EXPECT_EQ(form->findChild<QLabel*>("startingImageName")->text(), QString::fromStdString(picture.filename().string()));
    EXPECT_TRUE(form->findPart("denoise")->isVisibleTo(v.get()));
    EXPECT_FALSE(choose->isVisibleTo(v.get())) << "an image in place is removed before another is chosen";
    saveScreenshots(*v, "panel-local-chosen-image");
    form->findChild<QPushButton*>("removeStartingImage")->click();
    settle(*v);
    v->refresh();
    settle(*v);
    EXPECT_FALSE(m.startingImage());
    EXPECT_TRUE(choose->isVisibleTo(v.get()));
    m.local().setError(std::string("A failure to show in each look."));
    settle(*v);
    v->refresh();

    // The look changes while the panel is open: the banner's text and the header's symbol follow.
    const auto lightestOpaque = [](const QIcon& icon) {
        const QImage image = icon.pixmap(16, 16).toImage();
        int lightest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > 200) lightest = std::max(lightest, image.pixelColor(x, y).lightness());
        return lightest;
    };
    for (const Appearance look : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(std::string(rawValue(look)));
        applyAppearance(look);
        settle(*v);
        auto* banner = form->findChild<QLabel*>("errorBanner");
        ASSERT_TRUE(banner);
        EXPECT_EQ(banner->palette().color(QPalette::WindowText), systemColors(look).label);
        if (look == Appearance::dark) EXPECT_GT(lightestOpaque(v->moreOptionsButton()->icon()), 160);
        else EXPECT_LT(lightestOpaque(v->moreOptionsButton()->icon()), 100);
    }
}

TEST_F(PanelViewTest, BannersForTheSourceTheFailureAndALongNotice) {
    settings().setValue("comfyUI.enabled", true);
    auto& m = ready({B::comfyUI});
    m.setSource(GenerationSource{QUuid::createUuid(), "cat.png"});
    QString longNotice;
    while (longNotice.size() < 10 * 1024) longNotice += "Steps 40 is outside this template's range (1\u201330). ";
    m.setNotice(longNotice.toStdString());
    GenerationJob failed;
    failed.id = QUuid::createUuid();
    failed.projectID = project;
    service->addJob(failed);
    service->markEnded(failed.id, GenerationJobStatus::failed("Out of memory on the server"));
    auto v = view(m);
    EXPECT_TRUE(v->sourceBanner()->isVisible());
    EXPECT_EQ(v->sourceBanner()->text(), "Prompt and settings from cat.png");
    EXPECT_TRUE(v->failureBanner()->isVisible());
    // A notice this long scrolls, inside its bound of two fifths of the panel (more room than the
    // other banners' 120 points, so that a reuse's notice is read whole).
    EXPECT_TRUE(v->noticeBanner()->scrollsMessage());
    EXPECT_EQ(v->noticeBanner()->messageHeightBound(), v->height() * 2 / 5);
    EXPECT_LE(v->noticeBanner()->messageArea()->height(), v->height() * 2 / 5);
    EXPECT_TRUE(v->failureBanner()->messageHeightBound() == GenerationBanner::maximumMessageHeight);
    EXPECT_EQ(v->header()->badge()->count(), 1);
    saveScreenshots(*v, "panel-banners");
    EXPECT_EQ(v->header()->badge()->toolTip(), "Failed generations");
    QTest::mouseClick(v->header()->badge(), Qt::LeftButton);
    EXPECT_TRUE(v->isJobsPopoverVisible());
    QTest::mouseClick(v->header()->badge(), Qt::LeftButton);
    EXPECT_FALSE(v->isJobsPopoverVisible());
    QTest::mouseClick(v->failureBanner()->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(service->job(failed.id));
    QTest::mouseClick(v->noticeBanner()->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(m.notice());
}

TEST_F(PanelViewTest, TheLifecycleConnectsOnceAfterADelayWhenComfyUIIsChosen) {
    settings().setValue("comfyUI.enabled", true);
    comfy->status = ScriptedComfyUI::Status::disconnected();
    auto& m = make();
    GenerationPanelLifecycle lifecycle(m, project, &settings());
    lifecycle.setEnabled(true);
    EXPECT_TRUE(m.hasStartedObserving());
    EXPECT_EQ(m.templates().size(), 2u);
    EXPECT_TRUE(lifecycle.hasPendingConnect());
    EXPECT_EQ(comfy->connects, 0);
    ASSERT_TRUE(pumpUntil([&] { return comfy->connects == 1; }));
    comfy->host = false;
    m.saveBackend(B::localMLX);
    m.saveBackend(B::comfyUI);
    EXPECT_FALSE(lifecycle.hasPendingConnect());  // no host: no attempt
}

TEST_F(PanelViewTest, EachPromptFieldHasASnippetLibraryOfItsOwn) {
    // The snippets on a real store; the two prompt fields of a template with a positive and a
    // negative prompt (the second under "Advanced").
    auto store = LibraryStore::openInMemory();
    PromptLibraryService library(store->viewContext());
    library.createSnippet("Golden hour", "warm light, long shadows", std::string("positive"));
    library.createSnippet("Film look", "35mm film, grain", std::string("positive"));
    library.createSnippet("No blur", "blurry, out of focus", std::string("negative"));
    QUndoStack undo;
    settings().setValue("comfyUI.enabled", true);
    settings().setValue("generation.advanced.expanded", true);
    templateList = {imageTemplate("SDXL", {parameter("prompt", "text", textType(), V(""), PromptRole::positivePrompt, "6"),
                                           parameter("negative_prompt", "text", textType(), V(""), PromptRole::negativePrompt, "7"),
                                           parameter("seed", "seed", ofKind(ParameterType::Kind::seed), V(0))}),
                    seedTemplate("B")};
    auto& m = ready({B::comfyUI});
    m.setSelectedTemplateID(std::string("SDXL"));
    auto v = view(m, &library, &undo);
    ASSERT_EQ(v->mainState(), State::comfyUI);
    // The local form (on a page of its own) has its prompt field too, with a library of its own.
    auto* localForm = v->findChild<LocalGenerationFormView*>();
    ASSERT_TRUE(localForm);
    QList<PromptFieldView*> fields;
    for (PromptFieldView* field : v->findChildren<PromptFieldView*>())
        if (!localForm->isAncestorOf(field)) fields.push_back(field);
    ASSERT_EQ(fields.size(), 2);
    const QList<PromptFieldView*> localFields = localForm->findChildren<PromptFieldView*>();
    ASSERT_FALSE(localFields.isEmpty());
    for (PromptFieldView* field : localFields) {
        PromptLibraryPopoverViewModel* own = GenerationPanelView::snippetLibraryOf(field);
        ASSERT_TRUE(own);
        for (PromptFieldView* other : fields) EXPECT_NE(own, GenerationPanelView::snippetLibraryOf(other));
    }
    PromptFieldView* positive = fields[0]->parameter().id == "prompt" ? fields[0] : fields[1];
    PromptFieldView* negative = positive == fields[0] ? fields[1] : fields[0];
    QPointer<PromptLibraryPopoverViewModel> positiveLibrary = GenerationPanelView::snippetLibraryOf(positive);
    QPointer<PromptLibraryPopoverViewModel> negativeLibrary = GenerationPanelView::snippetLibraryOf(negative);
    ASSERT_TRUE(positiveLibrary && negativeLibrary);
    EXPECT_NE(positiveLibrary.data(), negativeLibrary.data());
    EXPECT_EQ(GenerationPanelView::snippetLibraryOf(v.get()), nullptr);

    // Opening one field's library shows its own category and leaves the other's state alone.
    QTest::mouseClick(positive->snippetButton(), Qt::LeftButton);
    settle(*v);
    EXPECT_EQ(positiveLibrary->category(), std::optional<std::string>("positive"));
    EXPECT_EQ(positiveLibrary->snippets().size(), 2u);
    positiveLibrary->setSearchText("film");
    EXPECT_EQ(positiveLibrary->snippets().size(), 1u);
    QTest::mouseClick(negative->snippetButton(), Qt::LeftButton);
    settle(*v);
    EXPECT_EQ(libraryUses, 2) << "each opening of the library is a use";
    EXPECT_EQ(negativeLibrary->category(), std::optional<std::string>("negative"));
    ASSERT_EQ(negativeLibrary->snippets().size(), 1u);
    EXPECT_EQ(negativeLibrary->snippets().front()->title(), "No blur");
    EXPECT_EQ(positiveLibrary->category(), std::optional<std::string>("positive"));
    EXPECT_EQ(positiveLibrary->searchText(), "film");
    // The popover is the negative field's: choosing its row inserts into that field.
    // (The popover belongs to the button it opened from.)
    const QList<PromptLibraryPopoverView*> popovers = negative->findChildren<PromptLibraryPopoverView*>();
    ASSERT_EQ(popovers.size(), 1);
    PromptLibraryPopoverView* popover = popovers.front();
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(positive->findChildren<PromptLibraryPopoverView*>().size(), 1);
    ASSERT_TRUE(popover);
    popover->insertRow(0, false);
    settle(*v);
    EXPECT_EQ(m.parameterValues().at("negative_prompt"), V("blurry, out of focus"));
    EXPECT_NE(m.parameterValues().count("prompt") ? m.parameterValues().at("prompt") : V(""), V("blurry, out of focus"));

    // The libraries go with their fields when another template's form replaces them.
    QPointer<PromptFieldView> positiveField(positive);
    m.setSelectedTemplateID(std::string("B"));
    v->refresh();
    // The old form goes with a deferred delete, which only an event loop of its own level delivers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(positiveField);
    EXPECT_FALSE(positiveLibrary);
    EXPECT_FALSE(negativeLibrary);
    QList<PromptFieldView*> next;
    for (PromptFieldView* field : v->findChildren<PromptFieldView*>())
        if (!localForm->isAncestorOf(field)) next.push_back(field);
    ASSERT_EQ(next.size(), 1);
    ASSERT_TRUE(GenerationPanelView::snippetLibraryOf(next.front()));
    EXPECT_EQ(GenerationPanelView::snippetLibraryOf(next.front())->searchText(), "");
}

TEST_F(PanelViewTest, TheComfyUIFormTakesItsStartingImageThroughTheFieldsDropWell) {
    settings().setValue("comfyUI.enabled", true);
    templateList = {imageTemplate("SDXL", {parameter("prompt", "text", textType(), V(""), PromptRole::positivePrompt, "6"),
                                           parameter("denoise", "denoise", ParameterType::number(0, 1), V(1.0))}),
                    loadImageTemplate("Inpaint", {parameter("prompt", "text", textType(), V(""), PromptRole::positivePrompt, "6"),
                                                  parameter("denoise", "denoise", ParameterType::number(0, 1), V(1.0))})};
    auto& m = ready({B::comfyUI});
    m.setSelectedTemplateID(std::string("SDXL"));
    const QUuid mediaID = QUuid::createUuid();
    m.setSource(GenerationSource{mediaID, "harbour-at-dawn.png"});
    auto v = view(m);
    ASSERT_EQ(v->mainState(), State::comfyUI);
    StartingImageField* field = v->startingImageField();
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->isVisibleTo(v.get()));
    EXPECT_FALSE(field->selection());
    EXPECT_TRUE(field->dropWell()->isVisibleTo(v.get()));
    // The reused file is offered, named without its extension; it asks the window to start from it.
    ASSERT_TRUE(field->useSourceButton()->isVisibleTo(v.get()));
    EXPECT_EQ(field->useSourceButton()->text(), "Use harbour-at-dawn");
    QTest::mouseClick(field->useSourceButton(), Qt::LeftButton);
    ASSERT_EQ(startRequests.size(), 1u);
    EXPECT_EQ(startRequests.front(), std::make_pair(mediaID, std::string("harbour-at-dawn.png")));
    saveScreenshots(*v, "panel-comfyui-starting-image-empty");

    // Two files dropped from the file manager: the first is read (off the GUI thread) and shown
    // with its thumbnail; the denoise takes the starting image's strength.
    const auto first = picture("dunes.png", 640, 400, QColor(200, 120, 40));
    const auto second = picture("other.png", 32, 32, Qt::blue);
    ASSERT_TRUE(drop(*field, {first, second}));
    ASSERT_TRUE(pumpUntil([&] { return m.startingImage().has_value() && !m.isReadingStartingImage(); }));
    settle(*v);
    v->refresh();
    ASSERT_TRUE(field->selection());
    EXPECT_EQ(field->selection()->url, first);
    EXPECT_EQ(field->nameLabel()->text(), "dunes.png");
    ASSERT_TRUE(field->selection()->thumbnail);
    EXPECT_EQ(field->selection()->thumbnail->width(), 256);
    EXPECT_EQ(field->thumbnailLabel()->pixmap().toImage().pixelColor(
                  field->thumbnailLabel()->pixmap().width() / 2, field->thumbnailLabel()->pixmap().height() / 2),
              QColor(200, 120, 40));
    EXPECT_EQ(m.parameterValues().at("denoise"), V(GenerationPanelViewModel::startingImageDenoise));
    saveScreenshots(*v, "panel-comfyui-starting-image");

    // A file that is no image is refused by the panel with its reason, and the selection stays.
    const auto text = std::filesystem::path(dir.path().toStdString()) / "notes.png";
    { std::ofstream(text) << "not a picture"; }
    ASSERT_TRUE(drop(*field, {text}));
    ASSERT_TRUE(pumpUntil([&] { return !m.isReadingStartingImage(); }));
    v->refresh();
    ASSERT_TRUE(m.error());
    EXPECT_EQ(m.error()->rfind("notes.png cannot be used as a starting image. ", 0), 0u) << *m.error();
    EXPECT_TRUE(v->errorBanner()->isVisible());
    EXPECT_EQ(field->selection()->url, first);

    // A template that cannot start from an image keeps the chosen one visible with the reason, so
    // that it can be removed.
    m.setSelectedTemplateID(std::string("Inpaint"));
    v->refresh();
    settle(*v);  // the new form is shown on the next turn of the event loop
    field = v->startingImageField();
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->isVisibleTo(v.get()));
    ASSERT_TRUE(field->message());
    EXPECT_EQ(field->message()->toStdString(), *m.startingImageProblem());
    saveScreenshots(*v, "panel-comfyui-starting-image-refused");
    QTest::mouseClick(field->removeButton(), Qt::LeftButton);
    v->refresh();
    settle(*v);
    EXPECT_FALSE(m.startingImage());
    EXPECT_FALSE(field->isVisibleTo(v.get()));
    EXPECT_TRUE(std::filesystem::exists(first));  // the file is only forgotten
}

}  // namespace panel_view_test
}  // namespace
