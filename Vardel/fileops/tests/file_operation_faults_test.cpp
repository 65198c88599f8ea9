// Moves to another volume with faults injected between their steps: whatever changes, the move
// never removes a file it did not make and never leaves the only copy under a hidden name.

#include "Vardel/placement/media_file_operation.h"
#include "Vardel/placement/partial_copies.h"

#include "Vardel/fileops/tests/test_files.h"
#include "Vardel/fileops/tests/test_mounts.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace vardel {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::writeFile;

// Entries starting with a dot are listed too, which the checks for leftover hidden copies depend
// on. Directory order is unspecified, hence the sort.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// chattr +i / -i: an immutable file cannot be removed, not even by root.
bool setImmutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // FS_IOC_SETFLAGS replaces the whole set of flags, so the current ones are read first and only
    // the immutable bit is changed. Either call can fail, for lack of support in the file system
    // or of privilege, and the result tells the caller.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

class FileOperationFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = fs::path(dir.path().toStdString());
        here = base / "here";
        fs::create_directories(here);
    }
    void TearDown() override {
        // The hooks capture locals of the test body by reference, and a failed ASSERT leaves that
        // body before its own reset, so the hook is cleared here as well. The mount lies inside
        // dir and has to be released before QTemporaryDir deletes the tree.
        setFileStepHook(nullptr);
        other.reset();
    }

    QTemporaryDir dir;
    fs::path base, here;
    std::optional<testing::TestMount> other;
};

