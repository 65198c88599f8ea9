/*
 * Exercises two ways of keeping a relative path inside a project folder, against real folders and
 * symbolic links. The path functions resolve links and compare canonical text, while ContainedPath
 * and ContainedFolder open the way down and report a refusal as an errno value. The fixture
 * supplies a project with one link to an outside folder and one to an outside file, and the tests
 * check both the answers and that the outside content stays untouched. Some tests add link loops
 * or swap the project folder itself while they run.
 */
#include "Vardel/support/contained_path.h"

#include "Vardel/support/testing/project_bookmark_test_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>

namespace fs = std::filesystem;
using namespace vardel;
using vardel::test::TestFolder;

namespace {
namespace contained_path_test {

// Builds a project at p/a holding a real folder sub, a link out to the sibling folder outside, and
// a link evil.txt to outside/secret.txt. The secret holds the text keep, so a write that slipped
// through a link would show when the file is read back.
class ContainedPathTest : public ::testing::Test {
protected:
    ContainedPathTest()
    {
        project = folder.makeFolder("p/a");
        folder.makeFolder("p/a/sub");
        outside = folder.makeFolder("outside");
        folder.writeFile("outside/secret.txt", "keep");
        fs::create_directory_symlink(outside, project / "out");
        fs::create_symlink(outside / "secret.txt", project / "evil.txt");
    }
    TestFolder folder;
    fs::path project;
    fs::path outside;
};

TEST_F(ContainedPathTest, CanonicalPathResolvesLinksAndAddsMissingNames)
{
    // The link is resolved first and the names that do not exist yet are then added to its target,
    // so the result lies in outside although the path was spelled under the project.
    EXPECT_EQ(canonicalPath(project / "out" / "new" / "deeper.png"), (outside / "new" / "deeper.png").string());
    EXPECT_EQ(canonicalPath(project / "sub" / ".." / "sub" / "x.png"), (project / "sub" / "x.png").string());

    fs::create_symlink(folder.root() / "missing-target", project / "dangling");
    // A link whose target is missing is not treated like a missing plain name: adding x/y to it
    // would give a path whose real place is unknown, so there is no answer.
    EXPECT_EQ(canonicalPath(project / "dangling" / "x" / "y"), std::nullopt);

    fs::create_symlink(project / "loop2", project / "loop1");
    fs::create_symlink(project / "loop1", project / "loop2");
    EXPECT_EQ(canonicalPath(project / "loop1" / "x"), std::nullopt) << "ELOOP";

    std::string deep = project.string();
    // Each added name has 200 characters, within the usual limit of 255 for one name, so it is the
    // total length that gets the path refused.
    while (deep.size() <= PATH_MAX)
        deep += "/" + std::string(200, 'd');
    EXPECT_EQ(canonicalPath(deep), std::nullopt) << "longer than PATH_MAX";
}

TEST(CanonicalContainment, ComparesWholeComponents)
{
    struct Case {
        const char* candidate;
        const char* container;
        bool orEqual;
        bool inside;
    };
    // The third value says whether the container counts as inside itself. /p/ab starts with the
    // text /p/a but is another folder, and a container that ends in a slash, the root included,
    // must not need a second slash after it.
    const Case cases[] = {
        {"/p/a", "/p/a", true, true},     {"/p/a", "/p/a", false, false}, {"/p/a/x.png", "/p/a", false, true},
        {"/p/ab", "/p/a", true, false},   {"/p", "/p/a", true, false},    {"/p/a/x", "/", false, true},
        {"/", "/", true, true},           {"/p/a/x", "/p/a/", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " in " + c.container);
        EXPECT_EQ(isInsideCanonical(c.candidate, c.container, c.orEqual), c.inside);
    }
}

TEST_F(ContainedPathTest, ContainmentFollowsLinks)
{
    EXPECT_TRUE(isInside(project, project, true));
    EXPECT_FALSE(isInside(project, project, false));
    EXPECT_TRUE(isInside(project / "sub" / "x.png", project, false));
    EXPECT_FALSE(isInside(folder.makeFolder("p/ab"), project, false)) << "sibling sharing a prefix";

    EXPECT_EQ(containedURLForRelativePath(project, ""), project);
    EXPECT_EQ(containedURLForRelativePath(project, "sub/x"), project / "sub" / "x");
    // By its spelling out/x is inside the project; it is refused because out resolves to the
    // outside folder.
    EXPECT_EQ(containedURLForRelativePath(project, "out/x"), std::nullopt);
    EXPECT_EQ(containedURLForRelativePath(project, "../outside/secret.txt"), std::nullopt);
    EXPECT_EQ(containedURLForRelativePath(project, "/etc/passwd"), std::nullopt);

    // The item need not exist and is not resolved; only the folder holding it must be inside.
    EXPECT_EQ(containedURLAppendingComponent(project, "evil.txt"), project / "evil.txt");
    // The component may contain slashes. Its parent sub is then the folder that is checked, which
    // is why out/new.png fails below while the link evil.txt itself passes above.
    EXPECT_EQ(containedURLAppendingComponent(project, "sub/new.png"), project / "sub" / "new.png");
    EXPECT_EQ(containedURLAppendingComponent(project, "out/new.png"), std::nullopt);
    EXPECT_EQ(containedURLAppendingComponent(project, "a//b"), std::nullopt);
}

TEST(ContainedPathText, ParentsAndPackages)
{
    EXPECT_EQ(parentPath("a/b/x.png"), "a/b");
    EXPECT_EQ(parentPath("x.png"), std::nullopt);
    // A slash at the very start leaves no parent text before it, so this answers like a bare name
    // and not with an empty string.
    EXPECT_EQ(parentPath("/x.png"), std::nullopt);

    EXPECT_TRUE(isInsidePackage("Tools/Viewer.app/Contents/Resources/icon.png"));
    // The package folder may be the first component, and its extension is matched here with
    // capitals in it.
    EXPECT_TRUE(isInsidePackage("Library.PhotosLibrary/x.jpg"));
    EXPECT_FALSE(isInsidePackage("renders/batch.unknownext/x.png"));
    EXPECT_FALSE(isInsidePackage("renders/x.png"));
    EXPECT_FALSE(isInsidePackage(std::nullopt));
    // The bare word has no dot, so it is a name without an extension.
    EXPECT_FALSE(hasPackageExtension("app"));
}

TEST_F(ContainedPathTest, DescriptorWalkRefusesLinksOnTheWay)
{
    struct Refusal {
        std::string relative;
        int error;
    };
    fs::create_symlink(project / "loop2", project / "loop1");
    fs::create_symlink(project / "loop1", project / "loop2");
    folder.writeFile("p/a/file.png", "x");
    // The error tells the reasons apart. ELOOP stands for a link on the way, whether or not it
    // leads to a real folder, and ENOTDIR for a plain file used as a folder. EINVAL covers paths
    // refused for their form: a parent step, an absolute path, or a name of 300 characters, which
    // is longer than the usual limit of 255.
    const Refusal refusals[] = {
        {"out/secret.txt", ELOOP},
        {"loop1/x", ELOOP},
        {"file.png/x", ENOTDIR},
        {"../outside/secret.txt", EINVAL},
        {"/etc/passwd", EINVAL},
        {"missing/x", ENOENT},
        {std::string(300, 'n'), EINVAL},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.relative);
        std::error_code ec;
        EXPECT_FALSE(ContainedPath::open(project, r.relative, ec).has_value());
        EXPECT_EQ(ec.value(), r.error);
    }
}

TEST_F(ContainedPathTest, WritesThroughALinkNameAreRefused)
{
    std::error_code ec;
    auto item = ContainedPath::open(project, "evil.txt", ec);
    // Opening succeeds although evil.txt is a link, because the last name is not followed; a link
    // is refused here only in the folders before it. That lets a caller inspect or rename the link
    // itself.
    ASSERT_TRUE(item) << ec.message();
    EXPECT_TRUE(item->isSymbolicLink());
    // O_TRUNC makes this a strict check: had the link been followed, the open alone would have
    // emptied the secret file, before a single byte was written.
    const int fd = item->openFile(O_WRONLY | O_TRUNC);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(test::readFile(outside / "secret.txt"), "keep");

    // Renaming the link moves the link itself, inside the project.
    auto target = ContainedPath::open(project, "sub/moved-link", ec);
    ASSERT_TRUE(target);
    ASSERT_TRUE(item->renameTo(*target, ec)) << ec.message();
    EXPECT_TRUE(fs::is_symlink(project / "sub" / "moved-link"));
    EXPECT_EQ(test::readFile(outside / "secret.txt"), "keep");
}

TEST_F(ContainedPathTest, NamesWithNewlinesAndNoReplaceRenames)
{
    std::error_code ec;
    auto item = ContainedPath::open(project, "sub/two\nlines.png", ec);
    ASSERT_TRUE(item) << ec.message();
    const int fd = item->openFile(O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "png", 3), 3);
    ::close(fd);
    EXPECT_EQ(test::readFile(project / "sub" / "two\nlines.png"), "png");

