#pragma once

// Downloads one large file over HTTPS into a path the caller chose, continuing an interrupted
// download from the bytes already on disk with a Range request, refusing to store more than the
// expected size, and accepting the result only when its size and SHA-256 equal the pinned values.
// The caller moves the finished file into place (and flushes it to disk first); the downloader
// never renames it, and nothing the server says (file names, redirects) chooses a path. The bytes
// are hashed from memory right after they are written, on a thread of their own, so a fresh
// download is never read again.
//
// Only https addresses are fetched and redirects are followed only to https. Plain http to a
// loopback address (127.0.0.0/8, ::1) is allowed only through the configuration's test switch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace vardel {

// A write that failed because the disk is full (ENOSPC, EDQUOT).
bool isDiskFullError(const std::exception& error);
// The connection could not be made or broke off: a cause that a later, decisive one outranks.
bool isTransportFailure(const std::exception& error);
// The text a user reads of a failed download is framed in download_failure.h.

class FileDownloadError : public std::runtime_error {
public:
    enum class Case { httpStatus, sizeMismatch, exceedsExpectedSize, integrityCheckFailed, insecureURL };

    static FileDownloadError httpStatus(long code);
    static FileDownloadError sizeMismatch(std::int64_t expected, std::int64_t received);
    static FileDownloadError exceedsExpectedSize(std::int64_t expected);
    static FileDownloadError integrityCheckFailed();
    // The address, or an address the server redirected to, is not https.
    static FileDownloadError insecureURL();

    Case errorCase() const { return case_; }
    long status() const { return status_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t received() const { return received_; }

    bool operator==(const FileDownloadError& other) const
    {
        return case_ == other.case_ && status_ == other.status_ && expected_ == other.expected_ &&
               received_ == other.received_;
    }

private:
    FileDownloadError(Case c, std::string text, long status, std::int64_t expected, std::int64_t received);
    Case case_;
    long status_ = 0;
    std::int64_t expected_ = 0;
    std::int64_t received_ = 0;
};

// The connection failed, timed out or broke off; the text is libcurl's. The bytes written so far
// stay for the next call.
class DownloadTransportError : public std::runtime_error {
public:
    DownloadTransportError(int curlCode, const std::string& text) : std::runtime_error(text), curlCode_(curlCode) {}
    int curlCode() const { return curlCode_; }

private:
    int curlCode_;
};

// The caller stopped the download; the bytes written so far stay for the next call.
class DownloadCancelled : public std::runtime_error {
public:
    DownloadCancelled() : std::runtime_error("The download was cancelled") {}
};

class ResumableFileDownloader {
public:
    struct Configuration {
        // Tests only: plain http to a loopback address is allowed (redirects still only to https).
        bool allowLoopbackHTTP = false;
        // Tests only: the certificates a loopback https server is checked against.
        std::optional<std::filesystem::path> certificateAuthorityFile;
        // A development build's own servers on the loopback address are checked against these
        // certificates; every other address (redirects included) against the system's or the above.
        std::optional<std::filesystem::path> loopbackCertificateAuthorityFile;
        // A transfer that receives nothing for this long fails; so does a connection not made in time.
        std::chrono::seconds idleTimeout{60};
        std::chrono::seconds connectTimeout{60};
        // The largest chunk libcurl hands over at once.
        long receiveBufferBytes = 1 << 20;
        // Received bytes are gathered and written (and hashed) in pieces of this size; the progress
        // counts every byte received, written or still gathered.
        std::size_t writePieceBytes = 4 * 1024 * 1024;
        // Names the program to every server.
        std::string userAgent = "Vardel";
        // A bearer token sent only to addresses of this origin ("https://host:port"), never after a
        // redirect to another one. Never logged.
        std::optional<std::string> bearerToken;
        std::string bearerOrigin;
    };

    // What the finished file must be: its size, and its SHA-256 or (for a file kept in git rather
    // than in large-file storage) its git blob id. At least one digest is given; both are checked
    // when both are.
    struct FileCheck {
        std::int64_t size = 0;
        std::string sha256;
        std::string gitBlobID;
    };

    // Called with the bytes of the file received so far: once at the start (what is on disk), at
    // most every 0.1 seconds while bytes arrive (on disk or gathered for the next write), once at the
    // end of each request (on disk); on the calling thread, which is never the GUI
    // thread (a download blocks). It must return quickly.
    using Progress = std::function<void(std::int64_t bytesOnDisk)>;

    ResumableFileDownloader();
    explicit ResumableFileDownloader(Configuration configuration);

    const Configuration& configuration() const { return configuration_; }

    // Blocks until destination holds exactly expectedSize bytes whose SHA-256 is sha256 (any case).
    // Throws FileDownloadError, DownloadTransportError, DownloadCancelled (stop requested) or
    // std::system_error for the file system (folder creation, reading back, writing: ENOSPC).
    void download(const std::string& url, const std::filesystem::path& destination, std::int64_t expectedSize,
                  const std::string& sha256, const Progress& progress, std::stop_token stop = {}) const;
    // The same against check; returns the file's SHA-256 (computed while writing).
    std::string download(const std::string& url, const std::filesystem::path& destination, const FileCheck& check,
                         const Progress& progress, std::stop_token stop = {}) const;

    // Whether url may be fetched under this configuration.
    bool acceptsURL(const std::string& url) const;

private:
    Configuration configuration_;
};

}  // namespace vardel
