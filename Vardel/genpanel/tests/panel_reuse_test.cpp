/*
 * Drives the panel's ways of bringing settings back into its form: from a media file, from a
 * history entry, from an image taken as the starting image, and through Try Again. Image reads run
 * in the background, so the event loop has to be pumped before their result can be checked,
 * whereas the other calls are judged by their return value and the notice they leave. The
 * fixture's settings store, template list, scripted ComfyUI and local queue outlive a panel, so
 * loops that build a new panel per case set up again whatever the case depends on. Refusals are
 * tested as closely as successes: a refused request has to leave the user's form as it was.
 */
#include "Vardel/genfields/settings_reuse.h"
#include "Vardel/genpanel/comfyui_settings_restore.h"
#include "Vardel/genpanel/tests/panel_fixture.h"

#include "Vardel/scanning/media_file_reader.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"

#include <QImage>

#include <gtest/gtest.h>

#include <fstream>

using namespace vardel;
using namespace vardel::test;
using B = GenerationBackendID;

namespace {
namespace panel_reuse_test {

// Closing sentence of the notice for a file reuse that succeeded. It has no leading space, so the
// literals joined to it end with one.
const std::string reviewSentence =
    "Review before you generate: the file may not record every setting, model version or workflow.";

const std::filesystem::path fixtures = std::filesystem::path(VARDEL_FIXTURES_DIR) / "generator-files" / "sd-parsers";

// Takes the same route as a library scan: the file is read, applied to a media entity in an
// in-memory store, and the settings are taken from that entity. A file without generation settings
// gives an empty value instead of failing, so a caller has to check the fields it needs before
// dereferencing them.
MediaGenerationSettings readSettings(const std::string& fileName) {
    ScannedFile file;
    file.url = fixtures / fileName;
    file.relativePath = fileName;
    auto store = LibraryStore::openInMemory();
    auto media = store->viewContext().insert<MediaEntity>();
    media->apply(readMetadata(file, false, MediaReaders::standard()));
    return MediaGenerationSettings::of(*media).value_or(MediaGenerationSettings{});
}

// The ids are new on each call, so no two requests look like a repeat of one another. The default
// name cat.png is the one quoted in the expected notices.
GenerationSettingsRequest request(MediaGenerationSettings settings, std::string fileName = "cat.png") {
    return {QUuid::createUuid(), std::move(settings), {QUuid::createUuid(), std::move(fileName)}};
}

class ReuseTest : public PanelTest {
protected:
    // Leaves the pixels uninitialised, since just the size and readability of the picture matter
    // here. A second call with the same name overwrites the first file, and a failed save is
    // reported but still returns the path.
    std::filesystem::path png(const std::string& name, int w = 64, int h = 48) {
        const auto path = std::filesystem::path(dir.path().toStdString()) / name;
        EXPECT_TRUE(QImage(w, h, QImage::Format_RGB32).save(QString::fromStdString(path.string())));
        return path;
    }
    // Starts the read and pumps the event loop until its future finishes, which also happens when
    // the image is refused. A finished future is therefore no proof of success: callers look at
    // startingImage() or the notice. The assertion leaves this helper alone, not the calling test.
    void take(GenerationPanelViewModel& m, const std::filesystem::path& path, std::vector<B> available) {
        QFuture<void> f = m.useAsStartingImage(path, path.filename().string(), available);
        ASSERT_TRUE(pumpUntil([&] { return f.isFinished(); }));
    }
};

TEST_F(ReuseTest, AComfyUIMadeFileFillsTheTemplateAndSaysWhatWasKept) {
    if (!std::filesystem::exists(fixtures)) GTEST_SKIP() << "no generator files at " << fixtures;
    // The server offers this file's checkpoint, yet the notice below still lists the model,
    // sampler and scheduler as having no setting, because template A declares just prompt, seed,
    // steps and denoise.
    comfy->lists.availableCheckpoints = {"v1-5-pruned-emaonly.ckpt"};
    comfy->lists.availableSamplers = {"euler"};
    comfy->lists.availableSchedulers = {"normal"};
    auto& m = ready();
    const MediaGenerationSettings settings = readSettings("img2img_cropped.png");
    ASSERT_TRUE(settings.prompt && settings.seed);
    ASSERT_TRUE(m.applySettingsRequest(request(settings, "img2img_cropped.png"), {B::comfyUI}));
    EXPECT_EQ(m.parameterValues().at("prompt"), V(*settings.prompt));
    // This seed does not fit in 32 bits, so the check also covers that the value is not cut short
    // on its way from the file to the form. The seed mode becomes fixed along with it.
    EXPECT_EQ(m.parameterValues().at("seed"), V(std::int64_t(280823642470253)));
    EXPECT_EQ(m.parameterValues().at("seed_mode"), V("fixed"));
    ASSERT_TRUE(m.source());
    EXPECT_EQ(m.source()->fileName, "img2img_cropped.png");
    // Denoise is the one value the template could take but does not: the file's 0.87 belongs to an
    // input image that is not carried over, so the form stays at 1 and the notice says why. The
    // number is printed with its full floating-point digits.
    EXPECT_EQ(*m.notice(),
              "Settings from img2img_cropped.png are in the A template. Nothing has been generated. It does not identify a "
              "ComfyUI template, so its settings went to the one selected. Denoise: 0.8700000000000001 applies to an "
              "input or upscaled image, which Reuse Settings does not carry; kept 1. A has no setting for: negative "
              "prompt, cfg scale, size, model, sampler, scheduler. " + reviewSentence);
}

TEST_F(ReuseTest, EveryBranchOfAFileReuseWritesItsOwnNotice) {
    MediaGenerationSettings withModel;
    withModel.prompt = "a fox";
    withModel.model = "flux2-klein";
    // One row per outcome. localMatches chooses the file's model name: flux2-klein, which the
    // fixture maps to a local model, or mystery.safetensors, which it does not. current is the
    // backend in use before the request, backendAfter the one expected afterwards. modelReady
    // comes last so that rows can leave out its default.
    struct Case {
        const char* name;
        std::vector<B> available;
        bool localMatches;
        bool emptyTemplates;
        B current;
        bool ok;
        B backendAfter;
        std::string notice;
        bool modelReady = true;
    };
    // A matching local model moves the panel to this computer when that is available, even from
    // ComfyUI; without it the settings go to the selected template with a remark. An unknown model
    // leaves the panel on its current backend, so the two rows with mystery.safetensors and both
    // backends differ just in where they start and end.
    const std::vector<Case> cases = {
        {"no backend", {}, false, false, B::comfyUI, false, B::comfyUI,
         "Turn on ComfyUI in Settings, or use a computer that supports local generation, to use these settings."},
        {"no template", {B::comfyUI}, false, true, B::comfyUI, false, B::comfyUI,
         "No ComfyUI template is available to receive these settings. Choose one in the panel and try again."},
        {"a local model, only ComfyUI", {B::comfyUI}, true, false, B::comfyUI, true, B::comfyUI,
         "Settings from cat.png are in the A template. Nothing has been generated. Its model (flux2-klein) runs on this "
         "computer, which is not available. It does not identify a ComfyUI template, so its settings went to the one "
         "selected. A has no setting for: model. Not in the file, so kept as they were: seed, steps, denoise. " + reviewSentence},
        {"a local model, both", {B::localMLX, B::comfyUI}, true, false, B::comfyUI, true, B::localMLX,
         "Settings from cat.png are in This Computer (FLUX.2 Klein 4B). Nothing has been generated. Not in the file, so kept as they were: "
         "Steps. " + reviewSentence},
        {"unknown model, both, on ComfyUI", {B::localMLX, B::comfyUI}, false, false, B::comfyUI, true, B::comfyUI,
         "Settings from cat.png are in the A template. Nothing has been generated. It does not identify a ComfyUI "
         "template, so its settings went to the one selected. A has no setting for: model. Not in the file, so kept as they were: seed, "
         "steps, denoise. " + reviewSentence},
        {"unknown model, both, on this computer", {B::localMLX, B::comfyUI}, false, false, B::localMLX, true, B::localMLX,
         "Settings from cat.png are in This Computer (FLUX.2 Klein 4B). Nothing has been generated. ComfyUI is not "
         "connected, so its models could not be checked; connect it and use the settings again to match the model "
         "there. Not in the file, so kept as they were: Steps. " + reviewSentence},
        {"a local model, both, none downloaded", {B::localMLX, B::comfyUI}, true, false, B::comfyUI, true, B::localMLX,
         "Settings from cat.png are in This Computer (FLUX.2 Klein 4B). Nothing has been generated. No model is "
         "downloaded yet: download one before you generate with these settings. Not in the file, so kept as they were: "
         "Steps. " + reviewSentence, false},
    };
    for (const Case& c : cases) {
        modelStore.setState(klein, c.modelReady ? LocalModelState::ready() : LocalModelState::notInstalled(0));
        // The template list has to be set before loadTemplatesIfNeeded(), because the fixture's
        // loader copies it at that moment.
        if (c.emptyTemplates) templateList.clear();
        else templateList = {seedTemplate("A")};
        auto& m = make();
        m.startObserving();
        m.setProject(project, {c.current});
        m.saveBackend(c.current);
        m.loadTemplatesIfNeeded();
        const auto path = png("start.png");
        take(m, path, {B::comfyUI, B::localMLX});
        // Taking an image can itself switch the backend when the selected template cannot use one,
        // so the row's starting backend is saved again before the request.
        m.saveBackend(c.current);
        // Four differs from the single image a successful reuse leaves behind, so the checks below
        // can tell a kept count from a reset one.
        m.setImageCount(4);
        MediaGenerationSettings fileSettings = withModel;
        if (!c.localMatches) fileSettings.model = "mystery.safetensors";
        const bool ok = m.applySettingsRequest(request(fileSettings), c.available);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(m.backend(), c.backendAfter) << c.name;
        EXPECT_EQ(m.notice().value_or(""), c.notice) << c.name;
        EXPECT_EQ(m.source().has_value(), c.ok) << c.name;
        if (c.available.empty() || !c.ok) {
            // Nothing lost: the starting image and the count are back.
            EXPECT_TRUE(m.startingImage()) << c.name;
            EXPECT_EQ(m.imageCount(), 4) << c.name;
            // Reads the stored choice and not just the panel's own state, so a refused request
            // cannot change the backend remembered for this project.
            EXPECT_EQ(settings().value(backendKey()).toString().toStdString(), std::string(rawValue(c.current))) << c.name;
        } else {
            // A successful reuse drops the user's starting image and sets the count back to one,
            // since the form now describes the file's settings.
            EXPECT_FALSE(m.startingImage()) << c.name;
            EXPECT_EQ(m.imageCount(), 1) << c.name;
        }
        if (c.ok) {
            EXPECT_TRUE(m.notice()->ends_with(reviewSentence)) << c.name;
        }
    }
}

TEST_F(ReuseTest, HistoryEntriesComeBackIntoTheirTemplateWithTheirNotes) {
    const WorkflowTemplate portrait = seedTemplate("A");
    struct Case {
        const char* name;
        HistoryRunSettings entry;
        std::vector<B> available;
        bool withStartingImage;
        bool ok;
        std::optional<std::string> notice;
    };
    // The base entry is complete for template A, so it produces no remark by itself. The two
    // variants change one aspect: noSteps lacks a parameter, and fromImage records a source image
    // with a denoise of 0.4.
    GenerationValues full = {{"prompt", V("a fox")}, {"seed", V(42)}, {"steps", V(12)}, {"denoise", V(1.0)}};
    GenerationValues noSteps = {{"prompt", V("a fox")}, {"seed", V(42)}, {"denoise", V(1.0)}};
    GenerationValues fromImage = full;
    fromImage["sourceImage"] = V("in.png");
    fromImage["denoise"] = V(0.4);
    const std::vector<Case> cases = {
        {"upscale", {B::localUpscale, "x", "Upscale", full}, {B::comfyUI}, false, false,
         "Upscale settings cannot be reused in the generation panel."},
        {"unknown generator", {std::nullopt, "x", "Old", full}, {B::comfyUI}, false, false,
         "These settings come from a generator Vardel no longer has."},
        {"local not available", {B::localMLX, "m", "Model", full}, {B::comfyUI}, false, false,
         "Local generation is not available on this computer."},
        {"ComfyUI turned off", {B::comfyUI, "A", "A", full}, {}, false, false,
         "Turn on ComfyUI in Settings to use these settings."},
        {"deleted template", {B::comfyUI, "gone", "Portrait", full}, {B::comfyUI}, false, false,
         "The template it used (Portrait) is no longer available."},
        {"no template id", {B::comfyUI, std::nullopt, "Portrait", full}, {B::comfyUI}, false, false,
         "The template it used (Portrait) is no longer available."},
        {"missing steps", {B::comfyUI, "A", "A", noSteps}, {B::comfyUI}, false, true,
         "Not in this entry, so left as they were: steps."},
        {"made from an image, none set", {B::comfyUI, "A", "A", fromImage}, {B::comfyUI}, false, true,
         "Denoise is the template's default, since the starting image it used is not restored."},
        {"an image set, denoise 1", {B::comfyUI, "A", "A", full}, {B::comfyUI}, true, true,
         "Denoise is the starting image default, since 1 would ignore the image you have set."},
        {"nothing to say", {B::comfyUI, "A", "A", full}, {B::comfyUI}, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        // The wanted template is second in the list and the other one is selected, so ending on A
        // proves that the entry's template id was followed and not the list's first choice.
        templateList = {seedTemplate("Other"), portrait};
        auto& m = ready({B::comfyUI});
        m.setSelectedTemplateID(std::string("Other"));
        if (c.withStartingImage) take(m, png("start.png"), {B::comfyUI});
        // An older notice is put in place because the row with nothing to say expects none at all:
        // a reuse has to clear what was shown before.
        m.setNotice("before");
        const bool ok = m.reuseHistorySettings(c.entry, c.available);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(m.notice(), c.notice) << c.name;
        if (!ok) {
            EXPECT_EQ(m.selectedTemplateID(), "Other") << c.name;
            continue;
        }
        EXPECT_EQ(m.selectedTemplateID(), "A") << c.name;
        EXPECT_EQ(m.parameterValues().at("seed"), V(42)) << c.name;
        EXPECT_EQ(m.parameterValues().at("seed_mode"), V("fixed")) << c.name;
        // Denoise follows the form's image, not the entry's. With an image set, the entry's 1.0
        // becomes 0.6, as 1 would ignore that image; without one, the entry's 0.4 becomes the
        // template default of 1.0.
        const V denoise = m.parameterValues().at("denoise");
        if (c.withStartingImage) EXPECT_EQ(denoise, V(0.6)) << c.name;
        else EXPECT_EQ(denoise, V(1.0)) << c.name;
        EXPECT_EQ(m.backend(), B::comfyUI) << c.name;
    }
}

TEST_F(ReuseTest, UseAsStartingImageChoosesTheBackendAndKeepsDenoiseSensible) {
    modelStore.setState(klein, LocalModelState::ready());
    templateList = {seedTemplate("Able"), loadImageTemplate("Unable", {parameter("prompt", "text", textType()),
                                                                        parameter("denoise", "denoise", ParameterType::number(0, 1), V(1.0))})};
    auto& m = ready({B::localMLX, B::comfyUI});
    m.saveBackend(B::comfyUI);

    // With no backend available there is nothing to read, so the future is already finished on
    // return and the notice can be checked without pumping.
    QFuture<void> none = m.useAsStartingImage(png("a.png"), "a.png", {});
    EXPECT_TRUE(none.isFinished());
    EXPECT_EQ(m.notice(), "A starting image needs local generation on this computer or a ComfyUI server. Turn on ComfyUI "
                          "in Settings to use one.");
    m.useAsStartingImage(std::nullopt, "lost.png", {B::comfyUI});
    EXPECT_EQ(m.notice(), "lost.png cannot be used as a starting image: its file is missing or cannot be accessed.");

    // The name ends in .png but the content is text, so the refusal has to come from decoding the
    // file. The temporary stream closes at the end of its statement, which gets the text to disk
    // before the read starts.
    const auto text = std::filesystem::path(dir.path().toStdString()) / "notes.png";
    std::ofstream(text) << "this is no picture";
    take(m, text, {B::comfyUI});
    EXPECT_FALSE(m.startingImage());
    EXPECT_EQ(m.notice(), "notes.png cannot be used as a starting image. The starting image could not be read as a still "
                          "image. Replace it or remove it to generate without one.");

    take(m, png("big.png", 300, 200), {B::localMLX, B::comfyUI});
    ASSERT_TRUE(m.startingImage());
    EXPECT_EQ(m.backend(), B::comfyUI);  // the template can take it
    EXPECT_EQ(m.startingImage()->width, 300);
    ASSERT_TRUE(m.startingImage()->thumbnail);
    // The thumbnail's longer side is limited to 256 while the recorded width stays that of the
    // file, 300.
    EXPECT_LE(std::max(m.startingImage()->thumbnail->width(), m.startingImage()->thumbnail->height()), 256);
    // The successful read also clears the refusal left by notes.png.
    EXPECT_EQ(m.notice(), std::nullopt);
    // Setting an image lowers the denoise from 1.0 to 0.6, and removing it brings 1.0 back.
    EXPECT_EQ(m.parameterValues().at("denoise"), V(0.6));
    EXPECT_EQ(m.comfyUIStartingImage()->name, "big.png");
    m.removeStartingImage();
    EXPECT_EQ(m.parameterValues().at("denoise"), V(1.0));

    m.setSelectedTemplateID(std::string("Unable"));
    take(m, png("c.png"), {B::localMLX, B::comfyUI});
    // Now the selected template cannot start from an image, so the panel switches to this computer
    // and stores that choice for the project.
    EXPECT_EQ(m.backend(), B::localMLX);
    EXPECT_EQ(settings().value(backendKey()).toString(), "localMLX");
    // Going back to ComfyUI with the image still set creates the conflict that the switch above
    // avoided.
    m.saveBackend(B::comfyUI);
    EXPECT_EQ(m.startingImageProblem(),
              "The Unable template cannot use a starting image. Choose a template that starts from an empty latent image, "
              "or remove the starting image.");
    // Filling the prompt rules out an empty one as the reason for the block, so the validation
    // message has to be the image problem.
    m.setParameterValue("prompt", V("cat"));
    EXPECT_FALSE(m.canGenerate());
    EXPECT_EQ(m.validationMessage(), m.startingImageProblem());
    EXPECT_FALSE(m.comfyUIStartingImage());
}

TEST_F(ReuseTest, AStartingImageReadThatArrivesAfterARemovalIsDropped) {
    auto& m = ready({B::comfyUI});
    QFuture<void> f = m.useAsStartingImage(png("late.png"), "late.png", {B::comfyUI});
    // The event loop has not run since the read began, so the removal comes first and the late
    // result has to be discarded. The busy flag has to be cleared too, or the form would look as
    // if it were still reading.
    m.removeStartingImage();
    ASSERT_TRUE(pumpUntil([&] { return f.isFinished(); }));
    EXPECT_FALSE(m.startingImage());
    EXPECT_FALSE(m.isReadingStartingImage());
}

// Try Again runs one image whatever the form's count, on either backend, and an entry that
// cannot be loaded leaves the form as it was, its starting image included.
TEST_F(ReuseTest, TryAgainRunsOneImageAndAFailedLoadPutsTheFormBack) {
    modelStore.setState(klein, LocalModelState::ready());
    GenerationValues full = {{"prompt", V("a fox")}, {"seed", V(42)}, {"steps", V(12)}, {"denoise", V(1.0)}};
    {
        SCOPED_TRACE("ComfyUI, count 8");
        templateList = {seedTemplate("A")};
        auto& m = ready({B::comfyUI});
        m.setImageCount(8);
        ASSERT_TRUE(m.tryAgain({B::comfyUI, "A", "A", full}, {B::comfyUI}, project, std::string("day 2")));
        ASSERT_EQ(comfy->submitted.size(), 1u);
        comfy->accept();
        ASSERT_TRUE(pumpUntil([&] { return m.comfyUIBatch().isFinished(); }));
        // Checked again after the answer: a batch can wait for one image before it submits the
        // next, so a single submission before accept() would not rule out a batch of eight.
        EXPECT_EQ(comfy->submitted.size(), 1u) << "exactly one image";
        EXPECT_EQ(m.imageCount(), 8) << "the form keeps its own count";
    }
    {
        SCOPED_TRACE("this computer, count 4");
        auto& m = ready({B::localMLX});
        m.saveBackend(B::localMLX);
        m.setImageCount(4);
        GenerationValues local = {{"prompt", V("a fox")}, {"seed", V(7)}, {"steps", V(4)}};
        ASSERT_TRUE(m.tryAgain({B::localMLX, klein, "FLUX.2 Klein 4B", local}, {B::localMLX}, project, std::nullopt));
        ASSERT_TRUE(pumpUntil([&] { return queue.enqueueCalls > 0; }));
        // The wait above ends at the first enqueue. This extra time lets any further job of a
        // batch of four arrive before the jobs are counted.
        pumpFor(50);
        EXPECT_EQ(queue.jobs.size(), 1u);
    }
    {
        SCOPED_TRACE("made from a starting image: loaded, nothing started");
        // Both containers are emptied together because accept() finds its submission from the
        // difference of their sizes. The scripted server is shared by the blocks of this test, so
        // the first block's submission would otherwise spoil the check for none.
        comfy->submitted.clear();
        comfy->pending.clear();
        templateList = {seedTemplate("A")};
        auto& m = ready({B::comfyUI});
        take(m, png("mine.png"), {B::comfyUI});
        GenerationValues fromImage = full;
        fromImage["sourceImage"] = V("in.png");
        // True here means that the entry was loaded, not that a run began. The sourceImage value
        // marks a result made from an image that cannot be restored, so the user gets a notice
        // instead of a run.
        ASSERT_TRUE(m.tryAgain({B::comfyUI, "A", "A", fromImage}, {B::comfyUI}, project, std::nullopt));
        EXPECT_TRUE(comfy->submitted.empty());
        EXPECT_EQ(m.notice(), GenerationPanelViewModel::tryAgainStartingImageNotice);
        EXPECT_TRUE(m.startingImage()) << "not cleared for a run that does not start";
    }
    struct Failing {
        const char* name;
        HistoryRunSettings entry;
        std::vector<B> available;
        std::string notice;
    };
    const std::vector<Failing> failing = {
        {"the model it used is gone", {B::localMLX, "gone-model", "Gone", full}, {B::localMLX, B::comfyUI},
         "The model it used (Gone) is no longer available."},
        {"the template it used is gone", {B::comfyUI, "gone", "Portrait", full}, {B::comfyUI},
         "The template it used (Portrait) is no longer available."},
        {"an upscale", {B::localUpscale, "x", "Upscale", full}, {B::comfyUI},
         "Upscale settings cannot be reused in the generation panel."},
    };
    for (const Failing& c : failing) {
        SCOPED_TRACE(c.name);
        comfy->submitted.clear();
        comfy->pending.clear();
        templateList = {seedTemplate("A")};
        auto& m = ready({B::comfyUI});
        m.setParameterValue("prompt", V("my own prompt"));
        take(m, png("mine.png", 80, 60), {B::comfyUI});
        ASSERT_TRUE(m.startingImage());
        // Copied after the image is set, so it includes the denoise adjusted for that image as
        // well as the user's prompt. The entries hold other values, such as the prompt "a fox" and
        // seed 42, so a half-loaded entry would show up in the comparison.
        const GenerationValues before = m.parameterValues();
        EXPECT_FALSE(m.tryAgain(c.entry, c.available, project, std::nullopt));
        EXPECT_EQ(m.notice(), c.notice);
        ASSERT_TRUE(m.startingImage());
        // A width of 80 identifies the user's own picture, as png() makes images 64 wide by
        // default.
        EXPECT_EQ(m.startingImage()->width, 80);
        EXPECT_EQ(m.parameterValues(), before);
        EXPECT_TRUE(comfy->submitted.empty());
        // Matters most for the first row, whose entry belongs to this computer: the failed load
        // must not leave the panel switched there.
        EXPECT_EQ(m.backend(), B::comfyUI);
    }
}

}  // namespace panel_reuse_test
}  // namespace
