// Saving finished jobs' outputs into real project folders: cleaned and unique names, the
// descriptor walk that refuses links out of the project, no-replace placement with a name taken
// at the last moment, cross-device moves, a full and a read-only file system, removed projects,
// and the refresh that indexes the files before the job is marked completed.
#include "Vardel/generation/generation_error.h"
#include "Vardel/generation/output_saving.h"
#include "Vardel/generation/tests/service_fixture.h"
#include "Vardel/generation/tests/test_images.h"
#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/watching/folder_watcher_service.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/watching/tests/held_scans.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/support/safe_name.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::pumpUntil;

// The table fixes the order of cleaning: the last path component is kept, control and invalid
// bytes are dropped, and leading dots and spaces go. If no stem is left, the fallback takes its
// place, so ".png" becomes "localmlx_output.png". A media suffix survives in its own case
// ("clip.MP4"). A suffix such as ".sh" or ".desktop" has its dot turned into an underscore, so the
// file no longer carries that type.
TEST(SafeOutputNameTest, CleansProposedNames) {
    struct Case {
        std::string proposed, fallback, expected;
    };
    // 296 letters plus ".png" make 300 bytes, over the 255 a file name may have. The stem is cut
    // and the suffix stays whole: 251 + 4 = 255.
    const std::string long296(296, 'a');
    const std::vector<Case> cases = {
        {"../../x.png", "comfyui_output", "x.png"},
        {".", "comfyui_output", "comfyui_output"},
        {"/", "comfyui_output", "comfyui_output"},
        {"..", "comfyui_output", "comfyui_output"},
        {"", "comfyui_output", "comfyui_output"},
        {".hidden.png", "localmlx_output", "hidden.png"},
        {".png", "localmlx_output", "localmlx_output.png"},
        {"  photo.png", "comfyui_output", "photo.png"},
        {"renders/ComfyUI_00001_.png", "comfyui_output", "ComfyUI_00001_.png"},
        {"a\nb\tc\x01\x7f.png", "comfyui_output", "abc.png"},
        {"\x01\x02", "comfyui_output", "comfyui_output"},
        {"x.desktop", "comfyui_output", "x_desktop"},
        {"run.sh", "comfyui_output", "run_sh"},
        {".desktop", "comfyui_output", "comfyui_output_desktop"},
        {"clip.MP4", "comfyui_output", "clip.MP4"},
        {"song.flac", "comfyui_output", "song.flac"},
        {"bad\xff\xfename.png", "comfyui_output", "badname.png"},
        {long296 + ".png", "comfyui_output", std::string(251, 'a') + ".png"},
    };
    for (const auto& c : cases) {
        // Names the failing row, since all rows share one assertion.
        SCOPED_TRACE(c.proposed);
        EXPECT_EQ(safeOutputName(c.proposed, c.fallback), c.expected);
    }
    // Shortened names keep whole characters: 'é' is two bytes.
    std::string accented;
    // 200 letters of two bytes make 400 bytes. Beside ".png" there is room for 251, an odd number,
    // so a cut by bytes would split a letter. At most 125 whole letters fit, 254 bytes with the
    // suffix, which is why the check below is an upper bound and not an exact size.
    for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
    const std::string capped = safeOutputName(accented + ".png", "x");
    EXPECT_LE(capped.size(), 255u);
    EXPECT_TRUE(capped.ends_with(".png"));
    EXPECT_TRUE(isValidUtf8(capped));
}

// A ".." piece is dropped, not resolved against the piece before it: "renders/../final" gives
// "renders/final" and not "final". The result therefore never climbs, whatever the order of the
// pieces. Code that shows or compares a location has to use the same rule, or it will name a
// folder other than the one written to.
TEST(SafeOutputNameTest, SubfoldersDropEmptyDotAndDotDotPieces) {
    EXPECT_EQ(normalizedSubfolder("a//b/./../c"), "a/b/c");
    EXPECT_EQ(normalizedSubfolder("../x"), "x");
    EXPECT_EQ(normalizedSubfolder("renders/../final"), "renders/final");
    EXPECT_EQ(normalizedSubfolder("/"), "");
    EXPECT_EQ(fallbackOutputName(GenerationBackendID::comfyUI), "comfyui_output");
    EXPECT_EQ(fallbackOutputName(GenerationBackendID::localUpscale), "localupscale_output");
}

