// Naming, destinations, the no-replace publication and the bounded parallel run, on real folders
// (tmpfs and bind mounts where the test may mount them).
#include "Vardel/export/export_job.h"

#include "Vardel/export/tests/export_test_disks.h"
#include "Vardel/export/tests/export_test_files.h"

#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

using namespace vardel;
using namespace vardel::test;
namespace fs = std::filesystem;

namespace {
namespace export_job_test {

// The id is new on every call, so two items made from one path still differ; a test that needs the
// same item twice has to copy it.
ExportItem item(const fs::path& source) { return {QUuid::createUuid(), source, std::nullopt}; }

// Only builds paths and creates no file, which is enough for name planning but not for anything
// that reads the sources.
std::vector<ExportItem> items(const fs::path& folder, std::initializer_list<const char*> names) {
    std::vector<ExportItem> out;
    for (const char* n : names) out.push_back(item(folder / n));
    return out;
}

// Sets nothing but the format. The tests that expect a copy with the source's own bytes start from
// a default recipe and set its metadata to keep instead.
ExportRecipe pngRecipe() {
    ExportRecipe r;
    r.format = ExportFormat::png;
    return r;
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Hidden files are listed too, so a leftover temporary file changes the result whatever its name.
// The order is by byte: a space sorts before a dot, which puts "a 2.png" ahead of "a.png".
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class ExportJobTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no test sees another's files. A Mount
    // declared in a test body is destroyed before this member, and so before the folder is
    // removed.
    QTemporaryDir dir;
    fs::path root() const { return fs::path(dir.path().toStdString()); }
    // May be called for a folder that exists already; it then just returns the path.
    fs::path folder(const char* name) {
        fs::create_directories(root() / name);
        return root() / name;
    }
    // Writes a real PNG and hands the path back, so that the call can be nested in item(). The
    // default width of 40 is relied on later to recognise a finished copy by its size.
    fs::path image(const fs::path& at, int w = 40, int h = 30) {
        writeAll(at, save(halves(w, h), ".png"));
        return at;
    }
    // Resolves in two passes, because one item's destination depends on the names of the others.
    // All names are planned first and put into the taken set, and only then is the first
    // destination looked for. With "a.png" occupied on disk and "a 2.png" planned for the second
    // item, the first one can therefore move on to "a 3.png" instead of claiming its neighbour's
    // name.
    std::vector<ExportEntry> resolveAll(const std::vector<ExportItem>& its, const fs::path& to, bool replace,
                                        const ExportRecipe& recipe = pngRecipe()) {
        const auto names = ExportJob::plannedNames(its, recipe);
        QSet<QString> taken;
        // Stored in lower case, so that names differing only in case count as the same name.
        for (const auto& n : names) taken.insert(n.toLower());
        const ExportOriginals originals(its);
        std::vector<ExportEntry> out;
        for (std::size_t i = 0; i < its.size(); ++i)
            out.push_back(ExportJob::resolveDestination(
                its[i], names[i], to, [&](const fs::path& p) { return originals.contains(p); }, ExportJob::fileExists,
                replace, taken));
        return out;
    }
    // The cancellation flag for runs that should go to their end; no test sets it.
    std::atomic<bool> notCancelled{false};
};

TEST_F(ExportJobTest, PlannedNames) {
    const fs::path f = folder("src");
    // With the extension changed to .png, "A.jpg" would become "A.png", which differs from "a.png"
    // only in case, so it gets a number. "b.webp" meets no such clash and keeps its base.
    EXPECT_EQ(ExportJob::plannedNames(items(f, {"a.png", "A.jpg", "b.webp"}), pngRecipe()),
              (std::vector<QString>{"a.png", "A 2.png", "b.png"}));

    ExportRecipe trip = pngRecipe();
    // The blanks and the line break around the base must not reach the file name: the expected
    // names begin with plain "Trip".
    trip.naming = ExportNaming::sequence(QStringLiteral("  Trip \n"));
    std::vector<ExportItem> twelve, thousand;
    // The two lists share their first twelve items and differ in length, which is what sets the
    // width of the number: twelve items still get three digits, a thousand get four, and the first
    // name is padded to match the last.
    for (int i = 0; i < 1000; ++i) {
        const auto it = item(f / ("x" + std::to_string(i) + ".png"));
        if (i < 12) twelve.push_back(it);
        thousand.push_back(it);
    }
    const auto n12 = ExportJob::plannedNames(twelve, trip);
    EXPECT_EQ(n12.front(), "Trip 001.png");
    EXPECT_EQ(n12.back(), "Trip 012.png");
    const auto n1000 = ExportJob::plannedNames(thousand, trip);
    EXPECT_EQ(n1000.front(), "Trip 0001.png");
    EXPECT_EQ(n1000.back(), "Trip 1000.png");

    // A base longer than a file name may be is shortened before the number.
    ExportRecipe longBase = pngRecipe();
    // The character takes two bytes in UTF-8, so the base is 600 bytes long while a file name may
    // have 255. The ending " 001.png" uses 8 of them and leaves 247, an odd number: at most 123
    // whole characters, or 246 bytes, fit in front of it.
    longBase.naming = ExportNaming::sequence(QString(300, QChar(0x00E9)));
    const auto longNames = ExportJob::plannedNames(twelve, longBase);
    EXPECT_LE(longNames[0].toUtf8().size(), 255);
    EXPECT_TRUE(longNames[0].endsWith(" 001.png"));
    EXPECT_TRUE(QString::fromUtf8(longNames[0].toUtf8()) == longNames[0]) << "cut between characters";
}

TEST_F(ExportJobTest, Destinations) {
    // The expected names and the replacing flags run parallel to the sources, one entry for each
    // image.
    struct Case {
        const char* what;
        std::vector<const char*> sources;
        std::vector<const char*> existing;
        bool replace;
        std::vector<std::string> expected;
        std::vector<bool> replacing;
    };
    // In the first case "photo.png" and "photo 2.png" are both on disk, so the search ends at 3.
    // In the third, "a 2.png" is free on disk but planned for the other image, so only 3 is left
    // for the first.
    const Case cases[] = {
        {"keep both", {"photo.png"}, {"photo.png", "photo 2.png"}, false, {"photo 3.png"}, {false}},
        {"replace", {"photo.png"}, {"photo.png"}, true, {"photo.png"}, {true}},
        {"a 2.png is planned for the second image", {"a.png", "a 2.png"}, {"a.png"}, false, {"a 3.png", "a 2.png"}, {false, false}},
        {"free", {"a.png", "b.png"}, {}, false, {"a.png", "b.png"}, {false, false}},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps the files of one case from occupying names in the next.
        QTemporaryDir scratch;
        const fs::path base(scratch.path().toStdString());
        fs::create_directories(base / "src");
        fs::create_directories(base / "out");
        std::vector<ExportItem> its;
        for (const char* s : c.sources) its.push_back(item(image(base / "src" / s)));
        // The content does not matter here: nothing is exported in this test, and only the
        // presence of the file counts.
        for (const char* e : c.existing) writeAll(base / "out" / e, "old");
        const auto entries = resolveAll(its, base / "out", c.replace);
        // Has to stop the test on a mismatch, since the loop below uses the same index for the
        // entries and the expected values.
        ASSERT_EQ(entries.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].destination, base / "out" / c.expected[i]) << c.what;
            EXPECT_EQ(entries[i].replacing, c.replacing[i]) << c.what;
        }
    }
}