    folder.writeFile("p/a/taken.png", "other");
    auto taken = ContainedPath::open(project, "taken.png", ec);
    ASSERT_TRUE(taken);
    // The target exists, so the rename must fail with EEXIST and leave its content alone, where a
    // plain rename would replace it.
    EXPECT_FALSE(item->renameTo(*taken, ec));
    EXPECT_EQ(ec.value(), EEXIST);
    EXPECT_EQ(test::readFile(project / "taken.png"), "other");

    auto newFolder = ContainedPath::open(project, "sub/made", ec);
    ASSERT_TRUE(newFolder);
    EXPECT_TRUE(newFolder->createDirectory(0755, ec)) << ec.message();
    EXPECT_TRUE(fs::is_directory(project / "sub" / "made"));
}

TEST_F(ContainedPathTest, ProjectFolderSwappedForALinkToRoot)
{
    // Taken before the swap, so it describes the original folder and can later be compared with
    // whatever stands at the same path.
    const auto identity = FolderIdentity::forPath(project);
    ASSERT_TRUE(identity);
    std::error_code ec;
    ASSERT_TRUE(ContainedPath::open(project, "sub/x.png", ec, identity)) << ec.message();

    fs::rename(project, folder.root() / "p" / "a-away");
    fs::create_directory_symlink("/", project);
    EXPECT_FALSE(ContainedPath::open(project, "etc/passwd", ec, identity));
    EXPECT_EQ(ec.value(), ELOOP);
    // Without an identity the swapped root is still refused, since the link at the project's path
    // is itself detected. The identity is needed for the next case, where a real folder has taken
    // the place.
    EXPECT_FALSE(ContainedPath::open(project, "etc/passwd", ec));
    EXPECT_EQ(ec.value(), ELOOP);

    // A different real folder at the project's path is refused when the identity is known.
    fs::remove(project);
    fs::create_directory(project);
    EXPECT_FALSE(ContainedPath::open(project, "x.png", ec, identity));
    EXPECT_EQ(ec.value(), ESTALE);
}