// Users see one of three texts, chosen by the error code: no space or quota left, no right to
// write, and anything else. The texts are compared in full, so a change of wording has to be made
// here too.
TEST(SaveFailureReasonTest, ReasonsFollowThePosixCode) {
    const std::string full = "the volume is full. Free up space or choose another folder, then generate again.";
    const std::string readOnly =
        "the destination is read-only. Make the folder writable or choose another folder, then generate again.";
    const std::string other =
        "the image could not be written. Check that the folder is available, then generate again; the log has details.";
    for (const auto& [code, expected] : std::vector<std::pair<int, std::string>>{
             {ENOSPC, full}, {EDQUOT, full}, {EPERM, readOnly}, {EACCES, readOnly}, {EROFS, readOnly},
             {EIO, other}, {ENOTDIR, other}}) {
        EXPECT_EQ(saveFailureReason(std::error_code(code, std::generic_category())), expected) << code;
    }
    // std::future_errc belongs to its own error category, so its number means nothing as a POSIX
    // code. Such an error gets the general text.
    EXPECT_EQ(saveFailureReason(std::make_error_code(std::future_errc::broken_promise)), other);
    // The first number is the length of the list of saved files, here one, and the second is the
    // total passed beside it.
    EXPECT_EQ(GenerationError::partiallySaved({"a.png"}, 3, "r").description(), "Saved 1 of 3 images: r");
    EXPECT_EQ(GenerationError::saveFailed("a.png", "/p", "why", "detail").description(), "Could not save 'a.png' to '/p': why");
}

// Square images of different sizes differ in content, which lets a test tell which output landed
// under which name.
QByteArray pngBytes(int size = 16) { return test::pngBytes(size, size); }

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// bytes also proves that the file exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held before. The stream is flushed and closed on return, so the bytes can
// be read back at once.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Looks through all subfolders for temporary copies that a save should have renamed or removed. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> partialFiles(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename().string().ends_with(".partial")) found.push_back(it->path().string());
    return found;
}

// Runs saves against real folders below one temporary directory, with the real scan and refresh
// services behind them. Staged files lie beside the project folder and not in it, so a test can
// check separately that staging was emptied and that the project holds just the expected files.
class SavingTest : public test::ServiceTest {
protected:
    // The base fixture has to run first, because it creates the project record that useFolder()
    // then updates.
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        // Links in the temporary path are resolved here, so that paths built from base match the
        // ones the service puts in its messages.
        base = fs::canonical(fs::path(dir.path().toStdString()));
        staging = base / "staging";
        fs::create_directories(staging);
        useFolder(base / "Portraits");
    }
    // The service holds a plain pointer to the refresh service, so it goes first. Mounts are
    // detached last to first, before the temporary directory is deleted with the other members.
    // MNT_DETACH lets the unmount succeed even while something below the folder is still open.
    void TearDown() override {
        service.reset();
        refresh.reset();
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    // Points the project at folder (made when missing), with a new bookmark.
    void useFolder(const fs::path& folder) {
        // Both the path and the bookmark are stored, so the record never pairs a new path with an
        // old bookmark. The folder has to exist before its bookmark is made.
        fs::create_directories(folder);
        root = folder;
        auto record = library->viewContext().fetchFirst<ProjectEntity>(
            Predicate::compare("id", CompareOp::equal, uuidBlob(project)));
        std::error_code ec;
        const auto bookmark = BookmarkResolver::system().makeBookmark(folder, ec);
        // A failed ASSERT returns from this helper alone; the calling test goes on with the old
        // record.
        ASSERT_TRUE(bookmark) << ec.message();
        record->setFolderPath(folder.string());
        record->setFolderBookmark(bookmark->toStdString());
        library->viewContext().save();
    }

    // Mounts a tmpfs of the given options at folder; false when this machine does not allow it.
    bool mountTmpfs(const fs::path& folder, const char* options, unsigned long flags = 0) {
        // Mounting usually needs privileges, so callers skip their test on false instead of
        // failing. A mount that succeeds is noted for TearDown(), which detaches it.
        fs::create_directories(folder);
        if (::mount("vardel-generation-test", folder.c_str(), "tmpfs", flags, options) != 0) return false;
        mounts.push_back(folder);
        return true;
    }

    // The random file name keeps two outputs with the same proposed name apart in staging. It also
    // shows that the final name comes from the output's name and not from the staged path.
    fs::path stage(const QByteArray& bytes) {
        const fs::path path = staging / (QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".staged");
        writeFile(path, bytes.toStdString());
        return path;
    }

    // An output carries either a staged path, as here, or its bytes in memory. Tests that look at
    // the staged file afterwards keep their own copy of the output, since complete() moves its
    // arguments on.
    GeneratedOutput staged(const std::string& name, const QByteArray& bytes = pngBytes()) {
        return GeneratedOutput{name, stage(bytes)};
    }

    // Completes the job and waits until it has ended.
    void complete(const QUuid& id, std::vector<GeneratedOutput> outputs, GenerationValues extra = {}) {
        // The wait pumps events instead of blocking, so work that has to come back to this thread
        // can finish. Tests that act in the middle of a save call the backend directly and pump
        // later.
        auto future = backend->complete(id, std::move(outputs), std::move(extra));
        ASSERT_TRUE(pumpUntil([&] { return future.isFinished(); }));
    }

    // Finds the indexed record by project and relative path together; null means that the file has
    // not been indexed for this project.
    std::shared_ptr<MediaEntity> media(const std::string& relativePath) {
        return library->viewContext().fetchFirst<MediaEntity>(
            Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(project)),
                              Predicate::compare("relativePath", CompareOp::equal, relativePath)}));
    }

    // The job is dereferenced unchecked, so the id must be one the service still knows.
    GenerationJobStatus statusOf(const QUuid& id) { return service->job(id)->status; }

    // Declared before the services, so the directory is deleted after they are gone.
    QTemporaryDir dir;
    fs::path base, root, staging;
    std::vector<fs::path> mounts;
    FolderScanService scans{library};
    FolderOperationTracker tracker;
    FolderWatcherService watcher;
    // Must stay above service, whose initializer takes refresh.get(). The scanner, tracker and
    // watcher it uses stand above it for the same reason.
    std::unique_ptr<ProjectRefreshService> refresh = std::make_unique<ProjectRefreshService>(
        ProjectRefreshService::standardDependencies(scans, projects, tracker, watcher, nullptr, {}));
    std::unique_ptr<GenerationService> service = std::make_unique<GenerationService>([this] {
        auto d = dependencies();
        d.projectRefreshService = refresh.get();
        return d;
    }());
    // Bound to this one service. A test that replaces the service needs a new backend as well.
    std::shared_ptr<test::FakeGenerationBackend> backend = addBackend(*service, GenerationBackendID::comfyUI);
};

