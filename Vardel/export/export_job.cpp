#include "Vardel/export/export_job.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/support/usable_processors.h"

#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

namespace vardel {

namespace fs = std::filesystem;

namespace {

constexpr int maximumNameBytes = 255;

// The stem shortened, never inside a UTF-8 character, so that stem + tail fits a file name.
QString fitName(const QString& stem, const QString& tail) {
    QByteArray s = stem.toUtf8();
    const qsizetype room = maximumNameBytes - tail.toUtf8().size();
    if (s.size() <= room) return stem + tail;
    s.truncate(std::max<qsizetype>(room, 1));
    while (!s.isEmpty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.chop(1);
    if (!s.isEmpty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0xC0) s.chop(1);
    return QString::fromUtf8(s) + tail;
}

QString dotted(const QString& ext) { return ext.isEmpty() ? QString() : QLatin1Char('.') + ext; }

std::pair<QString, QString> splitName(const QString& name) {
    const fs::path p(name.toStdString());
    const std::string ext = p.extension().string();
    return {QString::fromStdString(p.stem().string()), ext.size() > 1 ? QString::fromStdString(ext.substr(1)) : QString()};
}

QString fileNameOf(const fs::path& p) { return QString::fromStdString(p.filename().string()); }

bool identityOf(const fs::path& p, dev_t& dev, ino_t& ino) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAllTo(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace

ExportOriginals::ExportOriginals(const std::vector<ExportItem>& items) {
    for (const auto& item : items) {
        keys_.insert(ExportJob::comparisonKey(item.source));
        dev_t dev{};
        ino_t ino{};
        if (identityOf(item.source, dev, ino)) identities_.insert({dev, ino});
    }
}

bool ExportOriginals::contains(const fs::path& file) const { return contains(file, ExportJob::comparisonKey(file)); }

bool ExportOriginals::contains(const fs::path& file, const std::string& key) const {
    if (keys_.count(key) > 0) return true;
    dev_t dev{};
    ino_t ino{};
    return identityOf(file, dev, ino) && containsIdentity(dev, ino);
}

namespace ExportJob {

std::string comparisonKey(const fs::path& file) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec) resolved = fs::absolute(file).lexically_normal();
    return QString::fromStdString(resolved.string()).toLower().toStdString();
}

std::vector<QString> plannedNames(const std::vector<ExportItem>& items, const ExportRecipe& recipe) {
    const std::size_t n = items.size();
    const int width = std::max<int>(3, int(std::to_string(n).size()));
    QSet<QString> taken;
    std::vector<QString> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The head is what gives way when the name is too long; the number and extension stay.
        QString head, number;
        if (recipe.naming.kind == ExportNaming::Kind::sequence) {
            head = recipe.naming.base.trimmed();
            number = QLatin1Char(' ') + QString::number(i + 1).rightJustified(width, QLatin1Char('0'));
        } else {
            head = QString::fromStdString(items[i].source.stem().string());
        }
        const QString ext = ExportImageWriter::fileExtension(items[i].source, recipe);
        QString name = fitName(head, number + dotted(ext));
        for (int k = 2; taken.contains(name.toLower()); ++k)
            name = fitName(head, number + QLatin1Char(' ') + QString::number(k) + dotted(ext));
        taken.insert(name.toLower());
        names.push_back(name);
    }
    return names;
}

std::vector<QString> originalCollisions(const std::vector<QString>& names, const fs::path& folder,
                                        const std::vector<ExportItem>& items) {
    const ExportOriginals originals(items);
    std::vector<QString> out;
    for (const auto& name : names)
        if (originals.contains(folder / name.toStdString())) out.push_back(name);
    return out;
}

bool fileExists(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
}

QString numberedName(const QString& name, int n) {
    const auto [stem, ext] = splitName(name);
    if (n < 2) return fitName(stem, dotted(ext));
    return fitName(stem, QLatin1Char(' ') + QString::number(n) + dotted(ext));
}

ExportEntry resolveDestination(const ExportItem& item, const QString& name, const fs::path& folder,
                               const FileTest& isOriginal, const FileTest& exists, bool replace,
                               QSet<QString>& taken) {
    const fs::path candidate = folder / name.toStdString();
    if (!isOriginal(candidate)) {
        if (!exists(candidate)) return {item, candidate, false};
        if (replace) return {item, candidate, true};
    }
    for (int k = 1;; ++k) {
        const QString next = numberedName(name, k);
        const fs::path at = folder / next.toStdString();
        if (!taken.contains(next.toLower()) && !exists(at) && !isOriginal(at)) {
            taken.insert(next.toLower());
            return {item, at, false};
        }
    }
}

QString failureReason(ImageExportError error) {
    switch (error) {
    case ImageExportError::unreadable: return QStringLiteral("The file could not be read as an image.");
    case ImageExportError::unencodable: return QStringLiteral("The copy could not be encoded.");
    case ImageExportError::tooLarge: return QStringLiteral("The copy would be larger than its format allows.");
    }
    return QStringLiteral("The copy could not be written.");
}

QString failureReasonForErrno(int error) {
    switch (error) {
    case EEXIST: return QStringLiteral("A file with its name appeared in the folder.");
    case ENOSPC:
    case EDQUOT: return QStringLiteral("The disk is full.");
    case EACCES:
    case EPERM:
    case EROFS: return QStringLiteral("Vardel cannot write to the folder.");
    default: return QStringLiteral("The copy could not be written.");
    }
}

namespace {

constexpr std::size_t copyChunk = std::size_t(1) << 30;

// Copies the whole source into the temporary copy: inside the kernel where the file system can
// (copy_file_range), else through a buffer. The reads use their own offsets. The number of bytes
// copied, or none with errno set.
std::optional<off_t> copyFileBytes(int from, int to) {
    off_t in = 0, out = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, copyChunk, 0);
        if (n > 0) continue;
        // Files that say they are empty while they are not (those of /proc) copy nothing in the
        // kernel; they are read as they are.
        if (n == 0 && out > 0) return out;
        if (n == 0) break;
        if (errno == EINTR) continue;
        // Across file systems, or where the file system cannot: the same copy through a buffer.
        if (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) break;
        return std::nullopt;
    }
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), in);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        in += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buffer.data() + done, std::size_t(n - done), out);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            done += w;
            out += w;
        }
    }
}

