/*
 * Exercises trashing, no-replace copying and moving on real files, and judges each call by what is
 * left on disk as well as by its result and error code. The fixture points XDG_DATA_HOME into a
 * temporary folder before a test calls fromEnvironment(), so the home trash lies there and not in
 * the user's own data folder. Tests write an item, hand it to the code under test, then read back
 * the moved file, its info file and the places that had to stay untouched. Cases that need two
 * devices pair the temporary folder with /dev/shm and are skipped when both are on the same one.
 */
#include "Vardel/placement/freedesktop_trash.h"
#include "Vardel/placement/media_file_operation.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// The stream closes on return, so the text is in the file before the next step moves or reads it.
// A file already at path is overwritten.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened reads as an empty string, so a match with non-empty text also shows
// that the file exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Stores the first line under "header" and splits the others at their first '=', so "Path=a=b"
// gives the value "a=b". Lines without '=' are skipped. A key that is absent makes the caller's
// at() throw, which fails the test.
std::map<std::string, std::string> parseTrashInfo(const fs::path& path) {
    std::istringstream in(readFile(path));
    std::string line;
    std::map<std::string, std::string> keys;
    std::getline(in, line);
    keys["header"] = line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Counts direct entries, hidden ones included, without descending into subfolders. That is how a
// forgotten temporary file shows up. A missing folder throws.
std::size_t entryCount(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

// Each test gets its own instance and so its own temporary folder, which dir deletes when the
// fixture is destroyed.
class FreedesktopTrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = fs::path(dir.path().toStdString());
        // Left uncreated on purpose of the checks: trashing the first item has to make this folder
        // and the trash below it.
        dataHome = base / "data";
        project = base / "Project";
        fs::create_directories(project);
        savedDataHome = qgetenv("XDG_DATA_HOME");
        // qgetenv gives an empty array both for an unset and for an empty variable; this flag
        // keeps the two apart for TearDown.
        hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dataHome.string()));
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a value left behind would reach the
        // tests that run next.
        if (hadDataHome) qputenv("XDG_DATA_HOME", savedDataHome);
        else qunsetenv("XDG_DATA_HOME");
    }

    QTemporaryDir dir;
    fs::path base, dataHome, project;
    QByteArray savedDataHome;
    bool hadDataHome = false;
};

TEST_F(FreedesktopTrashTest, HomeTrashGetsItemAndValidInfo) {
    // The space, percent sign and colon must survive unchanged in the trashed file's name but
    // appear as %20, %25 and %3A in the info file's Path.
    const fs::path item = project / "a b%:c.png";
    writeFile(item, "pixels");
    const auto trash = FreedesktopTrash::fromEnvironment();
    EXPECT_EQ(trash.homeTrash(), dataHome / "Trash");

    std::error_code ec;
    const auto trashed = trash.trashItem(item, ec);
    ASSERT_TRUE(trashed) << ec.message();
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(trashed->trashedPath, dataHome / "Trash/files/a b%:c.png");
    EXPECT_EQ(readFile(trashed->trashedPath), "pixels");
    EXPECT_EQ(trashed->infoPath, dataHome / "Trash/info/a b%:c.png.trashinfo");

    const auto info = parseTrashInfo(trashed->infoPath);
    EXPECT_EQ(info.at("header"), "[Trash Info]");
    // The temporary folder may itself be reached through a link, and Path holds the resolved
    // folder. The folder is resolved here, not the item, because the item has already gone.
    const std::string canonicalProject = fs::canonical(project).string();
    EXPECT_EQ(info.at("Path"), FreedesktopTrash::encodePath(canonicalProject) + "/a%20b%25%3Ac.png");
    // The format carries no zone, so the text is read as local time. Text of another shape gives
    // an invalid date.
    const QDateTime date = QDateTime::fromString(QString::fromStdString(info.at("DeletionDate")),
                                                 QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    ASSERT_TRUE(date.isValid()) << info.at("DeletionDate");
    EXPECT_EQ(date.timeSpec(), Qt::LocalTime);
    EXPECT_LT(std::abs(date.secsTo(QDateTime::currentDateTime())), 24 * 3600);
}

TEST_F(FreedesktopTrashTest, CollisionsGetUniqueNamesAndLeftoversAreNeverReplaced) {
    const auto trash = FreedesktopTrash::fromEnvironment();
    fs::create_directories(dataHome / "Trash/files");
    // This file has no info file beside it, so a search for a free name that looks in the info
    // folder alone would take "photo 2.png" and overwrite it.
    writeFile(dataHome / "Trash/files/photo 2.png", "leftover without info");

    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        const fs::path item = project / "photo.png";
        writeFile(item, "copy " + std::to_string(i));
        std::error_code ec;
        const auto trashed = trash.trashItem(item, ec);
        ASSERT_TRUE(trashed) << ec.message();
        names.push_back(trashed->trashedPath.filename().string());
        EXPECT_EQ(readFile(trashed->trashedPath), "copy " + std::to_string(i));
        EXPECT_TRUE(fs::exists(trashed->infoPath));
    }
    // The first copy finds its name free. The second finds "photo.png" taken and "photo 2.png"
    // held by the leftover, so it gets 3; the third then gets 4.
    EXPECT_EQ(names, (std::vector<std::string>{"photo.png", "photo 3.png", "photo 4.png"}));
    EXPECT_EQ(readFile(dataHome / "Trash/files/photo 2.png"), "leftover without info");
    // An info file left from trying this name would present the leftover as an item trashed from
    // the project.
    EXPECT_FALSE(fs::exists(dataHome / "Trash/info/photo 2.png.trashinfo"));
}

