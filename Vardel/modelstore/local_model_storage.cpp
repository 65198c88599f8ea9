/*
 * Keeps model files on disk under one root folder. Bytes arrive in staging, as a download's
 * partial file or an import copy, and move by rename to blobs, where the SHA-256 is the name.
 * install then links or copies the blobs into a folder under models and writes the manifest last;
 * converted models go as whole folders to imported. A model counts as installed only when its
 * manifest and file sizes agree, so scan can clear away what an interrupted run left. mutex_ has
 * to be recursive, since locked methods call one another.
 */
#include "Vardel/modelstore/local_model_storage.h"

#include "Vardel/json/json_nesting.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/support/safe_name.h"

#include <QUuid>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace vardel {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// installImported writes these two names and restoreReplaced looks for them in a later run. With a
// changed prefix an earlier run's backup would no longer be recognised, and scanImported would
// delete it as a hidden entry.
constexpr std::string_view replacedPrefix = ".replaced-";
constexpr std::string_view savedManifestName = ".vardel-replaced-manifest.json";
constexpr std::size_t copyChunk = 8 * 1024 * 1024;

void removeQuietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The names are gathered before the caller acts on them, so callers may delete entries while they
// go through the list. A missing or unreadable folder gives an empty list, and an error midway
// gives the names read so far.
std::vector<std::string> listNames(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

std::system_error fileError(int error, const std::string& what, const fs::path& path)
{
    return std::system_error(error, std::generic_category(), what + " " + path.string());
}

std::string uuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

void syncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Loops because write may take only part of the bytes. On failure errno holds the reason, and a
// write of zero bytes sets EIO so that the caller does not report a stale code. An empty buffer
// succeeds at once.
bool writeAll(int fd, const char* data, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes bytes under a hidden temporary name in file's folder, flushes them and renames the file
// over file, so a reader sees the old or the new document, never a torn one.
void writeAtomically(const fs::path& file, const std::string& bytes,
                     const std::function<void(std::string_view)>& afterTemp = {})
{
    // The leading dot matters: scan deletes hidden names in manifests, and scanImported those in
    // imported when no conversion runs, so a temporary file left by an interrupted write is
    // cleared later.
    std::string temp = (file.parent_path() / (".tmp-" + file.filename().string() + "-XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw fileError(errno, "Could not create", temp);
    // mkostemp creates the file for its owner only, so the mode is widened here. The flush comes
    // before the rename, or a crash could leave the final name on an empty file.
    const bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(temp.c_str());
        throw fileError(error, "Could not write", temp);
    }
    if (afterTemp) afterTemp("manifest.written");
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        throw fileError(e, "Could not move into place", file);
    }
    syncFolder(file.parent_path());
}

std::optional<std::string> readSmallFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Copies from into to (which must not exist), feeding the bytes to hasher when given. False when
// stop was requested; throws std::system_error on a read or write failure.
bool copyContents(const fs::path& from, const fs::path& to, Sha256* hasher, const std::stop_token& stop,
                  GitBlobDigest* blobDigest = nullptr)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw fileError(errno, "Could not open", from);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        throw fileError(e, "Could not create", to);
    }
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buffer(copyChunk);
    bool stopped = false;
    int error = 0;
    fs::path failed;
    for (;;) {
        // Looked at once per chunk of 8 MiB. A stop leaves the partly written destination behind,
        // and so does a failure; removing it is the caller's part.
        if (stop.stop_requested()) {
            stopped = true;
            break;
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            failed = from;
            break;
        }
        if (n == 0) break;
        if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n))) {
            error = errno;
            failed = to;
            break;
        }
        if (hasher != nullptr) hasher->update(buffer.data(), static_cast<std::size_t>(n));
        if (blobDigest != nullptr) blobDigest->update(buffer.data(), static_cast<std::size_t>(n));
    }
    // Delayed write errors, such as a full disk, may surface only at fsync or close, so both count
    // as failures. A stopped copy is not flushed, since it is thrown away.
    if (error == 0 && !stopped && ::fsync(out) != 0) {
        error = errno;
        failed = to;
    }
    ::close(in);
    if (::close(out) != 0 && error == 0 && !stopped) {
        error = errno;
        failed = to;
    }
    if (error != 0) throw fileError(error, failed == from ? "Could not read" : "Could not write", failed);
    return !stopped;
}

