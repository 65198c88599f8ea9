#include "Vardel/modelstore/resumable_file_downloader.h"

#include "Vardel/http/bounded_response_reader.h"
#include "Vardel/http/curl_transfer.h"
#include "Vardel/modelstore/model_files.h"
#include "Vardel/modelstore/url_checks.h"
#include "Vardel/support/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>
#include <condition_variable>
#include <deque>
#include <thread>

namespace vardel {

FileDownloadError::FileDownloadError(Case c, std::string text, long status, std::int64_t expected,
                                     std::int64_t received)
    : std::runtime_error(std::move(text)), case_(c), status_(status), expected_(expected), received_(received)
{
}

FileDownloadError FileDownloadError::httpStatus(long code)
{
    return FileDownloadError(Case::httpStatus, "The server returned HTTP " + std::to_string(code), code, 0, 0);
}

FileDownloadError FileDownloadError::sizeMismatch(std::int64_t expected, std::int64_t received)
{
    return FileDownloadError(Case::sizeMismatch,
                             "Downloaded " + std::to_string(received) + " of " + std::to_string(expected) + " bytes",
                             0, expected, received);
}

FileDownloadError FileDownloadError::exceedsExpectedSize(std::int64_t expected)
{
    return FileDownloadError(Case::exceedsExpectedSize,
                             "The server sent more than the expected " + std::to_string(expected) + " bytes", 0,
                             expected, 0);
}

FileDownloadError FileDownloadError::integrityCheckFailed()
{
    return FileDownloadError(Case::integrityCheckFailed, "The downloaded file failed its integrity check", 0, 0, 0);
}

FileDownloadError FileDownloadError::insecureURL()
{
    return FileDownloadError(Case::insecureURL, "Downloads are only made over HTTPS", 0, 0, 0);
}

namespace {

constexpr auto progressInterval = std::chrono::milliseconds(100);

std::system_error fileError(int error, const std::string& what, const std::filesystem::path& file)
{
    return std::system_error(error, std::generic_category(), what + " " + file.string());
}

// The digests a download is checked against, fed the same bytes.
struct FileDigests {
    explicit FileDigests(std::int64_t size, bool withGitBlob)
    {
        if (withGitBlob) gitBlob = std::make_unique<GitBlobDigest>(size);
    }
    void update(const void* data, std::size_t size)
    {
        sha256.update(data, size);
        if (gitBlob) gitBlob->update(data, size);
    }
    Sha256 sha256;
    std::unique_ptr<GitBlobDigest> gitBlob;
};

// Hashes the written pieces on a thread of its own, so that receiving and writing go on while the
// previous piece is hashed. At most a few pieces wait; the buffers go back to the writer.
class PieceHasher {
public:
    explicit PieceHasher(std::unique_ptr<FileDigests> state) : state_(std::move(state)), thread_([this] { run(); }) {}
    ~PieceHasher() { finish(); }
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;

    // Queues piece for hashing and gives back an empty buffer to fill next.
    std::vector<char> submit(std::vector<char> piece)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() < maximumQueued; });
        queue_.push_back(std::move(piece));
        changed_.notify_all();
        std::vector<char> spare;
        if (!spares_.empty()) {
            spare = std::move(spares_.back());
            spares_.pop_back();
        }
        spare.clear();
        return spare;
    }

    // Waits until every queued piece is hashed and hands back the state.
    std::unique_ptr<FileDigests> finish()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        return std::move(state_);
    }

private:
    static constexpr std::size_t maximumQueued = 3;

    void run()
    {
        for (;;) {
            std::vector<char> piece;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            state_->update(piece.data(), piece.size());
            std::lock_guard lock(mutex_);
            spares_.push_back(std::move(piece));
            changed_.notify_all();
        }
    }

    std::unique_ptr<FileDigests> state_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queue_;
    std::vector<std::vector<char>> spares_;
    bool done_ = false;
    std::thread thread_;
};