// Follows one save from start to end: two outputs with the same name, one staged and one in
// memory, are placed, indexed, announced and written to history, and only then does the job
// complete. Listeners rely on this order, since they may look up the media records as soon as the
// notice arrives.
TEST_F(SavingTest, OutputsAreIndexedAndAnnouncedBeforeTheJobCompletes) {
    const auto job = backend->submit(project, "a lighthouse", "renders/../final");
    backend->progress(job.id, 20, 20);
    std::vector<SavedGenerationOutputs> notices;
    bool indexedAtNotice = false, liveAtNotice = false;
    // A connection to a lambda without a context object is direct, so the body runs inside the
    // emit. The two flags thus record the state at the moment of the notice and not at the end of
    // the test.
    QObject::connect(service.get(), &GenerationService::savedOutputs, [&](const SavedGenerationOutputs& notice) {
        notices.push_back(notice);
        indexedAtNotice = media("renders/final/image.png") && media("renders/final/image_2.png");
        liveAtNotice = service->job(job.id)->status.isLive();
    });
    const GeneratedOutput second{"image.png", pngBytes(24)};  // bytes in memory
    // The values passed at completion are merged into those of the submission: further down the
    // row has both "loadMS" from here and "steps", which this call does not pass.
    complete(job.id, {staged("image.png"), second}, {{"loadMS", std::int64_t(1200)}});

    ASSERT_EQ(notices.size(), 1u);
    // The paths keep the order of the outputs. The second "image.png" finds its name taken by the
    // first and becomes "image_2.png".
    EXPECT_EQ(notices[0], (SavedGenerationOutputs{project, {"renders/final/image.png", "renders/final/image_2.png"}, job.id}));
    EXPECT_TRUE(indexedAtNotice) << "the refresh has indexed the files when they are announced";
    EXPECT_TRUE(liveAtNotice) << "the job completes only after the notice";
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::completed());
    EXPECT_TRUE(fs::is_regular_file(root / "renders/final/image.png"));
    // The 24-pixel image must be the one with the number; swapped outputs would pass a check for
    // existence alone.
    EXPECT_EQ(readFile(root / "renders/final/image_2.png"), pngBytes(24).toStdString());
    EXPECT_TRUE(fs::is_empty(staging)) << "staged files are moved, never left behind";
    EXPECT_TRUE(partialFiles(root).empty());
    EXPECT_TRUE(service->publishing().empty());

    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]->status(), "completed");
    EXPECT_EQ(history[0]->outputPaths(), (std::vector<std::string>{"renders/final/image.png", "renders/final/image_2.png"}));
    // History keeps the subfolder as it was typed, while the output paths hold the normalized one.
    EXPECT_EQ(history[0]->outputSubfolder(), std::optional<std::string>("renders/../final"));
    EXPECT_EQ(history[0]->parameters()->at("loadMS"), 1200);
    EXPECT_EQ(history[0]->parameters()->at("steps"), 20);
    ASSERT_EQ(telemetry.events.size(), 1u);
    EXPECT_TRUE(telemetry.events[0].finished);
}

