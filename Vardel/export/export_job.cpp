#include "Vardel/export/export_job.h"

#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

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

bool ExportOriginals::contains(const fs::path& file) const {
    if (keys_.count(ExportJob::comparisonKey(file)) > 0) return true;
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

std::optional<ExportFailure> write(const ExportEntry& entry, const ExportRecipe& recipe, const ExportOriginals& originals,
                                   int threads) {
    const QString sourceName = fileNameOf(entry.item.source);
    auto failure = [&](const QString& reason) { return ExportFailure{sourceName, reason}; };
    const std::string name = entry.destination.filename().string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return failure(failureReasonForErrno(EINVAL));
    if (comparisonKey(entry.destination) == comparisonKey(entry.item.source) || originals.contains(entry.destination))
        return failure(QStringLiteral("The copy would replace the original."));

    QByteArray bytes;
    try {
        bytes = ExportImageWriter::encode(entry.item.source, recipe, entry.item.crop, threads);
    } catch (const ImageExportFailure& f) {
        return failure(failureReason(f.error()));
    }

    Fd dir{::open(entry.destination.parent_path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
    if (dir.fd < 0) return failure(failureReasonForErrno(errno));
    const std::string temporary = ".vardel-export-" + QString::number(QRandomGenerator::global()->generate64(), 16).toStdString() + ".tmp";
    Fd file{::openat(dir.fd, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644)};
    if (file.fd < 0) return failure(failureReasonForErrno(errno));
    auto abandon = [&](int error) {
        ::unlinkat(dir.fd, temporary.c_str(), 0);
        return failure(failureReasonForErrno(error));
    };
    if (!writeAllTo(file.fd, bytes)) return abandon(errno);
    if (::fsync(file.fd) != 0) return abandon(errno);
    if (::close(file.fd) != 0) {
        file.fd = -1;
        return abandon(errno);
    }
    file.fd = -1;

    if (entry.replacing) {
        // Only a file that is no original is replaced, checked again right before the rename.
        struct stat st {};
        if (::fstatat(dir.fd, name.c_str(), &st, 0) == 0 && originals.containsIdentity(st.st_dev, st.st_ino)) {
            ::unlinkat(dir.fd, temporary.c_str(), 0);
            return failure(QStringLiteral("The copy would replace the original."));
        }
        if (::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) return abandon(errno);
    } else if (::renameat2(dir.fd, temporary.c_str(), dir.fd, name.c_str(), RENAME_NOREPLACE) != 0) {
        return abandon(errno);
    }
    // The folder itself is flushed once at the end of the run.
    return std::nullopt;
}

ExportOutcome run(const std::vector<ExportEntry>& entries, const ExportRecipe& recipe, int permits,
                  const std::function<void()>& progress, const std::atomic<bool>& cancelled, const RunHooks& hooks) {
    ExportOutcome outcome;
    if (entries.empty() || permits <= 0) return outcome;
    std::vector<ExportItem> items;
    items.reserve(entries.size());
    for (const auto& e : entries) items.push_back(e.item);
    const ExportOriginals originals(items);

    // The copies in flight share the cores: each pipeline gets its part of them, not a thread pool of
    // one thread per core each (with eight copies at once on fifteen cores that made 120 threads,
    // most of them waiting on their pipeline's decoder, and the export half as fast).
    const int inFlight = int(std::min<std::size_t>(std::size_t(permits), entries.size()));
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int threadsEach = std::max(1, (cores + inFlight - 1) / std::max(1, inFlight));

    std::mutex mutex;
    std::mutex progressMutex;
    std::size_t cursor = 0;
    std::vector<std::pair<std::size_t, ExportFailure>> failures;
    auto worker = [&] {
        for (;;) {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                if (cursor >= entries.size() || cancelled.load()) return;
                index = cursor++;
            }
            if (hooks.willWrite) hooks.willWrite(int(index));
            auto failure = write(entries[index], recipe, originals, threadsEach);
            if (hooks.didWrite) hooks.didWrite(int(index));
            {
                std::lock_guard lock(mutex);
                if (failure) failures.emplace_back(index, std::move(*failure));
                else ++outcome.written;
            }
            if (progress) {
                std::lock_guard lock(progressMutex);
                progress();
            }
        }
    };
    const int threads = int(std::min<std::size_t>(std::size_t(permits), entries.size()));
    {
        std::vector<std::jthread> pool;
        pool.reserve(std::size_t(threads));
        for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
    }
    // The new names reach the disk: each folder of the run flushed once.
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < cursor; ++i) folders.insert(entries[i].destination.parent_path());
    for (const auto& folder : folders) {
        Fd dir{::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
        if (dir.fd >= 0) ::fsync(dir.fd);
    }
    std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : failures) outcome.failures.push_back(std::move(f.second));
    return outcome;
}

}  // namespace ExportJob
}  // namespace vardel