TEST_F(ExportJobTest, AnOriginalIsNeverReplaced) {
    const fs::path src = folder("project");
    const auto its = std::vector<ExportItem>{item(image(src / "a.png")), item(image(src / "b.png"))};
    // Kept to be compared after the refused write and again after the run through the second
    // mount.
    const QByteArray before = readAll(src / "a.png");
    ExportRecipe keep;
    keep.metadata = ExportMetadata::keep;
    // Exporting into the sources' own folder with unchanged names makes both planned names collide
    // with an original.
    EXPECT_EQ(ExportJob::originalCollisions(ExportJob::plannedNames(its, keep), src, its),
              (std::vector<QString>{"a.png", "b.png"}));
    // The choice to replace makes no difference for originals: both rounds give the numbered
    // names, and the flag on the entry stays false even when replacing was asked for.
    for (const bool replace : {false, true}) {
        const auto entries = resolveAll(its, src, replace, keep);
        EXPECT_EQ(entries[0].destination, src / "a 2.png");
        EXPECT_EQ(entries[1].destination, src / "b 2.png");
        EXPECT_FALSE(entries[0].replacing);
    }

    // A hard link to a source, in another folder, counts as the original.
    const fs::path out = folder("out");
    // The link has a path of its own but is the same file as the source, so comparing paths would
    // not reveal it. "b.png" has no counterpart in this folder and keeps its name.
    fs::create_hard_link(src / "a.png", out / "a.png");
    const auto linked = resolveAll(its, out, true, keep);
    EXPECT_EQ(linked[0].destination, out / "a 2.png");
    EXPECT_EQ(linked[1].destination, out / "b.png");
    // The write's own guard holds even for an entry that claims to replace it.
    const ExportOriginals originals(its);
    // This entry is put together by hand and so skips the destination search, which would have
    // moved it to "a 2.png". The write must refuse it by itself, whatever the replacing flag says.
    const auto refused = ExportJob::write({its[0], out / "a.png", true}, pngRecipe(), originals);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, "The copy would replace the original.");
    EXPECT_EQ(readAll(src / "a.png"), before);

    // The project folder mounted a second time: a path of its own, the same files.
    const fs::path second = folder("second");
    // Mounting needs rights that the test may lack, so this part comes last and a skip does not
    // lose the checks above.
    Mount bind(src.c_str(), second, nullptr, MS_BIND, nullptr);
    if (!bind.ok) GTEST_SKIP() << "this test may not bind-mount folders";
    const auto through = resolveAll(its, second, true, keep);
    EXPECT_EQ(through[0].destination, second / "a 2.png");
    EXPECT_EQ(through[1].destination, second / "b 2.png");
    const auto guard = ExportJob::write({its[1], second / "b.png", true}, pngRecipe(), originals);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->reason, "The copy would replace the original.");
    // The entries resolved to free names, so both copies are written. They go in through the
    // second path and show up in the project folder, next to the untouched originals.
    const auto outcome = ExportJob::run(through, keep, 2, {}, notCancelled);
    EXPECT_EQ(outcome.written, 2);
    EXPECT_EQ(readAll(src / "a.png"), before);
    EXPECT_EQ(listing(src), (std::vector<std::string>{"a 2.png", "a.png", "b 2.png", "b.png"}));
}