// An empty list is a success and not a failure: the job completes and its row stays without paths,
// but nobody is notified, as there is nothing new to show.
TEST_F(SavingTest, ANoOutputJobCompletesWithoutRefreshOrNotice) {
    const auto job = backend->submit(project);
    QSignalSpy notices(service.get(), &GenerationService::savedOutputs);
    complete(job.id, {});
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::completed());
    EXPECT_EQ(notices.count(), 0);
    EXPECT_TRUE(rows()[0]->outputPaths().empty());
}

TEST_F(SavingTest, CleanedNamesOfHostileProposalsLandInTheProjectFolder) {
    const auto job = backend->submit(project);
    // The two names of 300 letters shrink to the same 255 bytes and then collide. To make room for
    // "_2" the stem loses two more letters: 249 + 2 + 4 = 255. From the escape sequence just the
    // control byte goes, and the printable "[31m" stays.
    complete(job.id, {staged("../../x.png"), staged("."), staged(std::string(300, 'n') + ".png"),
                      staged(std::string(300, 'n') + ".png"), staged("evil\n\x1b[31m.png"), staged("x.desktop")});
    ASSERT_EQ(statusOf(job.id), GenerationJobStatus::completed()) << statusOf(job.id).message();
    std::set<std::string> names;
    // The whole folder is compared as a set, so a leftover temporary file or an output under an
    // unexpected name fails the test too.
    for (const auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
    const std::string longName = std::string(251, 'n') + ".png";
    const std::string longSecond = std::string(249, 'n') + "_2.png";
    EXPECT_EQ(names, (std::set<std::string>{"x.png", "comfyui_output", longName, longSecond, "evil[31m.png", "x_desktop"}));
    EXPECT_EQ(longSecond.size(), 255u);
    EXPECT_FALSE(fs::exists(base / "x.png"));
    EXPECT_TRUE(fs::is_empty(staging));
}

// The link is once the last piece of the subfolder and once a piece on the way to it. In the
// second case "deeper" does not exist, so creating it through the link would already leave a
// folder outside; the empty check catches that as well as a written file.
TEST_F(SavingTest, ASymbolicLinkOutOfTheProjectIsRefusedAndNothingIsWrittenThere) {
    const fs::path outside = base / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root / "renders");
    for (const std::string subfolder : {"renders", "renders/deeper"}) {
        SCOPED_TRACE(subfolder);
        const auto job = backend->submit(project, "p", subfolder);
        QSignalSpy notices(service.get(), &GenerationService::savedOutputs);
        // The copy kept here still knows the staged path after the job has taken its own.
        auto output = staged("image.png");
        complete(job.id, {output});
        EXPECT_EQ(statusOf(job.id), GenerationJobStatus::failed("Output directory escapes project folder"));
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(fs::exists(*output.stagedFile())) << "the staged file is deleted";
        EXPECT_EQ(notices.count(), 0);
    }
    EXPECT_EQ(rows()[0]->errorMessage(), std::optional<std::string>("Output directory escapes project folder"));
    // The refusal is reported as a failure to save, not as one of the generation itself.
    EXPECT_EQ(telemetry.events.back().category, GenerationTelemetry::FailureCategory::save);
}

