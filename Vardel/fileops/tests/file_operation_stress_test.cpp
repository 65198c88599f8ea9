// A thousand random file operations of the media service (renames, moves within one volume and to
// another, imports and trashes) with other programs interfering between and inside their steps:
// files created at destination names, folders swapped for links to folders outside the project.
// Afterwards every original file's bytes exist exactly once (in the project, or in a trash with a
// valid ".trashinfo"), so do the other programs' files, nothing outside the project changed, and the
// library agrees with the disk.

#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/placement/media_file_operation.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/placement/partial_copies.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/media_metadata.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include "Vardel/fileops/tests/test_files.h"
#include "Vardel/fileops/tests/test_mounts.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>

namespace vardel {
namespace {

namespace fs = std::filesystem;

using testing::await;
using testing::readFile;
using testing::writeFile;

// Every regular file below folder, walked without following links, by path below folder.
std::map<std::string, std::string> filesBelow(const fs::path& folder, bool withHidden) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!withHidden && name.front() == '.') {
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(ec)) continue;  // never followed (recursive_directory_iterator does not by default)
        if (it->is_regular_file(ec)) out[it->path().lexically_relative(folder).string()] = readFile(it->path());
    }
    return out;
}

// Every entry below folder (links as their targets' text), for "nothing changed" comparisons.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().lexically_relative(folder).string();
        if (it->is_symlink(ec)) out[path] = "link to " + fs::read_symlink(it->path(), ec).string();
        else if (it->is_regular_file(ec)) out[path] = readFile(it->path());
        else out[path] = "folder";
    }
    return out;
}

struct Counts {
    std::map<std::string, int> attempted, succeeded, failedItems, interference;
    std::map<std::string, int> reasons;
};

class FileOperationStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = fs::path(dir.path().toStdString());
        root = base / "Project";
        outside = base / "outside";
        fs::create_directories(root);
        std::string reason;
        // The project on a volume of its own (so its trash is the volume's), with another volume
        // mounted inside it for moves across file systems. Without mounts: one file system only.
        if (auto m = testing::TestMount::tmpfs(root, reason)) {
            mounts.push_back(std::move(*m));
            if (auto v = testing::TestMount::tmpfs(root / "volume", reason)) mounts.push_back(std::move(*v));
        }
        if (mounts.size() < 2) skippedCrossDevice = reason;
        hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        savedDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((base / "data").string()));
        store = LibraryStore::openFile(base / "Vardel.sqlite");
        auto context = store->newBackgroundContext();
        auto p = context->insert<ProjectEntity>();
        p->setName("Project");
        p->setFolderPath(root.string());
        std::error_code ec;
        if (const auto bookmark = BookmarkResolver::system().makeBookmark(root, ec))
            p->setFolderBookmark(bookmark->toStdString());
        context->save();
        projectId = p->id();
        project = std::static_pointer_cast<ProjectEntity>(store->viewContext().objectWithId(ProjectEntity::entityName, projectId));
        service = std::make_unique<MediaService>(store, tracker, [](const QUuid&) {});
    }
    void TearDown() override {
        setFileStepHook(nullptr);
        service.reset();
        project.reset();
        QCoreApplication::processEvents();
        store.reset();
        while (!mounts.empty()) mounts.pop_back();
        if (hadDataHome) qputenv("XDG_DATA_HOME", savedDataHome);
        else qunsetenv("XDG_DATA_HOME");
    }

    std::shared_ptr<MediaEntity> addRecord(const std::string& relativePath) {
        MediaMetadata metadata;
        metadata.relativePath = relativePath;
        auto media = store->viewContext().insert<MediaEntity>();
        media->apply(metadata);
        media->setProject(project);
        media->updateSearchableText();
        return media;
    }
    std::vector<std::shared_ptr<MediaEntity>> liveRecords() {
        FetchRequest request;
        request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(projectId));
        return store->viewContext().fetch<MediaEntity>(request);
    }

    QTemporaryDir dir;
    fs::path base, root, outside;
    std::vector<testing::TestMount> mounts;
    std::string skippedCrossDevice;
    bool hadDataHome = false;
    QByteArray savedDataHome;
    std::shared_ptr<LibraryStore> store;
    QUuid projectId;
    std::shared_ptr<ProjectEntity> project;
    FolderOperationTracker tracker;
    std::unique_ptr<MediaService> service;
};