TEST_F(FileOperationFaultTest, AMoveToAnotherVolumeNeverRemovesWhatItDidNotMake) {
    std::string reason;
    // A rename cannot cross file systems, so with a tmpfs as destination the move has to copy and
    // then remove the source. That gives the faults their two places: after the bytes are copied,
    // and after the copy has its final name.
    other = testing::TestMount::tmpfs(base / "other", reason);
    if (!other) GTEST_SKIP() << reason;
    const fs::path there = base / "other";
    const fs::path source = here / "clip.mp4", destination = there / "clip.mp4";

    struct Case {
        const char* name;
        FileStep step;
        std::function<void()> fault;
        // The expected return value. It is true when the source was replaced after publishing: the
        // original's bytes arrived, and the new file at the source's name is not the one that was
        // moved, so it stays.
        bool moves;
        std::string atDestination;  // what the destination's name holds afterwards ("" for nothing)
        std::string atSource;       // what the source's name holds afterwards ("" for nothing)
    };
    bool immutable = false;
    const std::vector<Case> cases = {
        {"the source is written to while it is copied", FileStep::copied,
         [&] { std::ofstream(source, std::ios::app) << " and more"; }, false, "", "original and more"},
        {"a file appears at the destination's name", FileStep::copied,
         [&] { writeFile(destination, "appeared"); }, false, "appeared", "original"},
        {"the source is replaced once the copy is in place", FileStep::published,
         [&] {
             fs::rename(source, here / "clip-kept.mp4");
             writeFile(source, "a new file");
         },
         true, "original", "a new file"},
        {"the copy is replaced and the source cannot be removed", FileStep::published,
         [&] {
             // Renaming the copy away leaves a different file at the destination's name. With the
             // source immutable the move cannot finish, and undoing it by deleting that name would
             // destroy the other file, so it has to report failure and leave both.
             fs::rename(destination, there / "clip-copy.mp4");
             writeFile(destination, "someone else's");
             immutable = setImmutable(source, true);
         },
         false, "someone else's", "original"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier rounds leave files such as clip-kept.mp4 behind. Only the entries are removed,
        // because the folder there is the mount point itself.
        for (const auto& folder : {here, there})
            for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
        writeFile(source, "original");
        bool faulted = false;
        setFileStepHook([&](FileStep step, int, const std::string&) {
            if (step != c.step || faulted) return;
            // Set before the fault runs, so the fault happens once per round even if the step is
            // reported again. It also proves afterwards that the step was reached.
            faulted = true;
            c.fault();
        });
        std::error_code error;
        const bool moved = moveFileNoReplace(source, destination, std::nullopt, error);
        setFileStepHook(nullptr);
        // Has to come before the skip and the checks below, which can leave the test: a source
        // that is still immutable would defeat both the next cleanup and the removal of the
        // temporary folder.
        if (immutable) setImmutable(source, false);
        // The case is recognized by the words in its name, so they have to stay in step with the
        // table.
        if (std::string(c.name).find("cannot be removed") != std::string::npos && !immutable) {
            GTEST_SKIP() << "the test folder's file system cannot make a file immutable";
        }
        ASSERT_TRUE(faulted);
        EXPECT_EQ(moved, c.moves) << error.message();
        // symlink_status does not follow links, so a dangling link would count as something
        // present instead of passing for an empty name.
        EXPECT_EQ(fs::exists(fs::symlink_status(destination)) ? readFile(destination) : "", c.atDestination);
        EXPECT_EQ(fs::exists(fs::symlink_status(source)) ? readFile(source) : "", c.atSource);
        // Nothing is left under a hidden name.
        for (const auto& folder : {here, there})
            for (const auto& name : names(folder)) EXPECT_NE(name.front(), '.') << name;
        immutable = false;
    }
}

// Names that got an entry in the folder since the watch began (created there or renamed into it).
class NamesAppearing {
public:
    // A watch reports only what happens after it was added, so the object has to exist before the
    // operation starts. Non-blocking mode lets names() stop when the queue is empty instead of
    // waiting for another event.
    explicit NamesAppearing(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~NamesAppearing() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // Events are read in place from this buffer, so it needs their alignment.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) out.emplace_back(event->name);
                // Records vary in length: a fixed header, then len bytes holding the name and its
                // NUL padding. For "clip.mp4" that is 16 + 16, so the next record starts 32 bytes
                // on.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return out;
    }

private:
    int fd_;
};

// A source written to while it is copied: the copy is compared before it gets its name, so the
// destination's name never shows bytes the source did not hold, even for a moment, and nothing
// that appears at that name later can be taken for the copy and removed.
TEST_F(FileOperationFaultTest, ACopyOfASourceThatChangedNeverAppearsUnderItsName) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path&, const fs::path&, std::error_code&)> operation;
    };
    const std::vector<Case> cases = {
        {"a copy", [](const fs::path& s, const fs::path& d, std::error_code& e) { return copyFileNoReplace(s, d, e); }},
        {"a move by copying",
         [](const fs::path& s, const fs::path& d, std::error_code& e) { return moveFileByCopying(s, d, e); }},
    };
    // Both folders are on one volume, so no mount is needed; moveFileByCopying is called directly
    // to get a copy where a rename would do.
    const fs::path source = here / "clip.mp4", into = base / "into", destination = into / "clip.mp4";
    fs::create_directories(into);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(source, "original");
        NamesAppearing appearing(into);
        ASSERT_TRUE(appearing.watching());
        bool faulted = false;
        setFileStepHook([&](FileStep step, int, const std::string&) {
            if (step != FileStep::copied || faulted) return;
            faulted = true;
            std::ofstream(source, std::ios::app) << " and more";
        });
        std::error_code error;
        EXPECT_FALSE(c.operation(source, destination, error));
        setFileStepHook(nullptr);
        ASSERT_TRUE(faulted);
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
        EXPECT_EQ(readFile(source), "original and more");
        // The name being absent at the end would not reveal a copy that was published and then
        // taken back; the recorded events do.
        for (const auto& name : appearing.names()) EXPECT_NE(name, "clip.mp4") << "the copy had its name for a while";
        EXPECT_TRUE(names(into).empty());
    }
}

TEST(PartialCopyNames, RecordTheFinalNameAndSize) {
    const auto parsed = parsePartialCopyName(partialCopyName("a.b.png", 1234));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->finalName, "a.b.png");
    EXPECT_EQ(parsed->size, 1234);
    // 250 bytes plus ".partial" alone would be 258, over the 255 limit, so the final name is left
    // out. The result must still parse as a partial copy, with an empty finalName meaning that
    // none was recorded.
    const std::string longName(250, 'x');
    const std::string hidden = partialCopyName(longName, 5);
    EXPECT_LE(hidden.size(), 255u);
    ASSERT_TRUE(parsePartialCopyName(hidden));
    EXPECT_EQ(parsePartialCopyName(hidden)->finalName, "");
    // Near misses that must not be taken for partial copies: no size or suffix, no leading dot,
    // seven hex digits instead of eight, a negative size, uppercase digits, and no dash.
    for (const char* other : {".photo.png.partial", "photo.png.12-abcdef01.partial", ".x.12-abcdef0.partial",
                              ".x.-1-abcdef01.partial", ".x.12-ABCDEF01.partial", ".12abcdef01.partial"})
        EXPECT_FALSE(parsePartialCopyName(other)) << other;
}

}  // namespace
}  // namespace vardel