// A copy of a blob for a file system without hard links: a reflink where the file system shares
// extents, else the kernel's in-file-system copy, else plain reads and writes.
void copyBlob(const fs::path& from, const fs::path& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw fileError(errno, "Could not open", from);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        throw fileError(e, "Could not create", to);
    }
    bool done = ::ioctl(out, FICLONE, in) == 0;
    if (!done) {
        struct stat st {};
        ::fstat(in, &st);
        off_t left = st.st_size;
        // With null offsets the kernel moves both file positions itself, so the loop only counts
        // down what is left. An empty blob needs no copy and counts as done. A return of 0 before
        // the end leaves done false.
        while (left > 0) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
            if (n <= 0) break;
            left -= n;
        }
        done = left == 0;
    }
    const int e = errno;
    ::close(in);
    const bool synced = ::fsync(out) == 0;
    ::close(out);
    // The half-filled file has to go first because copyContents refuses an existing destination.
    // The empty stop token given to it can never be stopped, so the fallback runs to its end or
    // throws.
    if (!done) {
        ::unlink(to.c_str());
        // The kernel could not copy inside the file system: plain reads and writes.
        if (!copyContents(from, to, nullptr, {})) throw fileError(e, "Could not copy", to);
        return;
    }
    if (!synced) throw fileError(errno, "Could not write", to);
}

// These codes mean that the file system or the place of the file rules out a hard link: links
// unsupported, another device, or too many links on the blob. Other errors, such as a full disk or
// a missing blob, would hit a copy as well, and linkOrCopy throws them.
bool refusesLinks(int error)
{
    return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP ||
           error == ENOSYS;
}

// All or nothing: one file entry with a missing or mistyped member refuses the whole record, and
// scanImported then treats the model as not installed and deletes it. A size written as 12.0 is a
// float to the parser and is refused too.
std::optional<ImportedRecord> decodeRecord(const json& info)
{
    if (!info.is_object()) return std::nullopt;
    ImportedRecord record;
    const auto files = info.find("files");
    const auto digest = info.find("contentDigest");
    const auto revision = info.find("libraryRevision");
    const auto importedAt = info.find("importedAt");
    if (files == info.end() || !files->is_array() || digest == info.end() || !digest->is_string() ||
        revision == info.end() || !revision->is_string() || importedAt == info.end() || !importedAt->is_string())
        return std::nullopt;
    for (const auto& f : *files) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("size") ||
            !f["size"].is_number_integer() || !f.contains("sha256") || !f["sha256"].is_string())
            return std::nullopt;
        record.files.push_back({f["path"].get<std::string>(), f["size"].get<std::int64_t>(), f["sha256"].get<std::string>()});
    }
    record.contentDigest = digest->get<std::string>();
    record.libraryRevision = revision->get<std::string>();
    record.importedAt = QDateTime::fromString(QString::fromStdString(importedAt->get<std::string>()), Qt::ISODate);
    if (!record.importedAt.isValid()) return std::nullopt;
    return record;
}

json encodeRecord(const ImportedRecord& record)
{
    json files = json::array();
    for (const auto& f : record.files) files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    return {{"files", files},
            {"contentDigest", record.contentDigest},
            {"libraryRevision", record.libraryRevision},
            {"importedAt", record.importedAt.toUTC().toString(Qt::ISODate).toStdString()}};
}

}  // namespace

LocalModelStorage::LocalModelStorage(fs::path root, std::vector<CatalogueModel> catalog,
                                     std::vector<ImportedFamily> families, Hooks hooks)
    : root_(std::move(root)), catalog_(std::move(catalog)), families_(std::move(families)), hooks_(std::move(hooks))
{
}

// A leading dot is refused because hidden names belong to the storage itself: scan would delete a
// folder or manifest so named.
bool LocalModelStorage::isValidModelID(std::string_view id)
{
    return isSafePathComponent(id) && id.front() != '.';
}

// Two files with one path are refused, since the second would land on the first in install. Two
// paths with one digest are fine and share a blob, and a size of 0 is allowed.
bool LocalModelStorage::isValidModel(const CatalogueModel& model)
{
    if (!isValidModelID(model.id) || model.files.empty()) return false;
    std::set<std::string> paths;
    for (const auto& file : model.files)
        if (!isSafeRelativePath(file.path) || !isSha256Text(file.sha256) || file.size < 0 ||
            !paths.insert(file.path).second)
            return false;
    return true;
}

const ImportedFamily* LocalModelStorage::family(const std::string& id) const
{
    for (const auto& f : families_)
        if (f.id == id) return &f;
    return nullptr;
}

void LocalModelStorage::step(std::string_view name) const
{
    if (hooks_.afterStep) hooks_.afterStep(name);
}

// One id leads to one of two layouts: a family "abc" has imported/abc.json, a catalogue model
// "abc" has manifests/abc.json. An id present in both lists resolves to the family's paths.
fs::path LocalModelStorage::manifestURL(const std::string& id) const
{
    return family(id) ? folder("imported") / (id + ".json") : folder("manifests") / (id + ".json");
}

fs::path LocalModelStorage::modelDirectory(const std::string& id) const
{
    return family(id) ? folder("imported") / id : folder("models") / id;
}