// A name that fills the file system's 255 bytes has no room for ".trashinfo" after it: the item
// gets a shorter name in the trash (whole characters, its extension kept when short), and its info
// file keeps the whole original path, so that nothing of the name is lost.
TEST_F(FreedesktopTrashTest, LongNamesAreShortenedInTheTrashAndKeptWholeInTheirInfo) {
    std::string accented;
    while (accented.size() < 250) accented += "\xC3\xA9";  // é, two bytes each
    struct Case {
        std::string name;
        std::string extension;  // expected at the end of the trashed name
    };
    // ".trashinfo" takes 10 of the 255 bytes, which leaves 245 for the trashed name. The first
    // case has 246 bytes, one too many; the others have the full 255. In the last one, what
    // follows the dot is itself too long to be kept as an extension.
    const std::vector<Case> cases{
        {std::string(242, 'a') + ".png", ".png"},
        {std::string(251, 'b') + ".png", ".png"},
        {accented.substr(0, 250) + ".jpeg", ".jpeg"},
        {std::string(255, 'c'), ""},
        {"d." + std::string(253, 'e'), ""},
    };
    const auto trash = FreedesktopTrash::fromEnvironment();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        ASSERT_LE(c.name.size(), 255u);
        std::set<fs::path> seen;
        // The second copy has the same original name, so its shortened name meets the first one's.
        // Whatever tells them apart has to fit within the same limit.
        for (int copy = 0; copy < 2; ++copy) {
            const fs::path item = project / c.name;
            writeFile(item, "copy " + std::to_string(copy));
            std::error_code ec;
            const auto trashed = trash.trashItem(item, ec);
            ASSERT_TRUE(trashed) << ec.message();
            EXPECT_FALSE(fs::exists(item));
            EXPECT_TRUE(seen.insert(trashed->trashedPath).second) << "a second item took the first one's name";
            const std::string trashedName = trashed->trashedPath.filename().string();
            EXPECT_EQ(trashed->infoPath.filename().string(), trashedName + ".trashinfo");
            EXPECT_LE(trashed->infoPath.filename().string().size(), 255u);
            // Decoding replaces a broken sequence with U+FFFD, so a name cut after the first byte
            // of "é" would come back with different bytes. An intact name survives the round trip
            // unchanged.
            EXPECT_TRUE(QString::fromUtf8(trashedName.data(), static_cast<qsizetype>(trashedName.size())).toUtf8() ==
                        QByteArray::fromStdString(trashedName))
                << "the name was cut inside a character";
            // The length is compared first because the subtraction would wrap around for a shorter
            // name. An empty expected extension accepts any ending.
            EXPECT_TRUE(trashedName.size() >= c.extension.size() &&
                        trashedName.compare(trashedName.size() - c.extension.size(), c.extension.size(), c.extension) == 0)
                << trashedName;
            EXPECT_EQ(readFile(trashed->trashedPath), "copy " + std::to_string(copy));
            EXPECT_EQ(parseTrashInfo(trashed->infoPath).at("Path"),
                      FreedesktopTrash::encodePath((fs::canonical(project) / c.name).string()));
        }
    }
    // A short name stays as it is.
    writeFile(project / "short.png", "s");
    std::error_code ec;
    const auto kept = trash.trashItem(project / "short.png", ec);
    ASSERT_TRUE(kept) << ec.message();
    EXPECT_EQ(kept->trashedPath.filename(), "short.png");
}