// The state of one HTTP request. libcurl calls back on the thread that runs curl_easy_perform, so
// the callbacks and the caller never run at the same time.
struct Transfer {
    std::filesystem::path file;
    std::int64_t limit = 0;
    const ResumableFileDownloader::Progress* progress = nullptr;
    std::int64_t offset = 0;
    bool oversized = false;
    bool withGitBlob = false;
    std::unique_ptr<FileDigests> hasher;    // the state up to offset while no body is being received
    std::unique_ptr<PieceHasher> pieces;  // owns the state while the body arrives
    int fd = -1;
    std::exception_ptr failure;
    std::optional<std::chrono::steady_clock::time_point> lastReported;  // none: the distant past
    std::stop_token stop;
    const CurlTransfer* curl = nullptr;
    std::vector<char> pending;
    std::size_t writePiece = 0;

    // Headers of the response being read (a redirect's or the final one's).
    std::string contentRange;
    std::optional<std::int64_t> contentLength;
    bool hasLocation = false;

    void report(std::int64_t bytes) const
    {
        if (progress != nullptr && *progress) (*progress)(bytes);
    }

    void fail(std::exception_ptr error)
    {
        if (!failure) failure = std::move(error);
    }

    // The end of a response's headers: decides whether its body is written. False aborts.
    bool onResponse()
    {
        const long code = curl->responseCode();
        if (code >= 100 && code < 200) return true;
        if (code >= 300 && code < 400 && hasLocation) return true;  // libcurl follows it (https only)
        if (code == 200) {
            offset = 0;
            hasher = std::make_unique<FileDigests>(limit, withGitBlob);
        } else if (code == 206) {
            const auto space = contentRange.rfind(' ');
            const std::string range = space == std::string::npos ? contentRange : contentRange.substr(space + 1);
            const std::string first = range.substr(0, range.find('-'));
            std::int64_t start = -1;
            const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), start);
            if (ec != std::errc() || end != first.data() + first.size() || first.empty() || start != offset) {
                fail(std::make_exception_ptr(FileDownloadError::httpStatus(206)));
                return false;
            }
        } else {
            fail(std::make_exception_ptr(FileDownloadError::httpStatus(code)));
            return false;
        }
        if (contentLength && *contentLength > 0 && *contentLength > limit - offset) {
            oversized = true;
            fail(std::make_exception_ptr(FileDownloadError::exceedsExpectedSize(limit)));
            return false;
        }
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            fail(std::make_exception_ptr(fileError(errno, "Could not open", file)));
            return false;
        }
        if (::ftruncate(fd, offset) != 0 || ::lseek(fd, 0, SEEK_END) < 0) {
            fail(std::make_exception_ptr(fileError(errno, "Could not prepare", file)));
            return false;
        }
        pending.reserve(writePiece + CURL_MAX_WRITE_SIZE);
        pieces = std::make_unique<PieceHasher>(std::move(hasher));
        return true;
    }

    // libcurl hands over at most 16 KiB at a time; the bytes are gathered and written and hashed
    // in large pieces. offset counts what is in the file, pending what is not yet.
    bool onData(const char* data, std::size_t size)
    {
        if (failure || fd < 0) return false;
        if (static_cast<std::int64_t>(size) > limit - offset - static_cast<std::int64_t>(pending.size())) {
            oversized = true;
            fail(std::make_exception_ptr(FileDownloadError::exceedsExpectedSize(limit)));
            return false;
        }
        pending.insert(pending.end(), data, data + size);
        if (pending.size() >= writePiece && !flush()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (!lastReported || now - *lastReported > progressInterval) {
            lastReported = now;
            // The bytes received, not only the written pieces: on a slow line a piece takes minutes.
            report(offset + static_cast<std::int64_t>(pending.size()));
        }
        return true;
    }

    // Writes and hashes the gathered bytes; false (with the failure recorded) when the write fails.
    bool flush()
    {
        if (pending.empty() || fd < 0) return true;
        std::size_t written = 0;
        while (written < pending.size()) {
            const ssize_t n = ::write(fd, pending.data() + written, pending.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(std::make_exception_ptr(fileError(errno, "Could not write", file)));
                break;
            }
            written += static_cast<std::size_t>(n);
            offset += n;
        }
        // Only bytes that reached the file belong to the digest.
        pending.resize(written);
        pending = pieces->submit(std::move(pending));
        pending.reserve(writePiece + CURL_MAX_WRITE_SIZE);
        return !failure;
    }
};