// Looking for a free name and then moving the file are two steps, and another program can act
// between them. The move itself therefore has to fail on an existing name, and the save then tries
// the next one. The hook creates exactly that moment.
TEST_F(SavingTest, ANameTakenBetweenTheChoiceAndTheMoveIsNeverReplaced) {
    int appeared = 0;
    service->placementHooks.beforePlacing = [&](const ContainedFolder& folder, const std::string& name) {
        // The counter goes up only for "image.png", because || stops at the first true operand.
        // The first try creates the foreign file; later tries, including "image_2.png", pass
        // untouched.
        if (name != "image.png" || appeared++) return;
        // Another program writes a file under the name at the last moment.
        const int fd = ::openat(folder.descriptor(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        // O_EXCL makes this fail unless the name was really free, which proves that the hook ran
        // before the output was placed.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "theirs", 6), 6);
        ::close(fd);
    };
    // Staged files and bytes in memory are two kinds of input, and neither may replace the foreign
    // file.
    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "bytes" : "staged file");
        appeared = 0;
        // Clears the first round's files, so that "image.png" is free again when the second round
        // chooses its name.
        fs::remove_all(root / "sub");
        const auto job = backend->submit(project, "p", "sub");
        complete(job.id, {inMemory ? GeneratedOutput{"image.png", pngBytes()} : staged("image.png")});
        ASSERT_EQ(statusOf(job.id), GenerationJobStatus::completed());
        EXPECT_EQ(readFile(root / "sub/image.png"), "theirs");
        EXPECT_EQ(readFile(root / "sub/image_2.png"), pngBytes().toStdString());
        EXPECT_TRUE(partialFiles(root).empty());
    }
}

TEST_F(SavingTest, AMoveAcrossFileSystemsCopiesFlushesAndThenRemovesTheSource) {
    std::vector<std::string> renames;
    // Stands in for the rename call to act out a second file system without needing one. EXDEV is
    // the error rename gives across file systems, and it makes the save fall back to copying.
    service->placementHooks.rename = [&](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
        renames.push_back(from);
        // The staged file is passed as a path from AT_FDCWD, the temporary copy relative to an
        // open folder. That difference decides which call is refused.
        if (fromDir == AT_FDCWD) {  // the staged file lies elsewhere: another file system
            errno = EXDEV;
            return -1;
        }
        // The flags go through unchanged, so the copy is placed under the same rules as in a real
        // run.
        return ::renameat2(fromDir, from, toDir, to, flags);
    };
    const QByteArray bytes = pngBytes(64);
    const auto job = backend->submit(project);
    auto output = staged("moved.png", bytes);
    complete(job.id, {output});
    ASSERT_EQ(statusOf(job.id), GenerationJobStatus::completed()) << statusOf(job.id).message();
    EXPECT_EQ(readFile(root / "moved.png"), bytes.toStdString());
    EXPECT_FALSE(fs::exists(*output.stagedFile()));
    // The first call is the refused direct move, the second renames the finished copy inside the
    // project. Readers of the folder thus never see a half-written "moved.png".
    ASSERT_EQ(renames.size(), 2u);
    EXPECT_TRUE(std::string(renames[1]).ends_with(".partial")) << "the copy is renamed into place";
    EXPECT_TRUE(partialFiles(root).empty());
}

// Saving stops at the first output that fails. "c.png" is small but is not tried after "b.png",
// and the job fails with a count of what was kept. The file already saved is treated like any
// other: indexed, announced and listed in history.
TEST_F(SavingTest, AFullVolumeSavesWhatFitsAndSaysSo) {
    // The staging folder lies outside this mount, so each move into it really crosses file systems
    // and has to copy.
    if (!mountTmpfs(base / "small", "size=64k"))
        GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    useFolder(base / "small/Portraits");
    const auto job = backend->submit(project);
    std::vector<SavedGenerationOutputs> notices;
    QObject::connect(service.get(), &GenerationService::savedOutputs,
                     [&](const SavedGenerationOutputs& n) { notices.push_back(n); });
    // 512 KiB cannot fit into the 64 KiB volume, while the small image before it does.
    const QByteArray big(512 * 1024, 'x');
    auto second = staged("b.png", big), third = staged("c.png");
    complete(job.id, {staged("a.png"), second, third});

    const std::string reason = "Could not save 'b.png' to '" + root.string() +
                               "': the volume is full. Free up space or choose another folder, then generate again.";
    // The message for the single file is nested in the one for the batch, so the user learns both
    // how many were saved and what stopped the rest.
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::failed("Saved 1 of 3 images: " + reason));
    EXPECT_TRUE(fs::exists(root / "a.png"));
    EXPECT_FALSE(fs::exists(root / "b.png"));
    EXPECT_FALSE(fs::exists(root / "c.png"));
    EXPECT_TRUE(partialFiles(root).empty()) << "the partial copy goes with the failure";
    EXPECT_TRUE(fs::is_empty(staging)) << "the outputs not saved are deleted";
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].relativePaths, std::vector<std::string>{"a.png"});
    EXPECT_TRUE(media("a.png")) << "the saved file is indexed";
    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]->status(), "failed");
    EXPECT_EQ(history[0]->outputPaths(), std::vector<std::string>{"a.png"});
}