TEST_F(ContainedPathTest, ContainedFoldersAreOpenedOrMadeWithoutFollowingLinks)
{
    folder.writeFile("p/a/file.png", "x");
    struct Refusal {
        std::string relative;
        bool create;
        int error;
    };
    // The middle value asks for missing folders to be made. It does not soften the other rules: a
    // link or a file in the way is still refused, and new/deeper fails with ENOENT only because
    // creation is off.
    const Refusal refusals[] = {
        {"out", true, ELOOP},
        {"out/deeper", true, ELOOP},
        {"file.png", true, ENOTDIR},
        {"new/deeper", false, ENOENT},
        {"../outside", true, EINVAL},
        {"a//b", true, EINVAL},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.relative);
        std::error_code ec;
        EXPECT_FALSE(ContainedFolder::open(project, r.relative, r.create, ec).has_value());
        EXPECT_EQ(ec.value(), r.error);
    }
    EXPECT_FALSE(fs::exists(outside / "deeper")) << "nothing is made through the link";
    EXPECT_FALSE(fs::exists(project / "new"));

    std::error_code ec;
    // Both levels are missing at this point, so one call has to make new and then deeper inside
    // it.
    const auto made = ContainedFolder::open(project, "new/deeper", true, ec);
    ASSERT_TRUE(made.has_value()) << ec.message();
    EXPECT_TRUE(fs::is_directory(project / "new/deeper"));
    EXPECT_EQ(made->path(), project / "new/deeper");
    // The file is made relative to the open descriptor, not by path, which shows that the
    // descriptor refers to the folder just made.
    const int fd = ::openat(made->descriptor(), "inside.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(project / "new/deeper/inside.txt"));

    // An empty relative path names the root itself, and nothing has to be created for it.
    const auto rootItself = ContainedFolder::open(project, "", false, ec);
    ASSERT_TRUE(rootItself.has_value());
    EXPECT_EQ(rootItself->path(), project);
    // A root reached through a link is refused: it is not its own canonical path.
    EXPECT_FALSE(ContainedFolder::open(project / "out", "", false, ec).has_value());
    EXPECT_EQ(ec.value(), ELOOP);
}

}  // namespace contained_path_test
}  // namespace
