#include "Vardel/components/appearance.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/row_button.h"
#include "Vardel/genpanel/tests/panel_fixture.h"
#include "Vardel/genpanel/views/generate_footer.h"
#include "Vardel/genpanel/views/generation_banner.h"
#include "Vardel/genpanel/views/generation_panel_view.h"
#include "Vardel/genpanel/views/tests/panel_screenshots.h"
#include "Vardel/localform/views/local_generation_form_view.h"

#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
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

class PanelViewTest : public PanelTest {
protected:
    std::unique_ptr<GenerationPanelView> view(GenerationPanelViewModel& m) {
        GenerationPanelView::Environment env;
        env.appDefaults = &settings();
        env.selectedSubfolder = [] { return std::optional<std::string>("renders"); };
        auto v = std::make_unique<GenerationPanelView>(m, project, "Portraits", env);
        v->resize(340, 720);
        v->show();
        settle(*v);
        v->refresh();
        settle(*v);
        return v;
    }
};

}  // namespace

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
    saveScreenshots(*v, "panel-setup");
}

// "Choose Image…" of the local form: the file dialog for one existing image, driven as a user
// would. A cancelled dialog changes nothing; a file that only has a picture's name is refused in
// the form's error line; a picture then becomes the form's starting image with its name shown and
// the refusal gone. Each dialog goes away when it closes. Then the look changes with the panel open.
TEST_F(PanelViewTest, ChooseImageOpensTheFileDialogAndItsChoiceBecomesTheStartingImage) {
    modelStore.setState(klein, LocalModelState::ready());
    auto& m = ready({B::localMLX});
    m.saveBackend(B::localMLX);
    m.local().setSelectedModelID(klein);
    auto v = view(m);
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
    EXPECT_TRUE(v->noticeBanner()->scrollsMessage());
    EXPECT_LE(v->noticeBanner()->messageArea()->height(), GenerationBanner::maximumMessageHeight);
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
