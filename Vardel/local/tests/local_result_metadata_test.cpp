// What a local result carries and what its job records: the "parameters" text, the "vardel" JSON
// with sorted keys and escaped slashes, the XMP marker, the job's resolved values, and the worker
// request built from them.

#include "Vardel/local/local_result_metadata.h"
#include "Vardel/local/tests/local_service_fixture.h"

#include <nlohmann/json.hpp>

namespace vardel::test {
namespace {

// The tests build requests by hand, turn them into the text chunks of a result and compare these
// with exact strings or parsed JSON. The last test goes through the real service, from enqueue to
// the job's resolved values and on to the worker request, while a held gate keeps the jobs queued
// so that no worker starts. Models come from the catalogue by value, so a test can change its copy
// freely. An unknown id gives an empty descriptor instead of a failure.
LocalModelDescriptor builtIn(const std::string& id) {
    for (const auto& m : LocalModelDescriptor::catalog())
        if (m.id == id) return m;
    return {};
}

// A small valid request without guidance, negative prompt or starting image; the tests add what
// they check. The model directory is just a path here and is not created.
LocalGenerationRequest fox(const std::string& modelID) {
    LocalGenerationRequest r;
    r.model = builtIn(modelID);
    r.modelDirectory = "/models/" + modelID;
    r.prompt = "a red fox";
    r.seed = 42;
    r.width = 1024;
    r.height = 768;
    r.steps = 4;
    return r;
}

TEST(LocalResultMetadata, TheParametersTextNamesWhatWasAsked) {
    struct Case {
        const char* name;
        LocalGenerationRequest request;
        std::string parameters;
    };
    // This model has a guidance control, so CFG scale and the negative prompt appear in its text.
    // With z-image-turbo-q4 below, the same two settings are left out.
    auto base = fox("z-image-base-q4");
    base.steps = 28;
    base.guidance = 3.5;
    // The line break becomes a space in the text, which keeps the negative prompt on its one line.
    // Breaks in the prompt itself are kept.
    base.negativePrompt = "a\nb";
    auto whole = base;
    // A whole number is written as 4, not 4.0.
    whole.guidance = 4;
    auto blank = base;
    // A negative prompt of nothing but white space leaves out its line, while the guidance stays.
    blank.negativePrompt = "  \n ";
    auto noGuidanceControl = fox("z-image-turbo-q4");
    noGuidanceControl.guidance = 3;
    noGuidanceControl.negativePrompt = "blurry";
    auto lines = fox("z-image-turbo-q4");
    lines.prompt = "line one\nline two";
    const std::vector<Case> cases = {
        {"plain", fox("z-image-turbo-q4"),
         "a red fox\nSteps: 4, Sampler: Euler, Seed: 42, Size: 1024x768, Model: Z-Image Turbo, Version: Vardel"},
        {"guidance and negative", base,
         "a red fox\nNegative prompt: a b\nSteps: 28, Sampler: Euler, CFG scale: 3.5, Seed: 42, Size: 1024x768, Model: "
         "Z-Image Base, Version: Vardel"},
        {"whole guidance", whole,
         "a red fox\nNegative prompt: a b\nSteps: 28, Sampler: Euler, CFG scale: 4, Seed: 42, Size: 1024x768, Model: "
         "Z-Image Base, Version: Vardel"},
        {"blank negative", blank,
         "a red fox\nSteps: 28, Sampler: Euler, CFG scale: 3.5, Seed: 42, Size: 1024x768, Model: Z-Image Base, Version: "
         "Vardel"},
        {"no guidance control", noGuidanceControl,
         "a red fox\nSteps: 4, Sampler: Euler, Seed: 42, Size: 1024x768, Model: Z-Image Turbo, Version: Vardel"},
        {"prompt lines kept", lines,
         "line one\nline two\nSteps: 4, Sampler: Euler, Seed: 42, Size: 1024x768, Model: Z-Image Turbo, Version: Vardel"},
    };
    for (const auto& c : cases) EXPECT_EQ(localResultTextChunks(c.request, "rt").at("parameters"), c.parameters) << c.name;
}

TEST(LocalResultMetadata, TheJSONObjectIsSortedWithEscapedSlashesAndMarksImportsAndStartingImages) {
    auto r = fox("flux2-klein-4b-q4");
    auto* origin = std::get_if<LocalModelDescriptor::Catalog>(&r.model.origin);
    // With the source set here, the expected text does not depend on the shipped pins.
    origin->source = {"org/name", std::string(40, 'c')};
    // The raw text is compared, since parsing would hide the key order and the escaped slash in
    // org\/name.
    EXPECT_EQ(localResultTextChunks(r, "rt").at("vardel"),
              "{\"backend\":\"localMLX\",\"generator\":\"Vardel\",\"height\":768,\"model\":\"flux2-klein-4b-q4\","
              "\"prompt\":\"a red fox\",\"repository\":\"org\\/name\",\"revision\":\"" + std::string(40, 'c') +
                  "\",\"runtime\":\"rt\",\"seed\":42,\"steps\":4,\"width\":1024}");

    // The value 3 with 4 steps fits both numbers below: 3 / 4 = 0.75, and 1 - 2.5 / 4 = 0.375.
    r.startingImage = LocalStartingImage{"/s.png", "s.png", 3};
    auto withImage = nlohmann::json::parse(localResultTextChunks(r, "rt").at("vardel"));
    EXPECT_EQ(withImage["startingImage"], true);
    EXPECT_EQ(withImage["denoise"], 0.75);
    EXPECT_EQ(withImage["imageStrength"], 0.375);
    EXPECT_FALSE(withImage.contains("origin"));
    // With a single step the starting image leaves no trace in the JSON, although the request
    // still holds it.
    r.steps = 1;
    auto oneStep = nlohmann::json::parse(localResultTextChunks(r, "rt").at("vardel"));
    EXPECT_FALSE(oneStep.contains("startingImage") || oneStep.contains("denoise") || oneStep.contains("imageStrength"));

    LocalGenerationRequest imported = fox("z-image-turbo-q4");
    imported.model.id = "someone-else";
    imported.model.displayName = "Mine";
    imported.model.license.name = "Custom";
    ImportedModelInfo info = ImportedModelInfo::empty();
    info.contentDigest = std::string(64, 'd');
    // Assigning the info switches the origin from catalogue to imported. An import has no hub
    // source, so its model id stands in for the repository and its content digest for the
    // revision, and the origin and license members are checked too.
    imported.model.origin = info;
    const auto chunks = localResultTextChunks(imported, "rt");
    auto json = nlohmann::json::parse(chunks.at("vardel"));
    EXPECT_EQ(json["repository"], "someone-else");
    EXPECT_EQ(json["revision"], std::string(64, 'd'));
    EXPECT_EQ(json["origin"], "imported");
    EXPECT_EQ(json["license"], "Custom");
    ASSERT_TRUE(chunks.count("XML:com.adobe.xmp"));
    EXPECT_NE(chunks.at("XML:com.adobe.xmp").find("Mine (someone-else) (Imported)"), std::string::npos);
}

TEST_F(LocalServiceTest, TheJobsValuesAndItsWorkerRequestFollowTheRequest) {
    // No runtime is given, so the worker maker would return null and leave workersMade at 0.
    makeService([]() -> std::optional<LocalWorkerRuntime> { return std::nullopt; });
    ASSERT_TRUE(gate.tryAcquire(LocalWorkerGate::Owner::upscale));  // the jobs stay queued
    const fs::path folder = base / "klein";
    fs::create_directories(folder);
    auto r = request("flux2-klein-4b-q4", folder);
    // Eight steps give other values than the four above: 3 / 8 = 0.375 and 1 - 2.5 / 8 = 0.6875.
    r.steps = 8;
    r.startingImage = LocalStartingImage{writePNG("s.png"), "s.png", 3};
    const auto job = enqueue(r);
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::queued());
    const auto& values = job.resolvedValues;
    EXPECT_EQ(*value(values, "denoise"), comfyui::AnyCodableValue(0.375));
    EXPECT_EQ(*value(values, "imageStrength"), comfyui::AnyCodableValue(0.6875));
    EXPECT_EQ(*value(values, "sourceImage"), comfyui::AnyCodableValue("s.png"));
    EXPECT_EQ(*value(values, "modelOrigin"), comfyui::AnyCodableValue("catalog"));
    // A setting the model does not offer is missing from the job's values, not stored as empty.
    EXPECT_EQ(value(values, "guidance"), nullptr);
    EXPECT_EQ(job.templateName, "FLUX.2 Klein 4B");
    EXPECT_EQ(job.backendJobID.size(), 36u);
    // The id is a UUID of 36 characters in upper case. It also names the prepared image, so its
    // spelling decides which file is found.
    EXPECT_EQ(job.backendJobID, QString::fromStdString(job.backendJobID).toUpper().toStdString());