TEST_F(ExportJobTest, TheRunStaysWithinItsPermitsAndListsFailuresInEntryOrder) {
    const fs::path src = folder("src");
    const fs::path out = folder("out");
    std::vector<ExportItem> its;
    for (int i = 0; i < 8; ++i) {
        const fs::path p = src / ("img" + std::to_string(i) + ".png");
        // Entries 0, 3 and 6 are no images, the first of them an empty file. That leaves five good
        // ones: 1, 2, 4, 5 and 7.
        if (i % 3 == 0) writeAll(p, i == 0 ? QByteArray() : QByteArray("no picture here"));
        else image(p);
        its.push_back(item(p));
    }
    const auto entries = resolveAll(its, out, false);
    // The hooks are called while several copies are in progress, so the counters and the flag
    // below are touched only under this mutex until the run has returned.
    std::mutex m;
    std::condition_variable cv;
    int inFlight = 0, peak = 0;
    bool lastFinished = false;
    ExportJob::RunHooks hooks;
    // Entry 0 keeps its permit while it waits, and the wait releases the mutex so that the other
    // hooks can go on. Entry 3 needs a second permit to get through, hence a peak of at least 2.
    // With a single permit this hook would wait for ever.
    hooks.willWrite = [&](int index) {
        std::unique_lock lock(m);
        peak = std::max(peak, ++inFlight);
        // The first entry ends only after a later one: the failure list still follows entry order.
        if (index == 0) cv.wait(lock, [&] { return lastFinished; });
    };
    // Must be called for failed entries as well: entry 3 is one of the unreadable files, and its
    // end is what lets entry 0 continue.
    hooks.didWrite = [&](int index) {
        std::lock_guard lock(m);
        --inFlight;
        if (index == 3) {
            lastFinished = true;
            cv.notify_all();
        }
    };
    std::atomic<int> progressCalls = 0;
    const auto outcome = ExportJob::run(entries, pngRecipe(), 3, [&] { ++progressCalls; }, notCancelled, hooks);
    EXPECT_LE(peak, 3);
    EXPECT_GE(peak, 2);
    EXPECT_EQ(outcome.written, 5);
    // Entry 0 finishes after entry 3 and is still listed first, so the order does not come from
    // the order of completion.
    ASSERT_EQ(outcome.failures.size(), 3u);
    EXPECT_EQ(outcome.failures[0], (ExportFailure{"img0.png", "The file could not be read as an image."}));
    EXPECT_EQ(outcome.failures[1].name, "img3.png");
    EXPECT_EQ(outcome.failures[2].name, "img6.png");
    // Progress counts finished entries, not successes: five copies and three failures make eight
    // calls.
    EXPECT_EQ(progressCalls.load(), 8);
    EXPECT_EQ(listing(out).size(), 5u) << "no temporary file and no partial copy";

    // Without entries the run returns an empty outcome and reports no progress, so the counter
    // stays at 8.
    EXPECT_EQ(ExportJob::run({}, pngRecipe(), 3, [&] { ++progressCalls; }, notCancelled), ExportOutcome{});
    EXPECT_EQ(progressCalls.load(), 8);
    // With no permits no entry is tried: the outcome has neither copies nor failures, although the
    // list holds eight entries.
    EXPECT_EQ(ExportJob::run(entries, pngRecipe(), 0, {}, notCancelled), ExportOutcome{});
}