// The volume is mounted writable first, since the project folder must be created on it, and is
// then remounted read-only. useFolder() still works afterwards because the folder exists already.
TEST_F(SavingTest, AReadOnlyVolumeSaysSo) {
    if (!mountTmpfs(base / "ro", "size=1m")) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    fs::create_directories(base / "ro/Portraits");
    ASSERT_EQ(::mount(nullptr, (base / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    useFolder(base / "ro/Portraits");
    const auto job = backend->submit(project);
    complete(job.id, {GeneratedOutput{"a.png", pngBytes()}});
    EXPECT_EQ(statusOf(job.id).message(),
              "Could not save 'a.png' to '" + root.string() +
                  "': the destination is read-only. Make the folder writable or choose another folder, then generate "
                  "again.");
}

// The project goes away while its job runs. The backend does not know this and delivers its output
// as usual, so the service has to end the job and clean up the staged file.
TEST_F(SavingTest, ARemovedProjectEndsTheJobAndDeletesItsStagedFiles) {
    const auto job = backend->submit(project);
    backend->progress(job.id, 3, 10);
    auto removal = projects.removeProject(project);
    ASSERT_TRUE(pumpUntil([&] { return removal.isFinished(); }));
    auto output = staged("a.png");
    complete(job.id, {output});
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::failed("Project folder not accessible"));
    EXPECT_FALSE(fs::exists(*output.stagedFile()));
    // is_empty() throws for a missing path, so this also shows that removing the project left its
    // folder on disk.
    EXPECT_TRUE(fs::is_empty(root));
}

// Here the record and its bookmark remain and just the folder is gone. The submission is still
// accepted; the failure comes when the outputs are to be saved.
TEST_F(SavingTest, AVanishedFolderIsNotAccessible) {
    fs::remove_all(root);
    const auto job = backend->submit(project);
    complete(job.id, {staged("a.png")});
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::failed("Project folder not accessible"));
    EXPECT_TRUE(fs::is_empty(staging));
}

// No events are pumped between the first completion and the wait near the end, so the save stays
// under way through all the calls in between. That makes the order of these lines essential: an
// earlier wait would test a finished job instead.
TEST_F(SavingTest, WhileSavingTheJobIgnoresEveryOtherEventAndASecondCompletionLeavesItsFiles) {
    const auto job = backend->submit(project);
    backend->progress(job.id, 9, 10);
    auto first = staged("first.png");
    auto future = backend->complete(job.id, {first});
    ASSERT_TRUE(service->publishing().count(job.id));
    // Created after the first completion, so it counts just the signals that the ignored events
    // would cause.
    QSignalSpy published(service.get(), &GenerationService::jobsChanged);
    backend->progress(job.id, 10, 10);
    backend->fail(job.id, "late failure");
    EXPECT_TRUE(service->cancel(job.id).isFinished());
    // The same file handed over again, and one more: the first stays with the save under way.
    auto extra = staged("extra.png");
    // A staged file belongs to the save that took it first. Deleting everything in the second list
    // would pull "first.png" from under that save, so just "extra.png" may go.
    auto again = backend->complete(job.id, {first, extra});
    EXPECT_TRUE(again.isFinished());
    EXPECT_EQ(published.count(), 0);
    EXPECT_TRUE(service->liveJob(GenerationBackendID::comfyUI, "").has_value()) << "a job being saved is live";
    EXPECT_FALSE(fs::exists(*extra.stagedFile()));

    ASSERT_TRUE(pumpUntil([&] { return future.isFinished(); }));
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::completed());
    EXPECT_TRUE(fs::exists(root / "first.png"));
    // The cancel came too late to be passed on to the backend.
    EXPECT_TRUE(backend->cancelled.empty());
    EXPECT_EQ(rows().size(), 1u);
}