TEST_F(FileOperationStressTest, AThousandOperationsWithInterferenceLoseNothing) {
    const unsigned seed = qEnvironmentVariableIsSet("VARDEL_STRESS_SEED") ? qEnvironmentVariableIntValue("VARDEL_STRESS_SEED") : 36u;
    std::mt19937 random(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(random) < p; };
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const bool crossDevice = mounts.size() == 2;

    std::vector<std::string> folders = {"", "a", "a/deep", "b", "c"};
    if (crossDevice) folders.insert(folders.end(), {"volume", "volume/sub"});
    for (const auto& f : folders) fs::create_directories(root / f);
    // Outside: folders that swapped links point at, and the files to import.
    for (const char* decoy : {"decoy1", "decoy2"}) writeFile(outside / decoy / "keep.png", std::string("outside ") + decoy);
    for (int i = 0; i < 400; ++i) writeFile(outside / "pool" / ("import" + std::to_string(i) + ".png"), "import " + std::to_string(i));
    const auto outsideBefore = snapshot(outside);

    // 300 original files with records, each with bytes of its own.
    std::map<QUuid, std::string> contentOf;
    for (int i = 0; i < 300; ++i) {
        const std::string folder = folders[pick(folders.size())];
        const std::string path = (folder.empty() ? "" : folder + "/") + "file" + std::to_string(i) + ".png";
        const std::string bytes = "original " + std::to_string(i) + " " + std::to_string(random());
        writeFile(root / path, bytes);
        contentOf[addRecord(path)->id()] = bytes;
    }
    store->viewContext().save();
    std::set<std::string> importedContent, noiseContent;
    int nextImport = 0, nextNoise = 0;

    Counts counts;
    // A file of another program at a path of the project (never through a link: the other program
    // does not write outside the project either).
    auto noise = [&](const fs::path& at) {
        std::error_code ec;
        const auto place = ContainedPath::open(root, at.lexically_relative(root).string(), ec);
        if (!place) return;
        const int fd = place->openFile(O_WRONLY | O_CREAT | O_EXCL);
        if (fd < 0) return;
        const std::string bytes = "noise " + std::to_string(nextNoise++);
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        if (!written) return;
        noiseContent.insert(bytes);
        ++counts.interference["file created at a destination name"];
    };
    // A folder of the project renamed away and replaced by a link to a folder outside it.
    std::vector<std::pair<fs::path, fs::path>> swapped;
    auto swapForLink = [&](const std::string& folder) {
        if (folder.empty() || folder == "volume") return;  // the project folder and the mount point stay
        const fs::path at = root / folder;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(at, ec))) return;
        const fs::path away = root / (folder + ".away" + std::to_string(swapped.size()));
        fs::rename(at, away, ec);
        if (ec) return;
        fs::create_directory_symlink(outside / (chance(0.5) ? "decoy1" : "decoy2"), at);
        swapped.emplace_back(at, away);
        ++counts.interference["folder swapped for a link out of the project"];
    };
    auto restoreSwaps = [&] {
        for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
            fs::remove(it->first);
            fs::rename(it->second, it->first);
        }
        swapped.clear();
    };
    // done: the items that changed; the rest of the items neither failed nor changed (a move to
    // the folder they are in already).
    auto record = [&](const std::string& kind, std::size_t items, std::size_t done,
                      const std::vector<FileOperationFailure>& failures) {
        counts.attempted[kind] += static_cast<int>(items);
        counts.succeeded[kind] += static_cast<int>(done);
        counts.failedItems[kind] += static_cast<int>(failures.size());
        for (const auto& f : failures) ++counts.reasons[kind + ": " + f.reason.message()];
    };
    auto folderOf = [](const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };

    // Inside a copy to another volume, once the bytes are in the hidden file: the final name is
    // taken, or the destination folder is swapped for a link.
    std::string copyFault;
    setFileStepHook([&](FileStep step, int folderFd, const std::string& name) {
        if (step != FileStep::copied || copyFault.empty()) return;
        if (copyFault == "name") {
            const int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                const std::string bytes = "noise " + std::to_string(nextNoise++);
                if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
                    noiseContent.insert(bytes);
                    ++counts.interference["file created at a destination name"];
                }
                ::close(fd);
            }
        } else {
            // The folder that holds the copy in progress.
            for (const auto& folder : folders) {
                struct stat a {}, b {};
                if (::fstat(folderFd, &a) == 0 && ::lstat((root / folder).c_str(), &b) == 0 && a.st_ino == b.st_ino &&
                    a.st_dev == b.st_dev) {
                    swapForLink(folder);
                    break;
                }
            }
        }
        copyFault.clear();
    });

    int operations = 0;
    for (int op = 0; op < 1000; ++op) {
        auto records = liveRecords();
        if (records.empty()) break;
        ++operations;
        const int kind = static_cast<int>(pick(10));
        if (chance(0.1)) swapForLink(folders[pick(folders.size())]);  // before the operation starts
        if (kind < 3) {  // rename
            auto media = records[pick(records.size())];
            const std::string name = "renamed" + std::to_string(op);
            const std::string folder = folderOf(media->relativePath());
            service->folderOperationHooks().beforeFileRename = [&, folder, name] {
                if (chance(0.2)) noise(root / folder / (name + ".png"));
                else if (chance(0.15)) swapForLink(folder);
            };
            const auto result = service->renameFile(*media, name, root, false);
            service->folderOperationHooks().beforeFileRename = nullptr;
            std::vector<FileOperationFailure> failures;
            if (const auto* failure = std::get_if<FileFailureReason>(&result)) failures.push_back({name, *failure});
            record("rename", 1, failures.empty() ? 1 : 0, failures);
        } else if (kind < 6) {  // move, in one volume or to the other
            std::vector<QUuid> ids;
            for (std::size_t n = 1 + pick(3); n > 0; --n) ids.push_back(records[pick(records.size())]->id());
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            const std::string destination = folders[pick(folders.size())];
            if (chance(0.2))
                for (const auto& id : ids)
                    for (const auto& r : records)
                        if (r->id() == id) noise(root / destination / fs::path(r->relativePath()).filename());
            if (destination.rfind("volume", 0) == 0 && chance(0.3)) copyFault = chance(0.5) ? "name" : "link";
            const auto result = await(service->moveMedia(
                ids, destination.empty() ? std::nullopt : std::optional<std::string>(destination), project, root));
            const bool across = destination.rfind("volume", 0) == 0;
            record(across ? "move to another volume" : "move", ids.size(), static_cast<std::size_t>(result.movedCount),
                   result.failures);
            copyFault.clear();
        } else if (kind < 8) {  // import a copy of a file from outside
            const fs::path source = outside / "pool" / ("import" + std::to_string(nextImport++ % 400) + ".png");
            const std::string destination = folders[pick(folders.size())];
            if (chance(0.2)) noise(root / destination / source.filename());
            const auto result = await(service->importFiles(
                {source}, destination.empty() ? std::nullopt : std::optional<std::string>(destination), project, root));
            record("import", 1, result.failures.empty() ? 1 : 0, result.failures);
            if (result.failures.empty()) importedContent.insert(readFile(source));
        } else {  // trash
            std::vector<std::shared_ptr<MediaEntity>> chosen{records[pick(records.size())]};
            if (chance(0.2)) chosen.push_back(records[pick(records.size())]);
            if (chance(0.2)) swapForLink(folderOf(chosen[0]->relativePath()));
            const auto result = await(service->trashMedia(chosen, project, root));
            record("trash", chosen.size(), static_cast<std::size_t>(result.deletedCount), result.failures);
        }
        restoreSwaps();
        // Now and then another program adds a file of its own.
        if (chance(0.05)) noise(root / folders[pick(folders.size())] / ("other" + std::to_string(op) + ".png"));
    }
    setFileStepHook(nullptr);
    restoreSwaps();
    EXPECT_EQ(operations, 1000);

    // Nothing outside the project changed.
    EXPECT_EQ(snapshot(outside), outsideBefore);

    // Where every original file's bytes are: in the project, or in a trash.
    std::map<std::string, int> seen;
    for (const auto& [path, bytes] : filesBelow(root, false)) ++seen[bytes];
    // No copy is left under a hidden name of its own.
    for (const auto& [path, bytes] : filesBelow(root, true))
        EXPECT_FALSE(parsePartialCopyName(fs::path(path).filename().string()) || path.ends_with(".partial-new")) << path;
    std::vector<fs::path> trashes = {base / "data/Trash"};
    for (const auto& topDir : {root, root / "volume"}) trashes.push_back(topDir / (".Trash-" + std::to_string(::getuid())));
    int trashed = 0;
    for (const auto& trash : trashes) {
        if (!fs::exists(trash / "files")) continue;
        for (const auto& e : fs::directory_iterator(trash / "files")) {
            ++seen[readFile(e.path())];
            ++trashed;
            const fs::path info = trash / "info" / (e.path().filename().string() + ".trashinfo");
            ASSERT_TRUE(fs::exists(info)) << e.path();
            const std::string text = readFile(info);
            EXPECT_EQ(text.rfind("[Trash Info]\nPath=", 0), 0u) << info;
            const auto pathStart = text.find("Path=") + 5;
            const std::string recorded =
                QUrl::fromPercentEncoding(QByteArray::fromStdString(text.substr(pathStart, text.find('\n', pathStart) - pathStart)))
                    .toStdString();
            const fs::path original = fs::path(recorded).is_absolute() ? fs::path(recorded) : trash.parent_path() / recorded;
            EXPECT_TRUE(isInsideCanonical(original.lexically_normal().string(), root.string(), false)) << recorded;
            EXPECT_NE(text.find("\nDeletionDate="), std::string::npos) << info;
        }
    }
    for (const auto& [id, bytes] : contentOf) EXPECT_EQ(seen[bytes], 1) << bytes;
    for (const auto& bytes : importedContent) EXPECT_EQ(seen[bytes], 1) << bytes;
    // The other programs' files are never replaced, moved away or trashed.
    for (const auto& bytes : noiseContent) EXPECT_EQ(seen[bytes], 1) << bytes;

    // The library agrees with the disk: each record's path holds its file, reached without links;
    // an original without a record is in a trash.
    store->viewContext().rollback();
    std::set<QUuid> live;
    for (const auto& media : liveRecords()) {
        live.insert(media->id());
        std::error_code ec;
        const auto at = ContainedPath::open(root, media->relativePath(), ec);
        ASSERT_TRUE(at) << media->relativePath() << ": " << ec.message();
        const int fd = at->openFile(O_RDONLY);
        ASSERT_GE(fd, 0) << media->relativePath();
        ::close(fd);
        EXPECT_EQ(readFile(root / media->relativePath()), contentOf.at(media->id())) << media->relativePath();
    }
    std::set<std::string> inProject;
    for (const auto& [path, bytes] : filesBelow(root, false)) inProject.insert(bytes);
    int inTrash = 0;
    for (const auto& [id, bytes] : contentOf) {
        if (live.count(id)) continue;
        ++inTrash;
        EXPECT_FALSE(inProject.count(bytes)) << bytes;
    }
    EXPECT_EQ(inTrash, trashed);

    // A full scan afterwards keeps every record and adds the files the library did not know.
    FolderScanService::Options options;
    options.backgroundPasses = false;
    FolderScanService scans(store, options);
    const auto outcome = scans.scan(projectId, ScanScope::full(), std::make_shared<ScanControl>()).future.result();
    ASSERT_TRUE(std::holds_alternative<ScanResult>(outcome));
    EXPECT_EQ(std::get<ScanResult>(outcome).removed, 0);
    std::set<QUuid> afterScan;
    for (const auto& media : liveRecords()) afterScan.insert(media->id());
    for (const auto& id : live) EXPECT_TRUE(afterScan.count(id));

    std::cout << "stress (seed " << seed << (crossDevice ? "" : ", without a second volume: " + skippedCrossDevice)
              << ", " << operations << " operations, items per kind):";
    for (const auto& [kind, n] : counts.attempted)
        std::cout << " " << kind << " " << n << " (" << counts.succeeded[kind] << " done, " << counts.failedItems[kind] << " refused);";
    for (const auto& [what, n] : counts.interference) std::cout << " " << what << " " << n << ";";
    for (const auto& [reason, n] : counts.reasons) std::cout << " [" << reason << " " << n << "]";
    std::cout << " trashed files " << trashed << ", imported " << importedContent.size() << "\n";
}

}  // namespace
}  // namespace vardel