TEST_F(ExportJobTest, CancellingFinishesTheCopiesInFlightAndStartsNoOther) {
    const fs::path src = folder("src");
    const fs::path out = folder("out");
    std::vector<ExportItem> its;
    for (int i = 0; i < 12; ++i) its.push_back(item(image(src / ("p" + std::to_string(i) + ".png"), 300, 200)));
    const auto entries = resolveAll(its, out, false);
    std::atomic<bool> cancelled{false};
    std::atomic<int> started = 0, progressCalls = 0;
    std::mutex m;
    std::condition_variable cv;
    // Number of entries waiting in the hook; read and changed only under the mutex.
    int held = 0;
    ExportJob::RunHooks hooks;
    // The first three copies are made; each of the three copiers then takes one more entry and holds
    // it until the run is cancelled, which the first finished copy does once all three are held.
    hooks.willWrite = [&](int index) {
        // Counted before the early return, so that the first three entries are included in the six
        // expected below.
        ++started;
        if (index < 3) return;
        std::unique_lock lock(m);
        ++held;
        cv.notify_all();
        cv.wait(lock, [&] { return cancelled.load(); });
    };
    // The first call waits here until all three copiers are held in the hook, so progress must not
    // be delivered on a copier's own thread: that copier could not take its next entry and the
    // wait would never end. Later calls pass straight through, because the flag is set by then.
    const auto outcome = ExportJob::run(entries, pngRecipe(), 3, [&] {
        ++progressCalls;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held == 3 || cancelled.load(); });
        // Set while the mutex is held. Otherwise a copier could test the flag, find it unset and
        // miss the notification before it goes to sleep.
        cancelled = true;
        cv.notify_all();
    }, cancelled, hooks);
    // Three free entries plus three held ones make six of the twelve. The held ones had started
    // before the flag was set, so they are finished and counted.
    EXPECT_EQ(started.load(), 6) << "no entry starts once cancelled";
    EXPECT_EQ(outcome.written, 6) << "every started copy finished and was counted";
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(progressCalls.load(), 6);
    EXPECT_EQ(int(listing(out).size()), outcome.written) << "no temporary file is left";
}