// A backend may still deliver after a cancel. The late outputs are dropped at once: the future is
// already finished without any pumping, no change is signalled, and the status stays a
// cancellation.
TEST_F(SavingTest, ACompletionForACancelledJobDeletesItsFilesAndChangesNothing) {
    const auto job = backend->submit(project);
    backend->progress(job.id, 2, 10);
    service->cancel(job.id);
    // Set up after the cancel, whose own signal must not be counted.
    QSignalSpy published(service.get(), &GenerationService::jobsChanged);
    auto output = staged("late.png");
    EXPECT_TRUE(backend->complete(job.id, {output, GeneratedOutput{"mem.png", pngBytes()}}).isFinished());
    EXPECT_FALSE(fs::exists(*output.stagedFile()));
    EXPECT_EQ(published.count(), 0);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(statusOf(job.id).isCancellation());
}

// Replaces the scan step with one that ends when the test says so, which opens up the time between
// saving the files and having them indexed.
class HeldRefreshTest : public SavingTest {
protected:
    void SetUp() override {
        SavingTest::SetUp();
        auto d = ProjectRefreshService::standardDependencies(scans, projects, tracker, watcher, nullptr, {});
        d.scan = held.starter();
        // The service points at the refresh service and has to go before that is replaced. The
        // backend is bound to the old service, so a new one is registered at the end.
        service.reset();
        refresh = std::make_unique<ProjectRefreshService>(d);
        auto deps = dependencies();
        deps.projectRefreshService = refresh.get();
        service = std::make_unique<GenerationService>(deps);
        backend = addBackend(*service, GenerationBackendID::comfyUI);
    }
    test::HeldScans held;
};

// The files are on disk once saved, so a stuck scan may delay the job but not hold or fail it.
// After the wait limit the notice is sent and the job completes without the index.
TEST_F(HeldRefreshTest, ARefreshThatNeverEndsHoldsTheJobOnlyUntilTheLimit) {
    service->refreshWaitLimit = std::chrono::milliseconds(200);
    // Has to exist before the save starts, or the line looked for below would not be captured.
    ScopedLogCapture capture;
    const auto job = backend->submit(project);
    QSignalSpy notices(service.get(), &GenerationService::savedOutputs);
    complete(job.id, {staged("a.png")});
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::completed());
    EXPECT_EQ(notices.count(), 1);
    ASSERT_EQ(held.size(), 1u);
    // The refresh asks for the saved file alone and not for a scan of the whole project.
    EXPECT_EQ(held[0].scope, ScanScope::partial({"a.png"}, {}));
    bool noted = false;
    for (const auto& line : capture.lines("Generation"))
        noted |= line.level == LogLevel::notice && line.message.find("did not finish") != std::string::npos;
    EXPECT_TRUE(noted);
    held.finish(0, ScanResult());  // a late outcome changes nothing
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::completed());
}

// A failed scan does not undo a successful save, so the job still completes. The service cannot
// tell what the index now lacks and asks for a full scan next, which would find the file along
// with anything else missed.
TEST_F(HeldRefreshTest, AScanFailureAfterSavingIsLoggedAndAskedAgainForTheWholeProject) {
    ScopedLogCapture capture;
    const auto job = backend->submit(project);
    // complete() would wait for the job to end, but the job waits for a scan that this test must
    // finish first, so the backend is called directly.
    auto future = backend->complete(job.id, {staged("a.png")});
    ASSERT_TRUE(pumpUntil([&] { return held.size() == 1; }));
    held.finish(0, ScanFailure::folderNotAccessible);
    ASSERT_TRUE(pumpUntil([&] { return future.isFinished(); }));
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::completed());
    ASSERT_TRUE(pumpUntil([&] { return held.size() == 2; }));
    EXPECT_TRUE(held[1].scope.isFull());
    bool logged = false;
    for (const auto& line : capture.lines("Generation"))
        logged |= line.message ==
                  "Saved outputs not indexed yet: The project folder could not be accessed. Check permissions or try "
                  "removing and re-adding the project.";
    EXPECT_TRUE(logged);
    // Ends the second scan as well, so that none is pending when the fixture is torn down.
    held.finish(1, ScanResult());
}

}  // namespace
}  // namespace vardel