bool onHeader(Transfer& t, std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t.contentRange.clear();
        t.contentLength.reset();
        t.hasLocation = false;
        return true;
    }
    if (line.empty()) return t.onResponse();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string name = asciiLower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-range") {
        t.contentRange = std::string(value);
    } else if (name == "content-length") {
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size()) t.contentLength = n;
    } else if (name == "location") {
        t.hasLocation = !value.empty();
    }
    return true;
}

std::int64_t sizeOnDisk(const std::filesystem::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

bool isDiskFullError(const std::exception& error)
{
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && (system->code() == std::errc::no_space_on_device || system->code().value() == EDQUOT);
}

bool isTransportFailure(const std::exception& error)
{
    return dynamic_cast<const DownloadTransportError*>(&error) != nullptr ||
           dynamic_cast<const BoundedResponse::Failed*>(&error) != nullptr;
}

ResumableFileDownloader::ResumableFileDownloader() : ResumableFileDownloader(Configuration{}) {}

ResumableFileDownloader::ResumableFileDownloader(Configuration configuration)
    : configuration_(std::move(configuration))
{
    initialiseCurl();
}

bool ResumableFileDownloader::acceptsURL(const std::string& url) const
{
    return isAllowedURL(url, configuration_.allowLoopbackHTTP);
}

namespace {

struct TransferResult {
    std::int64_t offset;
    std::unique_ptr<FileDigests> hasher;
};

TransferResult runTransfer(const ResumableFileDownloader::Configuration& config, const std::string& url,
                           const std::filesystem::path& file, std::int64_t limit, std::int64_t start,
                           std::unique_ptr<FileDigests> hasher, const ResumableFileDownloader::Progress& progress,
                           std::stop_token stop)
{
    CurlTransfer::Options options;
    options.url = url;
    options.protocols = config.allowLoopbackHTTP ? "http,https" : "https";
    options.redirectProtocols = "https";
    options.maxRedirects = 8;
    options.connectTimeout = config.connectTimeout;
    options.stallTimeout = config.idleTimeout;
    const auto parsed = parseURL(url);
    // A redirect away from the loopback address keeps these certificates: it fails rather than
    // being checked against fewer.
    if (config.loopbackCertificateAuthorityFile && parsed && isLoopbackHost(parsed->host))
        options.certificateAuthorityFile = config.loopbackCertificateAuthorityFile->string();
    else if (config.certificateAuthorityFile)
        options.certificateAuthorityFile = config.certificateAuthorityFile->string();
    if (start > 0) options.headers.push_back("Range: bytes=" + std::to_string(start) + "-");
    CurlTransfer transfer(std::move(options));
    if (!transfer.ready()) throw DownloadTransportError(CURLE_FAILED_INIT, "The download could not be started");
    CURL* c = transfer.handle();

    Transfer t;
    t.file = file;
    t.limit = limit;
    t.writePiece = std::max<std::size_t>(config.writePieceBytes, 1);
    t.progress = &progress;
    t.offset = start;
    t.withGitBlob = hasher && hasher->gitBlob;
    t.hasher = std::move(hasher);
    t.stop = std::move(stop);
    t.curl = &transfer;

    transfer.onHeaderLine([&t](std::string_view line) { return onHeader(t, line); });
    transfer.onBody([&t](std::string_view piece) { return t.onData(piece.data(), piece.size()); });
    transfer.onProgress([&t](std::int64_t, std::int64_t) { return !t.stop.stop_requested(); });
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, config.receiveBufferBytes);
    // Model files are already compressed; a transfer encoding would only hide the byte counts.
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, config.userAgent.c_str());
    // libcurl sends these credentials to the first address's origin only, not after a redirect.
    if (config.bearerToken && parsed && parsed->origin() == config.bearerOrigin) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, config.bearerToken->c_str());
        curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }

    const CURLcode code = transfer.perform();

    // Bytes that arrived before an error or a cancellation are kept for the next call.
    if (!t.oversized) t.flush();
    if (t.pieces) t.hasher = t.pieces->finish();
    if (t.fd >= 0) {
        // Not flushed here: the storage flushes the file when it publishes it as a blob.
        ::close(t.fd);
        t.fd = -1;
    }
    if (t.oversized) {
        ::unlink(file.c_str());
        t.offset = 0;
    }
    t.report(t.offset);
    if (t.failure) std::rethrow_exception(t.failure);
    if (code == CURLE_OK) {
        // A transfer that ended without a response whose body was taken has nothing to hash.
        if (!t.hasher) throw FileDownloadError::httpStatus(0);
        return TransferResult{t.offset, std::move(t.hasher)};
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && t.stop.stop_requested()) throw DownloadCancelled();
    if (code == CURLE_UNSUPPORTED_PROTOCOL) throw FileDownloadError::insecureURL();
    throw DownloadTransportError(code, transfer.failureText(code));
}

}  // namespace