fs::path LocalModelStorage::blobURL(const std::string& sha256) const { return folder("blobs") / asciiLower(sha256); }

fs::path LocalModelStorage::partialURL(const std::string& sha256) const
{
    return folder("staging") / (asciiLower(sha256) + ".partial");
}

fs::path LocalModelStorage::importURL(const std::string& sha256) const
{
    return folder("staging") / (asciiLower(sha256) + ".import");
}

// Only a name; nothing is created here. It is hidden, so scanImported clears it when no conversion
// runs, and it lies beside the final folder, so installImported can rename it into place.
fs::path LocalModelStorage::newConversionDirectory() const { return folder("imported") / (".staging-" + uuidText()); }

void LocalModelStorage::ensureDirectories()
{
    for (const char* name : {"blobs", "staging", "models", "manifests", "imported"}) {
        std::error_code ec;
        fs::create_directories(folder(name), ec);
    }
}

// lstat does not follow a symbolic link in the last position, so a link counts as no match. Only
// the size is compared, which keeps the check cheap for large models; relink adds the digest for
// folders of copies.
bool LocalModelStorage::fileMatchesSize(const ModelFile& file, const fs::path& in) const
{
    if (!isSafeRelativePath(file.path)) return false;
    struct stat st {};
    if (::lstat((in / file.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return static_cast<std::int64_t>(st.st_size) == file.size;
}

bool LocalModelStorage::isSameFile(const fs::path& a, const fs::path& b)
{
    struct stat sa {}, sb {};
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
    return sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

// The JSON object keeps its keys sorted, so the same model gives the same bytes whatever the order
// of its files. "copies" is written only when true, and hubPins that do not parse as JSON are left
// out.
std::string LocalModelStorage::manifestBytes(const CatalogueModel& model, bool copies) const
{
    json files = json::object();
    for (const auto& file : model.files) files[file.path] = asciiLower(file.sha256);
    json manifest = {{"id", model.id}, {"repository", model.repository}, {"revision", model.revision}, {"files", files}};
    if (copies) manifest["copies"] = true;
    if (!model.hubPins.empty()) {
        const json pins = json::parse(model.hubPins, nullptr, false);
        if (!pins.is_discarded()) manifest["pins"] = pins;
    }
    return manifest.dump();
}

// scan acts on a false result by deleting the manifest and folder, so what this test accepts
// decides what survives the next scan.
bool LocalModelStorage::isInstalled(const CatalogueModel& model)
{
    std::lock_guard lock(mutex_);
    if (!isValidModel(model)) return false;
    const auto bytes = readSmallFile(manifestURL(model.id));
    if (!bytes) return false;
    const auto manifest = parseOutsideJSON(*bytes);
    if (manifest.is_discarded() || !manifest.is_object()) return false;
    for (const char* key : {"id", "repository", "revision"})
        if (!manifest.contains(key) || !manifest[key].is_string()) return false;
    if (!manifest.contains("files") || !manifest["files"].is_object()) return false;
    if (manifest["id"] != model.id || manifest["repository"] != model.repository ||
        manifest["revision"] != model.revision)
        return false;
    // Comparing whole maps refuses a path too many as well as one too few, and lowered digests
    // make letter case irrelevant. The files on disk are looked at only for a manifest that
    // matches in full.
    std::map<std::string, std::string> found;
    for (const auto& [path, sha] : manifest["files"].items()) {
        if (!sha.is_string()) return false;
        found[path] = asciiLower(sha.get<std::string>());
    }
    std::map<std::string, std::string> expected;
    for (const auto& file : model.files) expected[file.path] = asciiLower(file.sha256);
    if (found != expected) return false;
    const auto dir = modelDirectory(model.id);
    for (const auto& file : model.files)
        if (!fileMatchesSize(file, dir)) return false;
    return true;
}

// installedAs is the entry the current manifest has to match, model the one to replace it. Paths
// and digests must be the same in both; repository, revision and pins may differ. A false result
// leaves the manifest untouched.
bool LocalModelStorage::recordPins(const CatalogueModel& model, const CatalogueModel& installedAs)
{
    if (!isValidModel(model) || !isInstalled(installedAs)) return false;
    // The copies mark is read from the old manifest before the new one replaces it. Without the
    // mark, relink would take a copied file for a broken link and replace it.
    const bool copies = holdsCopies(model.id);
    std::lock_guard lock(mutex_);
    // The files stay as they are: only what vouches for them changes.
    std::map<std::string, std::string> before, after;
    for (const auto& f : installedAs.files) before[f.path] = asciiLower(f.sha256);
    for (const auto& f : model.files) after[f.path] = asciiLower(f.sha256);
    if (before != after) return false;
    writeAtomically(manifestURL(model.id), manifestBytes(model, copies), [this](std::string_view s) { step(s); });
    return true;
}

bool LocalModelStorage::holdsCopies(const std::string& id)
{
    std::lock_guard lock(mutex_);
    const auto bytes = readSmallFile(manifestURL(id));
    if (!bytes) return false;
    const auto manifest = parseOutsideJSON(*bytes);
    return !manifest.is_discarded() && manifest.is_object() && manifest.value("copies", false) == true;
}

// Takes a SHA-256 digest or 40 hexadecimal digits, the length of a git blob id. The cast matters
// because isxdigit is undefined for negative char values.
bool LocalModelStorage::isStagingKey(const std::string& key)
{
    return isSha256Text(key) ||
           (key.size() == 40 && std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
}

void LocalModelStorage::setCatalogueModel(const CatalogueModel& model)
{
    std::lock_guard lock(mutex_);
    for (auto& entry : catalog_)
        if (entry.id == model.id) {
            entry = model;
            return;
        }
    catalog_.push_back(model);
}

std::optional<std::string> LocalModelStorage::manifestPins(const std::string& id)
{
    std::lock_guard lock(mutex_);
    if (!isValidModelID(id)) return std::nullopt;
    const auto bytes = readSmallFile(manifestURL(id));
    if (!bytes) return std::nullopt;
    const auto manifest = json::parse(*bytes, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("pins") || !manifest["pins"].is_object())
        return std::nullopt;
    return manifest["pins"].dump();
}

// A finished blob counts with its pinned size and hides a partial file of the same digest, so
// nothing counts twice. With 300 of 1000 bytes in the partial file this gives 300; with the blob
// present, 1000.
std::int64_t LocalModelStorage::presentBytes(const ModelFile& file)
{
    std::lock_guard lock(mutex_);
    if (!isStagingKey(file.sha256)) return 0;
    std::error_code ec;
    if (fs::exists(blobURL(file.sha256), ec)) return file.size;
    struct stat st {};
    if (::stat(partialURL(file.sha256).c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_size);
    return 0;
}

std::int64_t LocalModelStorage::resumableBytes(const CatalogueModel& model)
{
    std::lock_guard lock(mutex_);
    std::int64_t total = 0;
    for (const auto& file : model.blobFiles()) total += presentBytes(file);
    return total;
}

// A hard link is a second name for the same bytes, so blobs are counted in full and model folders
// only where a file has a single link. A 4 GB blob linked into a model adds 4 GB; with a copy in
// the model the two add 8 GB.
std::int64_t LocalModelStorage::storageBytes()
{
    std::lock_guard lock(mutex_);
    std::int64_t total = 0;
    for (const char* name : {"blobs", "staging"})
        for (const auto& entry : listNames(folder(name))) {
            struct stat st {};
            if (::lstat((folder(name) / entry).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
        }
    const auto countTree = [&total](const fs::path& tree, bool copiesOnly) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // A model folder's linked files are the blobs' bytes; only copies take room of their own.
            if (copiesOnly && st.st_nlink > 1) continue;
            total += st.st_size;
        }
    };
    countTree(folder("imported"), false);
    countTree(folder("models"), true);
    return total;
}

std::set<std::string> LocalModelStorage::blobNames()
{
    std::lock_guard lock(mutex_);
    const auto names = listNames(folder("blobs"));
    return {names.begin(), names.end()};
}

// busy names the models that other work is changing; they are left alone and get no entry in the
// result. The two flags do the same for import copies in staging and for hidden entries in
// imported, which would otherwise be deleted under a running job.
std::map<std::string, LocalModelStorage::DiskState> LocalModelStorage::scan(const std::set<std::string>& busy,
                                                                           bool importInProgress,
                                                                           bool conversionInProgress)
{
    std::lock_guard lock(mutex_);
    ensureDirectories();
    // Work folders of installs and temporary manifests: only this storage writes hidden names there.
    for (const char* name : {"models", "manifests"})
        for (const auto& entry : listNames(folder(name)))
            if (entry.starts_with(".")) removeQuietly(folder(name) / entry);
    if (!importInProgress)
        for (const auto& entry : listNames(folder("staging")))
            if (fs::path(entry).extension() == ".import") removeQuietly(folder("staging") / entry);

    std::map<std::string, DiskState> states;
    for (const auto& model : catalog_) {
        if (busy.contains(model.id)) continue;
        if (isInstalled(model)) {
            states[model.id] = DiskState::installed();
            continue;
        }
        // The leftovers of a model that is not intact are deleted, but its blobs and partial files
        // stay, which is why the state can still report resumable bytes. An invalid id is kept
        // away from the disk because it would be used as a path.
        if (isValidModelID(model.id)) {
            removeQuietly(manifestURL(model.id));
            removeQuietly(modelDirectory(model.id));
        }
        states[model.id] = DiskState::notInstalled(resumableBytes(model));
    }
    scanImported(busy, conversionInProgress, states);
    return states;
}

// Undoes an installImported that was cut off after the old model had been moved aside and before
// the new manifest was written.
void LocalModelStorage::restoreReplaced(const std::set<std::string>& busy)
{
    const auto imported = folder("imported");
    for (const auto& entry : listNames(imported)) {
        if (!entry.starts_with(replacedPrefix)) continue;
        // ".replaced-" + id + "-" + 36 characters of UUID
        const auto rest = entry.substr(replacedPrefix.size());
        // At least one character of id, the hyphen and 36 characters of UUID make 38. For id "abc"
        // rest has 40 characters, the hyphen is at index 40 - 37 = 3, and the first 3 characters
        // are the id. Counting from the end lets ids contain hyphens.
        if (rest.size() < 38 || rest[rest.size() - 37] != '-') continue;
        const std::string id = rest.substr(0, rest.size() - 37);
        if (!family(id) || busy.contains(id)) continue;
        std::error_code ec;
        // The new model was published (its manifest exists): the old one only waits for removal.
        if (fs::exists(manifestURL(id), ec)) continue;
        // Without a manifest, a folder under the final name is the unpublished new model; it has
        // to go because rename does not replace a folder that has contents.
        removeQuietly(modelDirectory(id));
        if (::rename((imported / entry).c_str(), modelDirectory(id).c_str()) != 0) continue;
        // The saved manifest moves out last, so the restored model counts as installed only once
        // its folder is in place. If there is none to move, nothing vouches for the folder and it
        // is removed.
        if (::rename((modelDirectory(id) / std::string(savedManifestName)).c_str(), manifestURL(id).c_str()) != 0)
            removeQuietly(modelDirectory(id));
    }
}

void LocalModelStorage::scanImported(const std::set<std::string>& busy, bool conversionInProgress,
                                     std::map<std::string, DiskState>& into)
{
    std::lock_guard lock(mutex_);
    const auto imported = folder("imported");
    // Must come before the loop below, which deletes hidden entries, the backups among them.
    if (!conversionInProgress) restoreReplaced(busy);
    for (const auto& entry : listNames(imported)) {
        if (entry.starts_with(".")) {
            if (!conversionInProgress) removeQuietly(imported / entry);
            continue;
        }
        // A family's folder is named by its id and its manifest by the id and ".json"; ids may hold
        // dots, so the name is compared whole rather than cut at its last dot.
        bool known = false;
        for (const auto& f : families_)
            if (entry == f.id || entry == f.id + ".json") known = true;
        if (known) continue;
        const std::string id = entry.ends_with(".json") ? entry.substr(0, entry.size() - 5) : entry;
        if (!busy.contains(id) && !busy.contains(entry)) removeQuietly(imported / entry);
    }
    for (const auto& f : families_) {
        if (busy.contains(f.id) || !isValidModelID(f.id)) continue;
        std::optional<ImportedRecord> record;
        if (const auto bytes = readSmallFile(manifestURL(f.id))) {
            const auto manifest = parseOutsideJSON(*bytes);
            if (!manifest.is_discarded() && manifest.is_object() && manifest.value("id", json()) == f.id &&
                manifest.contains("licenseName") && manifest["licenseName"].is_string() &&
                manifest.contains("licenseURL") && manifest["licenseURL"].is_string() && manifest.contains("info"))
                record = decodeRecord(manifest["info"]);
        }
        // A record without files would pass the loop below without a single check, so it counts as
        // incomplete.
        bool complete = record && !record->files.empty();
        if (complete)
            for (const auto& file : record->files)
                if (!fileMatchesSize(file, modelDirectory(f.id))) complete = false;
        if (complete) {
            into[f.id] = DiskState::importedInstalled(*record);
        } else {
            removeQuietly(manifestURL(f.id));
            removeQuietly(modelDirectory(f.id));
            into[f.id] = DiskState::notInstalled(0);
        }
    }
}

// Tries the candidates in order until one's bytes have the pinned digest. False means that none
// matched or that a stop was requested; a candidate that cannot be read throws and ends the
// search.
bool LocalModelStorage::importBlob(const ModelFile& file, const std::vector<fs::path>& candidates,
                                   std::stop_token stop)
{
    fs::path importFile;
    fs::path blob;
    {
        std::lock_guard lock(mutex_);
        if (!isSha256Text(file.sha256)) throw fileError(EINVAL, "Not a SHA-256 digest:", file.sha256);
        std::error_code ec;
        fs::create_directories(folder("staging"), ec);
        if (ec) throw std::system_error(ec, "Could not create " + folder("staging").string());
        importFile = importURL(file.sha256);
        blob = blobURL(file.sha256);
    }
    const std::string expected = asciiLower(file.sha256);
    for (const auto& candidate : candidates) {
        // Copy and hash without the lock: other storage operations go on meanwhile (the store's
        // import flag keeps the scan away from the ".import" file).
        removeQuietly(importFile);
        bool matches = false;
        try {
            std::error_code ec;
            const auto resolved = fs::canonical(candidate, ec);
            if (ec) throw std::system_error(ec, "Could not read " + candidate.string());
            Sha256 hasher;
            if (!copyContents(resolved, importFile, &hasher, stop)) {
                removeQuietly(importFile);
                return false;
            }
            step("import.copied");
            matches = hasher.finishHex() == expected;
        } catch (...) {
            removeQuietly(importFile);
            throw;
        }
        if (!matches) {
            removeQuietly(importFile);
            continue;
        }
        placeImportedBlob(importFile, blob);
        return true;
    }
    return false;
}

// For a file whose digest is not known beforehand: it is copied first, both digests are learned on
// the way, and the blob is then named by the SHA-256. None means that a stop was requested.
std::optional<LocalModelStorage::AdoptedBlob> LocalModelStorage::adoptBlob(const fs::path& file, std::stop_token stop)
{
    std::error_code ec;
    const auto resolved = fs::canonical(file, ec);
    if (ec) throw std::system_error(ec, "Could not read " + file.string());
    struct stat before {};
    if (::stat(resolved.c_str(), &before) != 0) throw fileError(errno, "Could not read", file);
    fs::path importFile;
    {
        std::lock_guard lock(mutex_);
        fs::create_directories(folder("staging"), ec);
        if (ec) throw std::system_error(ec, "Could not create " + folder("staging").string());
        // Named apart from every digest's own ".import" file until its digest is known.
        importFile = folder("staging") / ("adopt-" + uuidText() + ".import");
    }
    AdoptedBlob adopted;
    try {
        Sha256 hasher;
        // Git hashes the length ahead of the contents, so the size must be known before the first
        // byte is read. That is why a size that changes during the copy is an error below.
        GitBlobDigest blobDigest(before.st_size);
        if (!copyContents(resolved, importFile, &hasher, stop, &blobDigest)) {
            removeQuietly(importFile);
            return std::nullopt;
        }
        step("import.copied");
        struct stat after {};
        if (::stat(importFile.c_str(), &after) != 0) throw fileError(errno, "Could not read", importFile);
        // A file that grew or shrank while it was read has no one digest.
        if (after.st_size != before.st_size) throw fileError(EAGAIN, "Changed while it was copied:", file);
        adopted = {hasher.finishHex(), blobDigest.finishHex(), static_cast<std::int64_t>(before.st_size)};
    } catch (...) {
        removeQuietly(importFile);
        throw;
    }
    placeImportedBlob(importFile, blobURL(adopted.sha256));
    return adopted;
}

// RENAME_NOREPLACE tests and moves in one step, so an existing blob, which may already be
// hard-linked into models, keeps its inode. After a replacement, isSameFile would no longer match
// those links with the blob.
void LocalModelStorage::placeImportedBlob(const fs::path& importFile, const fs::path& blob)
{
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::create_directories(folder("blobs"), ec);
    if (::renameat2(AT_FDCWD, importFile.c_str(), AT_FDCWD, blob.c_str(), RENAME_NOREPLACE) != 0) {
        const int e = errno;
        removeQuietly(importFile);
        // The blob is there already (same digest): the file is adopted.
        if (e == EEXIST) return;
        throw fileError(e, "Could not move into place", blob);
    }
    syncFolder(folder("blobs"));
}

void LocalModelStorage::promotePartial(const std::string& sha256) { promotePartial(sha256, sha256); }

// key names the partial file and may be a git blob id; sha256 names the blob and must be a SHA-256
// digest. The bytes are not hashed here, so the caller has to have established sha256 beforehand.
void LocalModelStorage::promotePartial(const std::string& key, const std::string& sha256)
{
    std::lock_guard lock(mutex_);
    if (!isSha256Text(sha256)) throw fileError(EINVAL, "Not a SHA-256 digest:", sha256);
    if (!isStagingKey(key)) throw fileError(EINVAL, "Not a digest:", key);
    std::error_code ec;
    fs::create_directories(folder("blobs"), ec);
    // The download's bytes reach the disk before the name that says they are complete.
    const int fd = ::open(partialURL(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fileError(errno, "Could not open", partialURL(key));
    const bool synced = ::fdatasync(fd) == 0;
    const int syncError = errno;
    ::close(fd);
    if (!synced) throw fileError(syncError, "Could not write", partialURL(key));
    if (::renameat2(AT_FDCWD, partialURL(key).c_str(), AT_FDCWD, blobURL(sha256).c_str(), RENAME_NOREPLACE) != 0) {
        // The same bytes were published meanwhile (another model shares them): the copy goes.
        if (errno == EEXIST) {
            ::unlink(partialURL(key).c_str());
            return;
        }
        throw fileError(errno, "Could not move into place", blobURL(sha256));
    }
    syncFolder(folder("blobs"));
    step("partial.promoted");
}

// A hook standing in for link has to set errno on failure as link does, because linkOrCopy reads
// it to choose between copying and throwing.
int LocalModelStorage::makeLink(const fs::path& from, const fs::path& to) const
{
    if (hooks_.link) return hooks_.link(from.c_str(), to.c_str());
    return ::link(from.c_str(), to.c_str());
}

void LocalModelStorage::linkOrCopy(const fs::path& blob, const fs::path& to, bool& copied) const
{
    if (makeLink(blob, to) == 0) return;
    const int e = errno;
    if (!refusesLinks(e)) throw fileError(e, "Could not link", to);
    copyBlob(blob, to);
    copied = true;
}

// Needs the model's blobs in place beforehand; a missing one makes linkOrCopy throw. The folder is
// filled under a hidden name in models and then renamed, so a half-filled folder does not bear the
// model's name.
void LocalModelStorage::install(const CatalogueModel& model)
{
    std::lock_guard lock(mutex_);
    if (!isValidModel(model)) throw fileError(EINVAL, "The pin table's entry is not usable:", model.id);
    ensureDirectories();
    const auto work = folder("models") / (".tmp-" + model.id + "-" + uuidText());
    const auto target = modelDirectory(model.id);
    bool copies = false;
    try {
        std::error_code ec;
        fs::create_directory(work, ec);
        if (ec) throw std::system_error(ec, "Could not create " + work.string());
        for (const auto& file : model.files) {
            const auto destination = work / file.path;
            fs::create_directories(destination.parent_path(), ec);
            if (ec) throw std::system_error(ec, "Could not create " + destination.parent_path().string());
            linkOrCopy(blobURL(file.sha256), destination, copies);
            step("install.linked");
        }
        // rename cannot replace a folder that has contents, so the old one goes first. If the run
        // ends between the two calls, the files are missing and isInstalled gives false.
        removeQuietly(target);
        if (::rename(work.c_str(), target.c_str()) != 0) throw fileError(errno, "Could not move into place", target);
    } catch (...) {
        removeQuietly(work);
        throw;
    }
    step("install.placed");
    // Last: only now does the folder count as installed.
    writeAtomically(manifestURL(model.id), manifestBytes(model, copies), [this](std::string_view s) { step(s); });
    step("install.published");
}

// keepingBlobs holds the digests that are still needed elsewhere; collecting them is up to the
// caller, since nothing here looks at other manifests. Blobs and partial files of the model's
// remaining digests go.
void LocalModelStorage::remove(const CatalogueModel& model, const std::set<std::string>& keepingBlobs)
{
    std::lock_guard lock(mutex_);
    // A pin-table entry that fails the name checks was never installed; nothing of it is touched. A
    // partly downloaded model may name staging files by git blob id.
    if (!isValidModelID(model.id)) return;
    // Checked for the whole list before anything is deleted, so a bad entry late in it cannot
    // leave the model half removed.
    for (const auto& file : model.files)
        if (!isSafeRelativePath(file.path) || !isStagingKey(file.sha256)) return;
    removeModel(model.id);
    std::set<std::string> keep;
    for (const auto& sha : keepingBlobs) keep.insert(asciiLower(sha));
    for (const auto& file : model.files) {
        if (keep.contains(asciiLower(file.sha256))) continue;
        removeQuietly(blobURL(file.sha256));
        removeQuietly(partialURL(file.sha256));
    }
}

void LocalModelStorage::removeModel(const std::string& id)
{
    std::lock_guard lock(mutex_);
    if (!isValidModelID(id)) return;
    // The manifest goes first: if the removal is cut short, the folder left behind does not count
    // as installed.
    removeQuietly(manifestURL(id));
    removeQuietly(modelDirectory(id));
}

void LocalModelStorage::removeModels(const std::vector<std::string>& ids, const std::vector<ModelFile>& files,
                                     const std::set<std::string>& keepingBlobs)
{
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) removeModel(id);
    std::set<std::string> keep;
    for (const auto& sha : keepingBlobs) keep.insert(asciiLower(sha));
    for (const auto& file : files)
        if (isSha256Text(file.sha256) && !keep.contains(asciiLower(file.sha256))) removeQuietly(blobURL(file.sha256));
}

void LocalModelStorage::writeImportedManifest(const ImportedFamily& f, const ImportedRecord& info)
{
    std::lock_guard lock(mutex_);
    if (!isValidModelID(f.id)) throw fileError(EINVAL, "Not a model id:", f.id);
    std::error_code ec;
    fs::create_directories(folder("imported"), ec);
    if (ec) throw std::system_error(ec, "Could not create " + folder("imported").string());
    const json manifest = {
        {"id", f.id}, {"licenseName", f.licenseName}, {"licenseURL", f.licenseURL}, {"info", encodeRecord(info)}};
    writeAtomically(manifestURL(f.id), manifest.dump(), [this](std::string_view s) { step(s); });
}

// from must be on the same file system, since it is moved by rename; newConversionDirectory gives
// such a path. An old model is moved aside, not deleted, until the new manifest is written.
void LocalModelStorage::installImported(const ImportedFamily& f, const fs::path& from, const ImportedRecord& info)
{
    std::lock_guard lock(mutex_);
    if (!isValidModelID(f.id) || !family(f.id)) throw fileError(EINVAL, "Not an importable model:", f.id);
    const auto target = modelDirectory(f.id);
    const auto manifest = manifestURL(f.id);
    const auto backup = folder("imported") / (std::string(replacedPrefix) + f.id + "-" + uuidText());
    std::error_code ec;
    const bool hadModel = fs::exists(target, ec);
    bool movedManifest = false;
    if (hadModel) {
        if (::rename(target.c_str(), backup.c_str()) != 0) throw fileError(errno, "Could not move aside", target);
        // The old manifest travels with its folder, so that a crash from here on restores both.
        if (fs::exists(manifest, ec)) {
            if (::rename(manifest.c_str(), (backup / std::string(savedManifestName)).c_str()) != 0) {
                const int e = errno;
                ::rename(backup.c_str(), target.c_str());
                throw fileError(e, "Could not move aside", manifest);
            }
            movedManifest = true;
        }
        step("imported.backedUp");
    }
    try {
        if (::rename(from.c_str(), target.c_str()) != 0) throw fileError(errno, "Could not move into place", target);
        step("imported.placed");
        writeImportedManifest(f, info);
        step("imported.published");
    } catch (...) {
        // The new folder goes to free the name, the old folder returns, and then the saved
        // manifest leaves it for its own place. movedManifest is false when there was no old
        // manifest to save.
        removeQuietly(target);
        if (hadModel) {
            ::rename(backup.c_str(), target.c_str());
            if (movedManifest) ::rename((target / std::string(savedManifestName)).c_str(), manifest.c_str());
        }
        throw;
    }
    // Only now is the old model dispensable. If the run ends before this, the new manifest exists,
    // so restoreReplaced passes the backup over and scanImported deletes it as a hidden entry.
    if (hadModel) removeQuietly(backup);
}

void LocalModelStorage::discardConversion(const fs::path& at)
{
    std::lock_guard lock(mutex_);
    removeQuietly(at);
    // For a folder ".staging-AB" the prefix is "..staging-AB.converting-", so the side entries of
    // this conversion go and those of another stay.
    const std::string prefix = "." + at.filename().string() + ".converting-";
    for (const auto& entry : listNames(folder("imported")))
        if (entry.starts_with(prefix)) removeQuietly(folder("imported") / entry);
}

// Repairs a model folder from the blobs at hand. The first list holds files that could not be
// restored, the second the paths put back; files already intact are in neither. The manifest is
// not written.
std::pair<std::vector<ModelFile>, std::vector<std::string>> LocalModelStorage::relink(
    const CatalogueModel& model, const std::set<std::string>& availableBlobs)
{
    std::lock_guard lock(mutex_);
    std::vector<ModelFile> missing;
    std::vector<std::string> relinked;
    if (!isValidModel(model)) return {model.files, {}};
    std::set<std::string> available;
    for (const auto& sha : availableBlobs) available.insert(asciiLower(sha));
    const auto dir = modelDirectory(model.id);
    const bool copies = holdsCopies(model.id);
    for (const auto& file : model.files) {
        if (!available.contains(asciiLower(file.sha256))) {
            missing.push_back(file);
            continue;
        }
        const auto path = dir / file.path;
        const auto blob = blobURL(file.sha256);
        if (isSameFile(path, blob)) continue;
        // In a folder of copies a file is its own bytes: intact when its digest is the pinned one.
        if (copies && fileMatchesSize(file, dir) && sha256Hex(path) == asciiLower(file.sha256)) continue;
        // link and the exclusive create in copyBlob both refuse an existing name, so the old file
        // has to go first.
        removeQuietly(path);
        try {
            std::error_code ec;
            fs::create_directories(path.parent_path(), ec);
            bool copied = false;
            linkOrCopy(blob, path, copied);
            relinked.push_back(file.path);
        } catch (const std::exception&) {
            // One failed file does not end the repair; it joins the missing list and the loop goes
            // on.
            missing.push_back(file);
        }
    }
    return {missing, relinked};
}

}  // namespace vardel