// The folders of a run, each opened once.
class Folders {
public:
    ~Folders() {
        for (const auto& [path, opened] : open_)
            if (opened.fd >= 0) ::close(opened.fd);
    }
    // The folder's descriptor, or -1 with errno set.
    int open(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        auto it = open_.find(folder);
        if (it == open_.end()) {
            const int fd = ::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            it = open_.emplace(folder, Opened{fd, fd < 0 ? errno : 0}).first;
        }
        errno = it->second.error;
        return it->second.fd;
    }
    // Flushes every folder's entries, so that the new names reach the disk; false when a flush
    // failed (each folder is still tried).
    bool flush() {
        std::lock_guard lock(mutex_);
        bool flushed = true;
        for (const auto& [path, opened] : open_) {
            if (opened.fd < 0) continue;
            int r;
            do r = ::fsync(opened.fd);
            while (r != 0 && errno == EINTR);
            if (r != 0) {
                const int error = errno;
                flushed = false;
                AppLogger::fileSystem().error("Export: the folder {} could not be flushed: {}", priv(path.string()),
                                              std::strerror(error));
            }
        }
        return flushed;
    }

private:
    struct Opened {
        int fd;
        int error;  // of a failed open
    };
    std::mutex mutex_;
    std::map<fs::path, Opened> open_;
};

// A copy written into its file, not yet flushed nor in place: an unnamed file of the folder, or one
// under a temporary name where the folder's file system has no unnamed files or an existing file
// is to be replaced.
struct Written {
    int folder = -1;  // not owned
    int file = -1;
    std::string temporary;  // empty: unnamed
};

std::string temporaryName() {
    return ".vardel-export-" + QString::number(QRandomGenerator::global()->generate64(), 16).toStdString() + ".tmp";
}

// An unnamed file (O_TMPFILE) gets its name by a link through /proc: without /proc the copies take
// temporary names instead.
bool unnamedFilesCanBeLinked() {
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    return linkable;
}

// Opens the file a copy is written into: unnamed when it is to take a free name, so that it needs
// one step in the folder instead of two (create and rename) and a crash leaves nothing behind;
// else, or where the file system has no unnamed files, under a new temporary name.
int openCopy(int dir, bool replacing, std::string& temporary) {
    temporary.clear();
    if (!replacing && unnamedFilesCanBeLinked()) {
        const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOSYS && errno != EINVAL) return -1;
    }
    temporary = temporaryName();
    return ::openat(dir, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
}

// Gives an unnamed file a name in dir; fails with EEXIST when any file has that name.
bool linkUnnamed(int file, int dir, const char* name) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
    return ::linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

ExportFailure failureOf(const ExportEntry& entry, const QString& reason) {
    return {fileNameOf(entry.item.source), reason};
}