    const fs::path staged = local->sourcesDirectory() / (job.backendJobID + ".png");
    EXPECT_TRUE(fs::is_regular_file(staged));
    const LocalGenerationService::PendingJob pending{job, r, staged};
    const auto w = local->makeWorkerRequest(pending, base / "out.png");
    EXPECT_EQ(w.jobID, job.backendJobID);
    EXPECT_EQ(w.family, LocalModelFamily::flux2Klein4B);
    // The worker reads the prepared copy in the service's own folder, not the image the request
    // named.
    EXPECT_EQ(w.sourceImagePath, staged.string());
    EXPECT_EQ(w.imageStrength, 0.6875);
    EXPECT_EQ(w.guidance, std::nullopt);
    EXPECT_TRUE(w.reuse);
    EXPECT_TRUE(w.preview);
    EXPECT_EQ(w.textChunks.count("parameters"), 1u);

    auto plain = request("z-image-turbo-q4", folder);
    const auto second = enqueue(plain);
    // Without a prepared image the worker request has neither a source path nor a strength.
    const auto request2 = local->makeWorkerRequest({second, plain, std::nullopt}, base / "o.png");
    EXPECT_EQ(request2.sourceImagePath, std::nullopt);
    EXPECT_EQ(request2.imageStrength, std::nullopt);
    EXPECT_EQ(value(second.resolvedValues, "sourceImage"), nullptr);

    // Cancelling queued jobs drops them and their prepared images; the released gate finds nothing.
    generation->cancel(job.id);
    // Both jobs are cancelled before the gate is released; the other way round, a queued job could
    // start.
    generation->cancel(second.id);
    EXPECT_FALSE(fs::exists(staged));
    gate.release(LocalWorkerGate::Owner::upscale);
    EXPECT_EQ(gate.owner(), std::nullopt);
    EXPECT_EQ(workersMade, 0);
    // The staging, sources and batch sources folders are all searched, so a file left by either
    // job would show here.
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace vardel::test