void ResumableFileDownloader::download(const std::string& url, const std::filesystem::path& destination,
                                       std::int64_t expectedSize, const std::string& sha256,
                                       const Progress& progress, std::stop_token stop) const
{
    download(url, destination, FileCheck{expectedSize, sha256, {}}, progress, std::move(stop));
}

std::string ResumableFileDownloader::download(const std::string& url, const std::filesystem::path& destination,
                                              const FileCheck& check, const Progress& progress,
                                              std::stop_token stop) const
{
    if (!acceptsURL(url)) throw FileDownloadError::insecureURL();
    const std::int64_t expectedSize = check.size;
    const std::string expectedDigest = asciiLower(check.sha256);
    const std::string expectedBlob = asciiLower(check.gitBlobID);
    // Bytes that nothing checks are never accepted.
    if (expectedDigest.empty() && expectedBlob.empty()) throw FileDownloadError::integrityCheckFailed();
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec) throw std::system_error(ec, "Could not create " + destination.parent_path().string());

        std::int64_t onDisk = sizeOnDisk(destination);
        if (onDisk > expectedSize) {
            ::unlink(destination.c_str());
            onDisk = 0;
        }
        {
            const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) throw fileError(errno, "Could not create", destination);
            ::close(fd);
        }
        auto hasher = std::make_unique<FileDigests>(expectedSize, !expectedBlob.empty());
        if (onDisk > 0)
            readFileChunks([&hasher](const void* data, std::size_t size) { hasher->update(data, size); }, destination,
                           onDisk);
        if (progress) progress(onDisk);

        std::int64_t finalSize = onDisk;
        if (onDisk < expectedSize) {
            auto result = runTransfer(configuration_, url, destination, expectedSize, onDisk, std::move(hasher),
                                      progress, stop);
            finalSize = result.offset;
            hasher = std::move(result.hasher);
        }
        if (finalSize != expectedSize) throw FileDownloadError::sizeMismatch(expectedSize, finalSize);
        const std::string digest = hasher->sha256.finishHex();
        const bool blobMatches = expectedBlob.empty() || (hasher->gitBlob && hasher->gitBlob->finishHex() == expectedBlob);
        if ((expectedDigest.empty() || digest == expectedDigest) && blobMatches) return digest;
        ::unlink(destination.c_str());
        // Bytes kept from an earlier call may have been the damaged ones: one fresh start.
        if (onDisk > 0 && attempt == 0) continue;
        throw FileDownloadError::integrityCheckFailed();
    }
}

}  // namespace vardel