TEST_F(ExportJobTest, AFileThatAppearsMeanwhileIsNeverOverwritten) {
    const fs::path src = folder("src");
    const fs::path out = folder("out");
    const auto its = std::vector<ExportItem>{item(image(src / "a.png"))};
    const auto entries = resolveAll(its, out, false);
    ExportJob::RunHooks hooks;
    // Runs after the destination was resolved as free and before the copy is put there, which is
    // the gap a check made beforehand cannot cover. The write itself has to notice the file.
    hooks.willWrite = [&](int) { writeAll(out / "a.png", "someone else's"); };
    const auto outcome = ExportJob::run(entries, pngRecipe(), 1, {}, notCancelled, hooks);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].reason, "A file with its name appeared in the folder.");
    EXPECT_EQ(readAll(out / "a.png"), "someone else's");
    // The other file is the only one left, so the refused copy has removed its temporary file too.
    EXPECT_EQ(listing(out), std::vector<std::string>{"a.png"});
    // When replacing was chosen, a file that is no original is replaced.
    const auto replaced = ExportJob::run({{its[0], out / "a.png", true}}, pngRecipe(), 1, {}, notCancelled);
    EXPECT_EQ(replaced.written, 1);
    // The width is that of the source image, so the file now holds the copy and no longer the text
    // written by the hook.
    EXPECT_EQ(load(readAll(out / "a.png")).width(), 40);
}

TEST_F(ExportJobTest, AFullDiskAndAReadOnlyFolderLeaveNoFileBehind) {
    const fs::path src = folder("src");
    // Noise compresses badly: this copy does not fit into 64 KB.
    vips::VImage noise = vips::VImage::gaussnoise(400, 400).cast(VIPS_FORMAT_UCHAR).bandjoin({vips::VImage::gaussnoise(400, 400).cast(VIPS_FORMAT_UCHAR), vips::VImage::gaussnoise(400, 400).cast(VIPS_FORMAT_UCHAR)});
    // The joined noise bands are marked as sRGB so that they are saved as a colour image.
    // Uncompressed, 400 by 400 pixels in three bands are 480,000 bytes, several times the 64 KB of
    // the small disk.
    writeAll(src / "noise.png", save(noise.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), ".png"));
    const auto its = std::vector<ExportItem>{item(src / "noise.png")};

    const fs::path full = folder("full");
    Mount small("tmpfs", full, "tmpfs", 0, "size=64k");
    if (!small.ok) GTEST_SKIP() << "this test may not mount a tmpfs";
    // The destination is resolved only after the mount is in place, so that the copy goes to the
    // small disk and not to the folder beneath it.
    const auto outcome = ExportJob::run(resolveAll(its, full, false), pngRecipe(), 1, {}, notCancelled);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0], (ExportFailure{"noise.png", "The disk is full."}));
    EXPECT_TRUE(listing(full).empty());

    const fs::path locked = folder("locked");
    // A read-only mount refuses writes even to a privileged user, whom plain folder permissions
    // would not stop, and mounting usually takes such a user.
    Mount readOnly("tmpfs", locked, "tmpfs", MS_RDONLY, "size=1m");
    // Asserted and not skipped, because a tmpfs could be mounted a moment ago.
    ASSERT_TRUE(readOnly.ok);
    const auto refused = ExportJob::run(resolveAll(its, locked, false), pngRecipe(), 1, {}, notCancelled);
    ASSERT_EQ(refused.failures.size(), 1u);
    EXPECT_EQ(refused.failures[0].reason, "Vardel cannot write to the folder.");
    EXPECT_TRUE(listing(locked).empty());
}