TEST_F(FreedesktopTrashTest, FoldersAndLinksAreTrashedThemselves) {
    const auto trash = FreedesktopTrash::fromEnvironment();
    fs::create_directories(project / "Renders/sub");
    writeFile(project / "Renders/sub/x.png", "x");
    writeFile(project / "target.png", "target");
    fs::create_symlink(project / "target.png", project / "link.png");

    std::error_code ec;
    const auto folder = trash.trashItem(project / "Renders", ec);
    ASSERT_TRUE(folder) << ec.message();
    EXPECT_EQ(readFile(folder->trashedPath / "sub/x.png"), "x");
    const auto link = trash.trashItem(project / "link.png", ec);
    ASSERT_TRUE(link) << ec.message();
    // is_symlink examines the entry itself without following it. Together with the target still in
    // place below, this shows that the link was moved and not the file it points to.
    EXPECT_TRUE(fs::is_symlink(link->trashedPath));
    EXPECT_EQ(readFile(project / "target.png"), "target");
}

TEST_F(FreedesktopTrashTest, UntrashableItemStaysAndNothingIsDeleted) {
    const auto trash = FreedesktopTrash::fromEnvironment();
    // A "files" entry that is not a folder makes the home trash unusable.
    fs::create_directories(dataHome / "Trash");
    writeFile(dataHome / "Trash/files", "not a folder");
    const fs::path item = project / "keep.png";
    writeFile(item, "keep");
    std::error_code ec;
    EXPECT_FALSE(trash.trashItem(item, ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(readFile(item), "keep");
    // An info file without its item would list something as trashed that still lies in the
    // project.
    EXPECT_FALSE(fs::exists(dataHome / "Trash/info/keep.png.trashinfo"));

    // A vanished item fails as missing.
    EXPECT_FALSE(trash.trashItem(project / "gone.png", ec));
    // The same ec is passed again, so this call must write its own reason over whatever the
    // previous failure left there.
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // The trash itself is never trashed into.
    EXPECT_FALSE(trash.trashItem(dataHome / "Trash/files", ec));
    EXPECT_TRUE(fs::exists(dataHome / "Trash/files"));
}

TEST_F(FreedesktopTrashTest, VolumeTrashDirectoryRules) {
    const uid_t uid = ::getuid();
    const std::string uidText = std::to_string(uid);
    struct Case {
        const char* name;
        int sharedTrash;  // 0 absent, 1 sticky folder, 2 folder without sticky bit, 3 link to a sticky folder
        std::string expected;
    };
    // For uid 1000 the sticky folder gives ".Trash/1000" and the other cases ".Trash-1000". The
    // sticky bit stops users from removing each other's entries in a shared folder, and a link
    // could lead off the volume, so neither a plain folder nor a link qualifies.
    const std::vector<Case> cases = {
        {"absent", 0, ".Trash-" + uidText},
        {"sticky", 1, ".Trash/" + uidText},
        {"not sticky", 2, ".Trash-" + uidText},
        {"link", 3, ".Trash-" + uidText},
    };
    for (const auto& c : cases) {
        const fs::path top = base / (std::string("volume ") + c.name);
        fs::create_directories(top / "pictures");
        if (c.sharedTrash == 1 || c.sharedTrash == 2) {
            // The mode is set by a separate chmod because the umask limits the mode of a newly
            // created folder but not chmod.
            fs::create_directory(top / ".Trash");
            ::chmod((top / ".Trash").c_str(), c.sharedTrash == 1 ? 01777 : 0777);
        } else if (c.sharedTrash == 3) {
            // The link's target has the sticky bit, so a check that followed the link would accept
            // it. Only examining the link itself gives the expected result.
            fs::create_directory(base / "elsewhere");
            ::chmod((base / "elsewhere").c_str(), 01777);
            fs::create_directory_symlink(base / "elsewhere", top / ".Trash");
        }
        std::error_code ec;
        const auto trashDirectory = FreedesktopTrash::volumeTrashDirectory(top, uid, ec);
        ASSERT_TRUE(trashDirectory) << c.name << ": " << ec.message();
        EXPECT_EQ(*trashDirectory, top / c.expected) << c.name;

        // The info file of a volume trash names the item relative to the volume's top folder.
        writeFile(top / "pictures/p.png", "p");
        const auto trashed =
            FreedesktopTrash::moveIntoTrashDirectory(top / "pictures/p.png", *trashDirectory, "pictures/p.png", ec);
        ASSERT_TRUE(trashed) << c.name << ": " << ec.message();
        EXPECT_EQ(parseTrashInfo(trashed->infoPath).at("Path"), "pictures/p.png");
        EXPECT_FALSE(fs::exists(top / "pictures/p.png"));
    }
    // Nothing was written through the link.
    EXPECT_EQ(entryCount(base / "elsewhere"), 0u);
}

TEST_F(FreedesktopTrashTest, OtherFileSystemUsesVolumeTrash) {
    // A home trash on another device than the item: the item's volume trash is used.
    const fs::path shm = "/dev/shm";
    struct stat a {}, b {};
    // Different device numbers mean that a rename between the two folders cannot work, which is
    // the condition this test depends on.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(base.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    QTemporaryDir otherHome(QStringLiteral("/dev/shm/vardel-trash-XXXXXX"));
    ASSERT_TRUE(otherHome.isValid());
    const fs::path volume = base / "volume";
    fs::create_directories(volume / "pics");
    // The temporary folder is not a mount point, so the lookup of an item's top folder is replaced
    // by one that names volume. It returns the canonical path, which the expected trashed path is
    // built from too.
    FreedesktopTrash trash(fs::path(otherHome.path().toStdString()) / "Trash", ::getuid(),
                           [&](const fs::path&) { return std::optional<fs::path>(fs::canonical(volume)); });
    writeFile(volume / "pics/v.png", "v");
    std::error_code ec;
    const auto trashed = trash.trashItem(volume / "pics/v.png", ec);
    ASSERT_TRUE(trashed) << ec.message();
    EXPECT_EQ(trashed->trashedPath, fs::canonical(volume) / (".Trash-" + std::to_string(::getuid())) / "files/v.png");
    // The home trash must not even be created when the item goes elsewhere.
    EXPECT_FALSE(fs::exists(fs::path(otherHome.path().toStdString()) / "Trash"));
}

// Adds nothing to the fixture; it gives the copy and move tests a group name of their own.
class NoReplaceFileTest : public FreedesktopTrashTest {};

TEST_F(NoReplaceFileTest, CopyNeverReplacesAndLeavesNoTemporaryFile) {
    writeFile(project / "src.png", "new bytes");
    ::chmod((project / "src.png").c_str(), 0640);
    fs::create_directories(project / "dst");
    writeFile(project / "dst/taken.png", "old bytes");

    std::error_code ec;
    EXPECT_FALSE(copyFileNoReplace(project / "src.png", project / "dst/taken.png", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(readFile(project / "dst/taken.png"), "old bytes");

    ASSERT_TRUE(copyFileNoReplace(project / "src.png", project / "dst/free.png", ec)) << ec.message();
    EXPECT_EQ(readFile(project / "dst/free.png"), "new bytes");
    // This is mode 0640, set on the source above: the copy has to carry the source's permissions,
    // not the defaults for a new file.
    EXPECT_EQ(fs::status(project / "dst/free.png").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(readFile(project / "src.png"), "new bytes");
    // The two entries are taken.png and free.png, so neither the refused copy nor the successful
    // one left a temporary file.
    EXPECT_EQ(entryCount(project / "dst"), 2u);

    // Folders and links are not copied as files.
    fs::create_symlink(project / "src.png", project / "link.png");
    // Refused although the link leads to a regular file that was copied without trouble above.
    EXPECT_FALSE(copyFileNoReplace(project / "link.png", project / "dst/link.png", ec));
    EXPECT_FALSE(copyFileNoReplace(project / "dst", project / "dst2", ec));
    EXPECT_EQ(entryCount(project / "dst"), 2u);
}

TEST_F(NoReplaceFileTest, MoveByCopyingVerifiesThenRemovesSource) {
    std::string big(3 << 20, 'x');
    // One differing byte keeps the content from being uniform, so a copy of the right length with
    // that part lost or shifted does not compare equal.
    big[12345] = 'y';
    writeFile(project / "big.mp4", big);
    fs::create_directories(project / "dst");
    std::error_code ec;
    ASSERT_TRUE(moveFileByCopying(project / "big.mp4", project / "dst/big.mp4", ec)) << ec.message();
    EXPECT_FALSE(fs::exists(project / "big.mp4"));
    EXPECT_EQ(readFile(project / "dst/big.mp4"), big);

    writeFile(project / "second.mp4", "second");
    EXPECT_FALSE(moveFileByCopying(project / "second.mp4", project / "dst/big.mp4", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    // A refused move must keep the source, as no other copy of its content exists.
    EXPECT_EQ(readFile(project / "second.mp4"), "second");
    EXPECT_EQ(readFile(project / "dst/big.mp4"), big);
}

TEST_F(NoReplaceFileTest, MoveAcrossFileSystemsAndDestinationThatAppeared) {
    const QUuid projectID = QUuid::createUuid();
    writeFile(project / "a.png", "a");
    writeFile(project / "b.png", "b");
    std::error_code ec;
    // Within the file system: the destination that appeared is kept and so is the source.
    EXPECT_FALSE(moveFileNoReplace(project / "a.png", project / "b.png", projectID, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(readFile(project / "a.png"), "a");
    EXPECT_EQ(readFile(project / "b.png"), "b");

    // Placed after the checks within one file system, so those run even on a machine where the
    // rest is skipped.
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) != 0 || ::stat(base.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    QTemporaryDir other(QStringLiteral("/dev/shm/vardel-move-XXXXXX"));
    ASSERT_TRUE(other.isValid());
    const fs::path otherRoot = other.path().toStdString();
    // A rename across devices fails with EXDEV, so this succeeds only if the move falls back to
    // copying.
    ASSERT_TRUE(moveFileNoReplace(project / "a.png", otherRoot / "a.png", projectID, ec)) << ec.message();
    EXPECT_FALSE(fs::exists(project / "a.png"));
    EXPECT_EQ(readFile(otherRoot / "a.png"), "a");

    writeFile(otherRoot / "b.png", "other b");
    EXPECT_FALSE(moveFileNoReplace(project / "b.png", otherRoot / "b.png", projectID, ec));
    EXPECT_EQ(readFile(project / "b.png"), "b");
    EXPECT_EQ(readFile(otherRoot / "b.png"), "other b");
    // These are the moved a.png and the b.png written here; the refused move added nothing.
    EXPECT_EQ(entryCount(otherRoot), 2u);

    fs::create_directory(project / "folder");
    EXPECT_FALSE(moveFileNoReplace(project / "folder", otherRoot / "folder", projectID, ec));
    // Folders have no copying fallback, so the rename's own error is what the caller gets, and the
    // folder stays where it was.
    EXPECT_EQ(ec.value(), EXDEV);
    EXPECT_TRUE(fs::is_directory(project / "folder"));
}

}  // namespace
}  // namespace vardel
