// Outcomes of stored runs and their texts, results with their times and files, the details
// record, the window subtitle and the next image size.
#include "Vardel/workspace/generate_result.h"
#include "Vardel/workspace/job_details.h"
#include "Vardel/workspace/job_menu.h"
#include "Vardel/workspace/job_outcome.h"
#include "Vardel/workspace/section_title.h"
#include "Vardel/workspace/tests/history_fixture.h"

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace vardel::test {
namespace {

using Map = std::map<std::string, AnyCodableValue>;
using OK = GenerateJobOutcome::Kind;

// Checks the words and values shown for a generation: how an unfinished job is explained, what a
// result offers, what the details and the menu list, and what the window subtitle says. Stored
// rows are written through the fixture and read back before a text is made from them, so the types
// of the saved parameters matter as they do in use. Live jobs and plain setting maps are built in
// place and need no store. The file checks work on a real temporary folder, because links can't be
// judged from a path alone.
class JobTextsTest : public HistoryFixture {};

TEST_F(JobTextsTest, OutcomesAndExplanations) {
    struct Case {
        const char* name;
        Row row;
        // What the stored status, error and outputs together amount to, which can differ from the
        // status text.
        OK kind;
        QString explanation;
    };
    const Map sized = {{"width", 1024}, {"height", 1024}};
    // The error "Cancelled" turns a failure into a cancellation on an exact match; "Cancelled by
    // server" remains a failure. An unknown status such as "weird" counts as failed. A step must
    // be stored as an integer, and a total without a step is ignored. A message gets a full stop
    // unless it already ends a sentence, so "memory!" is left alone while "(signal 9)" gains one.
    const Case cases[] = {
        {"failed with Cancelled is a cancellation", {.status = "failed", .error = "Cancelled"}, OK::cancelled,
         "It was cancelled before its steps started."},
        {"a message that starts with Cancelled is a failure", {.status = "failed", .error = "Cancelled by server"},
         OK::failed, "Cancelled by server."},
        {"step and total", {.status = "cancelled", .templateName = "Portrait",
                            .parameters = Map{{"cancelledAtStep", 12}, {"cancelledOfSteps", 30}, {"width", 1024}, {"height", 1024}}},
         OK::cancelled, "It was cancelled at step 12 of 30. The job asked for 1024 \u00D7 1024 with Portrait."},
        {"step without total", {.status = "cancelled", .parameters = Map{{"cancelledAtStep", 3}}}, OK::cancelled,
         "It was cancelled at step 3."},
        {"total without step", {.status = "cancelled", .parameters = Map{{"cancelledOfSteps", 20}}}, OK::cancelled,
         "It was cancelled before its steps started."},
        {"step stored as a double", {.status = "cancelled", .parameters = Map{{"cancelledAtStep", 3.0}}}, OK::cancelled,
         "It was cancelled before its steps started."},
        {"completed without files", {.status = "completed", .outputs = {}}, OK::noOutput,
         "The generation ended without saving a file."},
        {"completed with a file", {.status = "completed"}, OK::finished, "The generation ended without saving a file."},
        {"spaces as the message", {.status = "failed", .error = "   "}, OK::failed, "Unknown error."},
        {"no message", {.status = "weird"}, OK::failed, "Unknown error."},
        {"ends in !", {.status = "failed", .error = "Out of memory!"}, OK::failed, "Out of memory!"},
        {"ends in )", {.status = "failed", .error = "Worker stopped (signal 9)"}, OK::failed,
         "Worker stopped (signal 9)."},
    };
    for (const auto& c : cases) {
        auto entry = addRow(c.row);
        // Made from the row as the store returns it, so 3 and 3.0 have to come back as different
        // types for the step rule to hold.
        const auto job = GenerateUnfinishedJob::of(*entry);
        EXPECT_EQ(job.outcome.kind, c.kind) << c.name;
        EXPECT_EQ(job.explanation(), c.explanation) << c.name << ": " << job.explanation().toStdString();
    }
}

TEST_F(JobTextsTest, SavedFilesNoteAndReuse) {
    auto none = addRow({.status = "failed", .outputs = {}});
    auto one = addRow({.status = "cancelled", .outputs = {"a.png"}, .parameters = Map{}});
    auto two = addRow({.status = "cancelled", .outputs = {"a.png", "b.png"}, .parameters = Map{{"seed", 4}}});
    // None, one and two files have different sentences, with the verb agreeing with the count.
    EXPECT_EQ(GenerateUnfinishedJob::of(*none).savedFilesNote(), "No file was saved, so there is nothing to show in Library.");
    EXPECT_EQ(GenerateUnfinishedJob::of(*one).savedFilesNote(), "1 file saved before it stopped is in Library.");
    EXPECT_EQ(GenerateUnfinishedJob::of(*two).savedFilesNote(), "2 files saved before it stopped are in Library.");
    EXPECT_FALSE(GenerateUnfinishedJob::of(*one).canReuseSettings);  // an empty object
    // One stored setting is enough to offer reuse.
    EXPECT_TRUE(GenerateUnfinishedJob::of(*two).canReuseSettings);
}

TEST_F(JobTextsTest, SubtitleNamesTodayAndYesterday) {
    HistoryCalendar c;
    c.zone = berlin();
    c.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    // One minute before midnight, so that the same row can be seen from either side of the date
    // change.
    auto entry = addRow({.createdAt = at(2025, 3, 11, 23, 59), .status = "failed", .prompt = std::string("a fox")});
    const auto job = GenerateUnfinishedJob::of(*entry);
    // Eleven minutes have passed, but the calendar day is another one, and the day decides. The
    // check stops at the minutes because the character before AM or PM varies with the locale
    // data.
    EXPECT_TRUE(job.subtitle(at(2025, 3, 12, 0, 10), c).startsWith(QStringLiteral("a fox \u00B7 Yesterday at 11:59")));
    EXPECT_TRUE(job.subtitle(at(2025, 3, 11, 23, 59), c).startsWith(QStringLiteral("a fox \u00B7 Today at")));
    // Beyond yesterday the full date is written out.
    EXPECT_TRUE(job.subtitle(at(2025, 4, 1), c).startsWith(QStringLiteral("a fox \u00B7 Mar 11, 2025 at")));
}

TEST(StatusTextTest, QueueAndProgressWordings) {
    struct Case {
        GenerationJobStatus status;
        std::optional<GenerationValues> values;
        QString queue;
        QString progress;
    };
    // The size is added to the queue text but not to the progress label. Running with a total of 0
    // has no step worth naming, so it reads "Generating…" and not "Step 0 of 0". A completed
    // status still shows "Finishing…", while a failed one has no text in either place.
    const Case cases[] = {
        {GenerationJobStatus::queued(), std::nullopt, "Waiting", "Waiting"},
        {GenerationJobStatus::queued(), GenerationValues{{"width", 832}, {"height", 1216}}, "Waiting \u00B7 832 \u00D7 1216", "Waiting"},
        {GenerationJobStatus::loadingModel(), std::nullopt, "Loading model\u2026", "Loading model\u2026"},
        {GenerationJobStatus::running(0, 0), std::nullopt, "Generating\u2026", "Generating\u2026"},
        {GenerationJobStatus::running(3, 20), std::nullopt, "Step 3 of 20", "Step 3 of 20"},
        {GenerationJobStatus::completed(), std::nullopt, "Finishing\u2026", "Finishing\u2026"},
        {GenerationJobStatus::failed("boom"), std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        GenerationJob job;
        job.status = c.status;
        job.resolvedValues = c.values;
        EXPECT_EQ(queueStatusText(job), c.queue);
        EXPECT_EQ(progressLabel(c.status), c.progress);
    }
}

TEST_F(JobTextsTest, ResultsTimesAndSubtitles) {
    struct Case {
        const char* name;
        Row row;
        std::optional<double> seconds;
        QString subtitle;
    };
    const QDateTime t = at(2025, 3, 5, 12);
    // Stored times win over the dates: 41500 + 2000 ms is 43.5 s, shown as 44 s, although the
    // dates are 99 s apart. A generation time stored as a double is not accepted, so the dates
    // give 61 s. Load time without generation time is not a duration, and a completion 5 s before
    // the creation gives none either.
    const Case cases[] = {
        {"stored milliseconds", {.createdAt = t, .outputs = {"out/cat-0001.png"},
                                 .parameters = Map{{"generationMS", 41500}, {"loadMS", 2000}, {"width", 1024}, {"height", 1024}},
                                 .completedAt = t.addSecs(99)},
         43.5, "cat-0001.png \u00B7 1024 \u00D7 1024 \u00B7 44 s"},
        {"milliseconds as a double fall back to the dates",
         {.createdAt = t, .outputs = {"cat.png"}, .parameters = Map{{"generationMS", 41500.0}}, .completedAt = t.addSecs(61)},
         61.0, "cat.png \u00B7 1 min 1 s"},
        {"load time alone is ignored", {.createdAt = t, .outputs = {"cat.png"}, .parameters = Map{{"loadMS", 2000}}}, std::nullopt,
         "cat.png"},
        {"completion before creation", {.createdAt = t, .outputs = {"cat.png"}, .completedAt = t.addSecs(-5)}, std::nullopt,
         "cat.png"},
    };
    for (const auto& c : cases) {
        auto entry = addRow(c.row);
        const auto result = GenerateResult::of(*entry);
        // Fatal, because the lines below dereference the result.
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->seconds, c.seconds) << c.name;
        EXPECT_EQ(result->subtitle(), c.subtitle) << c.name << ": " << result->subtitle().toStdString();
    }
    // A result needs both a completed status and at least one output: the first row lacks the
    // file, the second has the default file but failed.
    EXPECT_FALSE(GenerateResult::of(*addRow({.status = "completed", .outputs = {}})));
    EXPECT_FALSE(GenerateResult::of(*addRow({.status = "failed"})));
    // Without stored parameters the result still exists; it merely has no size and no settings to
    // reuse.
    auto bare = GenerateResult::of(*addRow({.parameters = std::nullopt}));
    EXPECT_FALSE(bare->canReuseSettings);
    EXPECT_FALSE(bare->size);
}

TEST(DurationTextTest, Rounding) {
    // Seconds are rounded before they are split, so 59.5 becomes 60 and reads "1 min", never "60
    // s". The shortest text is "1 s", a remainder of zero is left out, and minutes don't turn into
    // hours: 3725 = 62 × 60 + 5.
    const std::pair<double, const char*> cases[] = {{0, "1 s"},       {0.3, "1 s"},     {59.49, "59 s"},
                                                    {59.5, "1 min"}, {60, "1 min"},    {61, "1 min 1 s"},
                                                    {75, "1 min 15 s"}, {3600, "60 min"}, {3725, "62 min 5 s"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(durationText(seconds), QString::fromUtf8(text)) << seconds;
}

TEST_F(JobTextsTest, FilesStayInsideTheProjectFolder) {
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    std::filesystem::create_directories(folder / "out");
    // The unnamed stream closes at the end of the statement, so the file is complete before it is
    // looked up.
    std::ofstream(folder / "out" / "cat.png") << "png";
    std::filesystem::create_directories(folder.parent_path() / "elsewhere");
    // Lies beside the project folder, as the target that paths leading out try to reach.
    std::ofstream(folder.parent_path() / "secret.png") << "secret";
    // The link sits inside the folder but points at its parent, so a path through it looks
    // contained while the file it reaches is not.
    std::filesystem::create_symlink(folder.parent_path(), folder / "out" / "link");
    struct Case {
        const char* name;
        std::string path;
        // Whether the path, judged by its text, stays inside the folder.
        bool lexical;
        // Whether a file is there and is still inside once links are followed.
        bool existing;
    };
    // Dot segments are resolved first: "out/./sub/../cat.png" becomes "out/cat.png" even though
    // there is no "sub", and "out/../../secret.png" becomes "../secret.png" and is refused. The
    // missing file and the link pass the text check and fail the one on disk, which is why there
    // are two functions.
    const Case cases[] = {
        {"a file inside", "out/cat.png", true, true},
        {"dot segments that stay inside", "out/./sub/../cat.png", true, true},
        {"a missing file", "out/gone.png", true, false},
        {"climbing out", "../secret.png", false, false},
        {"climbing out after a folder", "out/../../secret.png", false, false},
        {"an absolute path", (folder.parent_path() / "secret.png").string(), false, false},
        {"through a link that leads out", "out/link/secret.png", true, false},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        GenerateResult result;
        result.outputPaths = {c.path};
        EXPECT_EQ(result.fileURL(folder).has_value(), c.lexical) << c.name;
        EXPECT_EQ(result.existingFileURL(folder).has_value(), c.existing) << c.name;
    }
    GenerateResult inside;
    inside.outputPaths = {"out/cat.png"};
    // With no project folder there is nothing to resolve against, so even a good relative path
    // gives no file.
    EXPECT_FALSE(inside.fileURL(std::nullopt));
    EXPECT_FALSE(inside.existingFileURL(std::nullopt));
}

TEST(JobDetailsTest, RowsFromSettings) {
    struct Case {
        const char* name;
        GenerationValues values;
        std::vector<GenerateJobDetails::Row> rows;
        std::optional<std::string> caption;
    };
    // The model comes from the checkpoint, or from unet when the checkpoint is empty. CFG needs a
    // number, so a text value falls through to guidance and, without that, the row is dropped. A
    // size needs both sides, but zeros are shown here, whereas a zero denoise is not. The change
    // row appears only along with a source image. The caption wants "imported" in lower case and
    // adds the licence when it isn't empty.
    const Case cases[] = {
        {"checkpoint wins over unet", {{"unet", "flux"}, {"checkpoint", "sdxl"}}, {{"Model", "sdxl"}}, std::nullopt},
        {"empty checkpoint falls through", {{"unet", "flux"}, {"checkpoint", ""}}, {{"Model", "flux"}}, std::nullopt},
        {"integer cfg", {{"cfg", 7}}, {{"CFG", "7.00"}}, std::nullopt},
        {"text cfg with a guidance number", {{"cfg", "7"}, {"guidance", 3.5}}, {{"CFG", "3.50"}}, std::nullopt},
        {"text cfg alone", {{"cfg", "7"}}, {}, std::nullopt},
        {"width alone", {{"width", 512}}, {}, std::nullopt},
        {"zero size", {{"width", 0}, {"height", 0}}, {{"Size", "0 \u00D7 0"}}, std::nullopt},
        {"zero denoise", {{"denoise", 0}}, {}, std::nullopt},
        {"denoise", {{"denoise", 0.35}}, {{"Denoise", "0.35"}}, std::nullopt},
        {"source and change", {{"sourceImage", "in.png"}, {"changeSteps", 3}, {"steps", 8}},
         {{"Steps", "8"}, {"Source", "in.png"}, {"Change", "3 of 8 steps"}}, std::nullopt},
        {"change without source", {{"changeSteps", 3}, {"steps", 8}}, {{"Steps", "8"}}, std::nullopt},
        {"negative seed", {{"seed", -5}}, {{"Seed", "-5"}}, std::nullopt},
        {"imported with capital I", {{"modelOrigin", "Imported"}}, {}, std::nullopt},
        {"imported without licence", {{"modelOrigin", "imported"}, {"license", ""}}, {}, "Imported"},
        {"imported with licence", {{"modelOrigin", "imported"}, {"license", "Apache-2.0"}}, {}, "Imported \u00B7 Apache-2.0"},
        {"nothing", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The caption is kept apart from the rows, so an imported model alone yields a caption and
        // an empty row list.
        EXPECT_EQ(detailRows(c.values), c.rows) << c.name;
        EXPECT_EQ(originCaption(c.values), c.caption) << c.name;
    }
    GenerationJob job;
    job.prompt = "";
    job.createdAt = QDateTime::currentDateTime();
    const auto live = GenerateJobDetails::of(job);
    // An empty prompt is reported as absent, so the details need not tell the two apart.
    EXPECT_FALSE(live.prompt);
    EXPECT_TRUE(live.outputs.empty());
    // The job has only just been created and carries no end, so there is a creation time but no
    // duration.
    EXPECT_FALSE(live.duration);
    EXPECT_TRUE(live.created);
}

TEST_F(JobTextsTest, DetailsOfStoredRows) {
    // The stored error must not surface for a completed run, and the empty prompt is treated as it
    // is for a live job.
    auto completed = addRow({.status = "completed", .prompt = std::string(""), .error = "ignored"});
    const auto a = GenerateJobDetails::of(*completed);
    EXPECT_FALSE(a.error);
    EXPECT_FALSE(a.prompt);
    auto failed = addRow({.status = "failed", .outputs = {"a.png", "b.png"}, .error = "Out of memory"});
    const auto b = GenerateJobDetails::of(*failed);
    EXPECT_EQ(b.error, std::optional<std::string>("Out of memory"));
    EXPECT_EQ(b.outputs, (std::vector<std::string>{"a.png", "b.png"}));
}

TEST_F(JobTextsTest, MenusPerState) {
    using A = GenerateJobAction;
    struct Case {
        const char* name;
        Row row;
        std::vector<A> actions;
    };
    // The first group depends on the outcome: files to show for a completed run, a retry for the
    // others. A completed run without outputs gets the same menu as a failed one. Trying again and
    // reusing both need stored settings; without them a failed or cancelled job's first group is
    // empty and the list begins with its divider. Copying is left out when the prompt merely
    // repeats the template name.
    const Case cases[] = {
        {"completed with files and settings", {.parameters = Map{{"seed", 1}}},
         {A::showInLibrary, A::showInFileManager, A::divider, A::useAsStartingImage, A::reuseSettings, A::divider,
          A::copyPrompt, A::showDetails, A::divider, A::removeFromHistory}},
        {"completed without settings", {.parameters = std::nullopt},
         {A::showInLibrary, A::showInFileManager, A::divider, A::useAsStartingImage, A::divider, A::copyPrompt,
          A::showDetails, A::divider, A::removeFromHistory}},
        {"failed with settings", {.status = "failed", .parameters = Map{{"seed", 1}}},
         {A::tryAgain, A::reuseSettings, A::divider, A::copyPrompt, A::showDetails, A::divider, A::removeFromHistory}},
        {"cancelled without settings", {.status = "cancelled"},
         {A::divider, A::copyPrompt, A::showDetails, A::divider, A::removeFromHistory}},
        {"completed without outputs", {.outputs = {}, .parameters = Map{{"seed", 1}}},
         {A::tryAgain, A::reuseSettings, A::divider, A::copyPrompt, A::showDetails, A::divider, A::removeFromHistory}},
        {"prompt equal to the template name", {.status = "failed", .prompt = std::string("Portrait"), .templateName = "Portrait"},
         {A::divider, A::showDetails, A::divider, A::removeFromHistory}},
    };
    for (const auto& c : cases) {
        std::vector<A> actions;
        // Only the actions and their order are compared.
        for (const auto& item : generateJobMenuItems(*addRow(c.row))) actions.push_back(item.action);
        EXPECT_EQ(actions, c.actions) << c.name;
    }
}

TEST(SectionTitleTest, SubtitlesAndNextSize) {
    GenerationJob job;
    job.id = QUuid::createUuid();
    job.status = GenerationJobStatus::running(1, 4);
    job.batchIndex = 2;
    job.batchSize = 4;
    // The job isn't in the followed run, here an empty one, so its place in the batch is not
    // mentioned.
    EXPECT_EQ(generateSubtitle(GenerateCanvasState::running(job), {}), "Generating");
    // batchIndex counts from one: 2 is written as image 2.
    EXPECT_EQ(generateSubtitle(GenerateCanvasState::running(job), {job.id}), "Generating \u00B7 image 2 of 4");
    job.batchIndex = 5;
    // An index beyond the batch size of 4 raises the total to 5, so the text never reads "5 of 4".
    EXPECT_EQ(generateSubtitle(GenerateCanvasState::running(job), {job.id}), "Generating \u00B7 image 5 of 5");
    EXPECT_EQ(generateSubtitle(GenerateCanvasState::placeholder(), {}), "");
    // For the library section the given texts pass through unchanged, even while a job is running.
    const auto library = sectionWindowTitle(false, "Portraits", "12 items", "Generate", GenerateCanvasState::running(job), {job.id});
    EXPECT_EQ(library.title, "Portraits");
    EXPECT_EQ(library.subtitle, "12 items");

    // The width is text and so is not a usable size, though the height is fine; one bad side
    // rejects both.
    EXPECT_EQ(nextImageSize(GenerationBackendID::comfyUI, {{"width", "1024"}, {"height", 1024}}, std::nullopt), std::nullopt);
    EXPECT_EQ(nextImageSize(GenerationBackendID::comfyUI, {{"width", 0}, {"height", 1024}}, std::nullopt), std::nullopt);
    EXPECT_EQ(nextImageSize(GenerationBackendID::comfyUI, {{"width", 832}, {"height", 1216}}, std::nullopt),
              (ImageSize{832, 1216}));
    // The local backend answers with its own selected size, so the empty template values don't
    // matter.
    EXPECT_EQ(nextImageSize(GenerationBackendID::localMLX, {}, ImageSize{1024, 1024}), (ImageSize{1024, 1024}));
    // A height of 0 is raised to 1 before dividing, so the ratio is 1024 / 1 and not infinite.
    EXPECT_DOUBLE_EQ(canvasAspectRatio(ImageSize{1024, 0}), 1024.0);
    // Width over height: 832 / 1216 is about 0.68, so a portrait image gives a value below one.
    EXPECT_LT(canvasAspectRatio(ImageSize{832, 1216}), 1.0);
    EXPECT_DOUBLE_EQ(canvasAspectRatio(std::nullopt), 1.0);
}

}  // namespace
}  // namespace vardel::test