// Whether the destination is one of the sources (a second path to it included).
bool landsOnOriginal(const ExportEntry& entry, const ExportOriginals& originals) {
    const std::string key = comparisonKey(entry.destination);
    return key == comparisonKey(entry.item.source) || originals.contains(entry.destination, key);
}

// The first half of a copy: its bytes, made or copied, in a new temporary file in the destination's
// folder. Nothing is left behind on failure.
std::variant<Written, ExportFailure> writeTemporary(const ExportEntry& entry, const ExportRecipe& recipe,
                                                    const ExportOriginals& originals, int threads, Folders& folders) {
    const std::string name = entry.destination.filename().string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return failureOf(entry, failureReasonForErrno(EINVAL));
    if (landsOnOriginal(entry, originals))
        return failureOf(entry, QStringLiteral("The copy would replace the original."));

    // O_NONBLOCK: a named pipe in place of the file must not hold the copy up; it is refused below.
    Fd source{::open(entry.item.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    struct stat st {};
    if (source.fd < 0 || ::fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return failureOf(entry, failureReason(ImageExportError::unreadable));

    // The copy's bytes unless it is the source's own, which are copied from the file as they are.
    std::optional<QByteArray> bytes;
    try {
        const bool unchanged = recipe.metadata == ExportMetadata::keep &&
                               ExportImageWriter::isUnchangedCopy(source.fd, recipe, entry.item.crop);
        if (!unchanged) bytes = ExportImageWriter::encode(entry.item.source, recipe, entry.item.crop, threads);
    } catch (const ImageExportFailure& f) {
        return failureOf(entry, failureReason(f.error()));
    }

    const int dir = folders.open(entry.destination.parent_path());
    if (dir < 0) return failureOf(entry, failureReasonForErrno(errno));
    Written w{dir, -1, {}};
    w.file = openCopy(dir, entry.replacing, w.temporary);
    if (w.file < 0) return failureOf(entry, failureReasonForErrno(errno));
    std::optional<QString> failed;
    if (bytes) {
        if (!writeAllTo(w.file, *bytes)) failed = failureReasonForErrno(errno);
    } else if (const auto copied = copyFileBytes(source.fd, w.file); !copied) {
        failed = failureReasonForErrno(errno);
    } else if (*copied == 0) {
        failed = failureReason(ImageExportError::unreadable);  // emptied since its header was read
    }
    if (failed) {
        ::close(w.file);
        if (!w.temporary.empty()) ::unlinkat(dir, w.temporary.c_str(), 0);
        return failureOf(entry, *failed);
    }
    // The disk starts on the bytes now, without waiting for them: by the time the flushing thread
    // asks for them to be on the disk most are written. A copier, which holds one of the work
    // limiter's permits, never waits on the disk itself.
    ::sync_file_range(w.file, 0, 0, SYNC_FILE_RANGE_WRITE);
    return w;
}

// The second half: the copy flushed, then given its name without replacing anything (or replacing
// only a file that is no original). The temporary file is removed on failure.
std::optional<ExportFailure> publish(const ExportEntry& entry, Written w, const ExportOriginals& originals) {
    const std::string name = entry.destination.filename().string();
    if (w.temporary.empty()) {
        // Unnamed: linked under its name once its bytes are on the disk; closing it on failure is
        // all there is to remove.
        int error = ::fsync(w.file) == 0 ? 0 : errno;
        if (error == 0 && !linkUnnamed(w.file, w.folder, name.c_str())) error = errno;
        if (::close(w.file) != 0 && error == 0) {
            error = errno;
            ::unlinkat(w.folder, name.c_str(), 0);
        }
        if (error != 0) return failureOf(entry, failureReasonForErrno(error));
        return std::nullopt;
    }
    auto abandon = [&](int error, const QString& reason = {}) {
        ::unlinkat(w.folder, w.temporary.c_str(), 0);
        return failureOf(entry, reason.isEmpty() ? failureReasonForErrno(error) : reason);
    };
    const bool flushed = ::fsync(w.file) == 0;
    int error = flushed ? 0 : errno;
    if (::close(w.file) != 0 && flushed) error = errno;
    if (error != 0) return abandon(error);

    if (entry.replacing) {
        // Only a file that is no original is replaced, checked again right before the rename.
        struct stat st {};
        if (::fstatat(w.folder, name.c_str(), &st, 0) == 0 && originals.containsIdentity(st.st_dev, st.st_ino))
            return abandon(0, QStringLiteral("The copy would replace the original."));
        if (::renameat(w.folder, w.temporary.c_str(), w.folder, name.c_str()) != 0) return abandon(errno);
    } else if (::renameat2(w.folder, w.temporary.c_str(), w.folder, name.c_str(), RENAME_NOREPLACE) != 0) {
        return abandon(errno);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ExportFailure> write(const ExportEntry& entry, const ExportRecipe& recipe, const ExportOriginals& originals,
                                   int threads) {
    Folders folders;
    auto written = writeTemporary(entry, recipe, originals, threads, folders);
    if (auto* failure = std::get_if<ExportFailure>(&written)) return std::move(*failure);
    // The folder itself is flushed once at the end of a run.
    return publish(entry, std::get<Written>(written), originals);
}

ExportOutcome run(const std::vector<ExportEntry>& entries, const ExportRecipe& recipe, int permits,
                  const std::function<void()>& progress, const std::atomic<bool>& cancelled, const RunHooks& hooks) {
    ExportOutcome outcome;
    if (entries.empty() || permits <= 0) return outcome;
    std::vector<ExportItem> items;
    items.reserve(entries.size());
    for (const auto& e : entries) items.push_back(e.item);
    const ExportOriginals originals(items);
    Folders folders;

    // The copies in flight share the cores: each pipeline gets its part of them, not a thread pool of
    // one thread per core each (with eight copies at once on fifteen cores that made 120 threads,
    // most of them waiting on their pipeline's decoder, and the export half as fast).
    const int copiers = int(std::min<std::size_t>(std::size_t(permits), entries.size()));
    const int cores = usableProcessorCount();
    const int threadsEach = std::max(1, (cores + copiers - 1) / copiers);
    // The flushes wait on the disk, not on a core: they run on threads of their own, many at once
    // (the file system commits flushes that wait together in one go), while the copiers go on. At
    // most `waiting` written copies wait for theirs, each holding one open file.
    const int flushers = int(std::min<std::size_t>(std::size_t(flushThreads), entries.size()));
    const std::size_t waiting = std::size_t(2 * flushers);

    std::mutex mutex;
    std::condition_variable queued, room;
    std::deque<std::pair<std::size_t, Written>> queue;
    bool copying = true;
    std::mutex progressMutex;
    std::size_t cursor = 0;
    std::vector<std::pair<std::size_t, ExportFailure>> failures;
    auto finished = [&](std::size_t index, std::optional<ExportFailure> failure) {
        {
            std::lock_guard lock(mutex);
            if (failure) failures.emplace_back(index, std::move(*failure));
            else ++outcome.written;
        }
        if (progress) {
            std::lock_guard lock(progressMutex);
            progress();
        }
    };
    auto copier = [&] {
        for (;;) {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                if (cursor >= entries.size() || cancelled.load()) return;
                index = cursor++;
            }
            if (hooks.willWrite) hooks.willWrite(int(index));
            auto written = writeTemporary(entries[index], recipe, originals, threadsEach, folders);
            if (hooks.didWrite) hooks.didWrite(int(index));
            if (auto* failure = std::get_if<ExportFailure>(&written)) {
                finished(index, std::move(*failure));
                continue;
            }
            std::unique_lock lock(mutex);
            room.wait(lock, [&] { return queue.size() < waiting; });
            queue.emplace_back(index, std::get<Written>(written));
            queued.notify_one();
        }
    };
    auto flusher = [&] {
        for (;;) {
            std::pair<std::size_t, Written> next;
            {
                std::unique_lock lock(mutex);
                queued.wait(lock, [&] { return !queue.empty() || !copying; });
                if (queue.empty()) return;
                next = std::move(queue.front());
                queue.pop_front();
                room.notify_one();
            }
            finished(next.first, publish(entries[next.first], next.second, originals));
        }
    };
    {
        std::vector<std::jthread> flushing;
        flushing.reserve(std::size_t(flushers));
        for (int i = 0; i < flushers; ++i) flushing.emplace_back(flusher);
        {
            std::vector<std::jthread> pool;
            pool.reserve(std::size_t(copiers));
            for (int i = 0; i < copiers; ++i) pool.emplace_back(copier);
        }
        std::lock_guard lock(mutex);
        copying = false;
        queued.notify_all();
    }
    // The new names reach the disk: each folder of the run flushed once.
    if (hooks.willFlushFolders) hooks.willFlushFolders();
    // Only copies that took their names can lose them.
    outcome.folderFlushFailed = !folders.flush() && outcome.written > 0;
    std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : failures) outcome.failures.push_back(std::move(f.second));
    return outcome;
}

}  // namespace ExportJob
}  // namespace vardel