// A copy that changes nothing is the source's bytes, whether the kernel copies them (the same file
// system) or the copy goes through a buffer (from a tmpfs to the test's folder); a JPEG without an
// extension stays a JPEG, and a named pipe in place of an image is refused without waiting on it.
TEST_F(ExportJobTest, PassThroughCopiesAreTheSourcesBytes) {
    ExportRecipe keep;
    keep.metadata = ExportMetadata::keep;
    // This folder shares a file system with the output folders, the other one does not once the
    // tmpfs is mounted on it.
    const fs::path here = folder("here");
    const fs::path other = folder("other");
    Mount tmpfs("tmpfs", other, "tmpfs", 0, "size=4m");
    // The plain folder comes first, so its half has already run when the missing mount leads to a
    // skip.
    for (const fs::path& src : {here, other}) {
        if (src == other && !tmpfs.ok)
            GTEST_SKIP() << "only the copy within one file system ran: this test may not mount a tmpfs";
        // Encoding a JPEG a second time would not normally give the same bytes, so the comparison
        // below shows that the file was copied and not decoded.
        writeAll(src / "photo", save(halves(640, 480), ".jpg", vips::VImage::option()->set("Q", 95)));
        writeAll(src / "a.PNG", save(halves(300, 200), ".png"));
        // Opening a pipe for reading normally blocks until a writer opens it. None does here, so a
        // copier that simply opened it would hang the test.
        ASSERT_EQ(::mkfifo((src / "pipe.png").c_str(), 0644), 0);
        const auto its = std::vector<ExportItem>{item(src / "photo"), item(src / "a.PNG"), item(src / "pipe.png")};
        const fs::path out = root() / ("out-" + src.filename().string());
        fs::create_directories(out);
        const auto outcome = ExportJob::run(resolveAll(its, out, false, keep), keep, 2, {}, notCancelled);
        EXPECT_EQ(outcome.written, 2);
        EXPECT_EQ(outcome.failures, (std::vector<ExportFailure>{{"pipe.png", "The file could not be read as an image."}}));
        // The image without an extension gains .jpg from its content, while the other keeps its
        // capital extension as it was.
        EXPECT_EQ(listing(out), (std::vector<std::string>{"a.PNG", "photo.jpg"}));
        EXPECT_EQ(readAll(out / "photo.jpg"), readAll(src / "photo"));
        EXPECT_EQ(readAll(out / "a.PNG"), readAll(src / "a.PNG"));
    }
}

TEST_F(ExportJobTest, AFailingFlushLeavesNoFileAndSaysWhy) {
    FlushFailingFolder disk(root());
    if (!disk.ok) GTEST_SKIP() << disk.why;
    const fs::path src = folder("src");
    // Noise does not compress: about 1.9 MB, more than the disk's backing can take.
    const auto band = [] {
        // Cast to 8 bits after the noise is made, as the bands are joined into an ordinary 8-bit
        // colour image.
        return vips::VImage::gaussnoise(1000, 960, vips::VImage::option()->set("sigma", 80)).cast(VIPS_FORMAT_UCHAR);
    };
    const vips::VImage noise =
        band().bandjoin({band(), band()}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    writeAll(src / "noise.png", save(noise, ".png", vips::VImage::option()->set("compression", 0)));
    // A precondition of the test: a source that came out too small could fit on the disk, and the
    // failure expected below would not occur.
    ASSERT_GT(fs::file_size(src / "noise.png"), 1u << 20);
    const auto its = std::vector<ExportItem>{item(src / "noise.png")};
    ExportRecipe keep;
    keep.metadata = ExportMetadata::keep;
    // The source's bytes copied as they are, and bytes encoded anew.
    for (const ExportRecipe& recipe : {keep, pngRecipe()}) {
        // A folder for each recipe, so that the second listing is not affected by the first run.
        const fs::path out = disk.mounted / (recipe.metadata == ExportMetadata::keep ? "kept" : "encoded");
        fs::create_directories(out);
        const auto outcome = ExportJob::run(resolveAll(its, out, false, recipe), recipe, 1, {}, notCancelled);
        EXPECT_EQ(outcome.written, 0);
        ASSERT_EQ(outcome.failures.size(), 1u);
        // Both texts are accepted, since the lack of space may come back as ENOSPC or as a general
        // I/O error, depending on where it is noticed.
        EXPECT_THAT(outcome.failures[0].reason.toStdString(),
                    ::testing::AnyOf("The disk is full.", "The copy could not be written."));
        EXPECT_TRUE(listing(out).empty()) << "neither the copy nor its temporary file is left";
        EXPECT_FALSE(outcome.folderFlushFailed) << "no copy took a name that could be lost";
    }
}

// The copies are flushed and in place, then the disk goes away before the folder's flush: the run
// counts the copies but says that their names may not have reached the disk. A run on the healthy
// disk before says nothing of the kind.
TEST_F(ExportJobTest, AFolderWhoseFlushFailsIsReported) {
    FlushFailingFolder disk(root());
    if (!disk.ok) GTEST_SKIP() << disk.why;
    const fs::path src = folder("src");
    const auto its = std::vector<ExportItem>{item(image(src / "a.png")), item(image(src / "b.png")), item(image(src / "c.png"))};
    ExportRecipe keep;
    keep.metadata = ExportMetadata::keep;

    const fs::path healthy = disk.mounted / "healthy";
    fs::create_directories(healthy);
    const auto fine = ExportJob::run(resolveAll(its, healthy, false, keep), keep, 2, {}, notCancelled);
    // Three copies, no failures and no failed folder flush. This shows that the flag checked at
    // the end is not simply set on every run.
    EXPECT_EQ(fine, (ExportOutcome{3, {}, false}));

    const fs::path out = disk.mounted / "out";
    fs::create_directories(out);
    bool shut = false;
    // A plain int, which relies on the progress calls not overlapping and on all of them being
    // over before the flush hook reads it.
    int finished = 0;
    ExportJob::RunHooks hooks;
    // The order inside matters: the folder is listed while the disk still works, and only then is
    // it shut down, so the copies are known to be in place before the flush fails.
    hooks.willFlushFolders = [&] {
        EXPECT_EQ(finished, 3) << "the folders are flushed after every copy";
        EXPECT_EQ(listing(out), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
        shut = disk.shutDown();
    };
    const auto outcome = ExportJob::run(resolveAll(its, out, false, keep), keep, 2, [&] { ++finished; }, notCancelled, hooks);
    // Without the shutdown the flush would succeed, and the expectations below would mean nothing.
    // Those inside the hook have been checked by then.
    if (!shut) GTEST_SKIP() << "the kernel refused to shut the test's file system down";
    // A failed folder flush is kept apart from the failures of single copies: all three still
    // count as written, and only the flag tells of it.
    EXPECT_EQ(outcome.written, 3);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_TRUE(outcome.folderFlushFailed);
}

// Other tests compare these sentences literally, so a change of wording has to be made there as
// well.
TEST_F(ExportJobTest, FailureReasons) {
    EXPECT_EQ(ExportJob::failureReason(ImageExportError::unreadable), "The file could not be read as an image.");
    EXPECT_EQ(ExportJob::failureReason(ImageExportError::unencodable), "The copy could not be encoded.");
    EXPECT_EQ(ExportJob::failureReasonForErrno(EEXIST), "A file with its name appeared in the folder.");
    EXPECT_EQ(ExportJob::failureReasonForErrno(ENOSPC), "The disk is full.");
    EXPECT_EQ(ExportJob::failureReasonForErrno(EACCES), "Vardel cannot write to the folder.");
    EXPECT_EQ(ExportJob::failureReasonForErrno(EIO), "The copy could not be written.");
}

}  // namespace export_job_test
}  // namespace
