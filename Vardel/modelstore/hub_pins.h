#pragma once

// The pins of a model read from the model hub at download time. A hub repository's git commit fixes
// every file of that revision, and the hub's API lists, for a commit, each file's path, its size
// and either the SHA-256 of a file kept in large-file storage or the git blob id of a small file
// kept in git. Those values check the bytes, wherever they come from.
//
// A model with a pinned revision is listed at that commit; one without asks which commit the main
// branch names and is pinned to it. Only the files the model consists of are taken, and every one
// of them must be listed as a plain relative path under its size bound. Where the program ships a
// value (the revision, a size, a SHA-256) the shipped value wins and a listing that disagrees is
// refused. Resolved pins are kept in a small cache file beside the model-source manifest, so a
// resumed or repaired download asks the hub nothing.

#include "Vardel/modelstore/model_files.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

// How the hub is spoken to: its address and what every request carries.
struct HubAccess {
    static constexpr std::string_view publicHub = "https://huggingface.co";

    // "https://host[:port][/prefix]" without a trailing "/"; empty: the pin table's hub.
    std::string endpoint;
    // No request is made (HF_HUB_OFFLINE).
    bool offline = false;
    // Sent as a bearer token to the hub's own origin only. Never logged.
    std::optional<std::string> token;
    std::string userAgent = "Vardel";
    // Trusted instead of the system's certificates (SSL_CERT_FILE), as OpenSSL's tools do.
    std::optional<std::filesystem::path> certificateBundle;
    std::chrono::milliseconds timeout{60000};
    std::chrono::milliseconds connectTimeout{10000};

    // The access a setting and the process environment give: the setting's address, or HF_ENDPOINT
    // when the setting is empty, or none (the pin table's hub); HF_HUB_OFFLINE ("1", "true", "yes", "on") for
    // offline; HF_TOKEN for the token; SSL_CERT_FILE for the certificates. Throws
    // std::invalid_argument naming the address when it is not https with a host.
    static HubAccess fromSetting(const std::string& setting,
                                 const std::function<const char*(const char*)>& environment = nullptr);
    // The hub's origin ("https://host:port"), which alone receives the token.
    std::string origin() const;
    // This access with fallback as its address when it has none of its own ("/" at the end dropped).
    HubAccess orAt(const std::string& fallback) const;
    // endpoint + "/" + repository + "/resolve/" + revision + "/" + path.
    std::string resolveURL(const std::string& repository, const std::string& revision, const std::string& path) const;
};

// One file of a model as the hub pins it. A file in large-file storage has its SHA-256; a file kept
// in git has its git blob id (40 hex digits) and gets its SHA-256 once it has been downloaded.
struct HubFilePin {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;     // 64 lower-case hex digits, or empty
    std::string gitBlobID;  // 40 lower-case hex digits, or empty
    bool operator==(const HubFilePin&) const = default;

    // The name its staging file and checks go by before its SHA-256 is known: the SHA-256, else
    // the git blob id.
    const std::string& key() const { return sha256.empty() ? gitBlobID : sha256; }
};

struct HubPins {
    std::string repository;
    std::string revision;  // 40 lower-case hex digits; empty when the values are the files' own
    std::vector<HubFilePin> files;
    // The values were taken from the files themselves (imported while the hub did not answer):
    // nobody but the files vouches for them, every file carries both its SHA-256 and its git blob
    // id, and the hub's listing checks them once it answers.
    bool fromFiles = false;
    bool operator==(const HubPins&) const = default;

    const HubFilePin* file(const std::string& path) const;
    // Every file's SHA-256 is known.
    bool isComplete() const;
};

// What a model asks of the hub for one of its files.
struct HubFileRequest {
    std::string path;
    std::int64_t sizeBound = 0;                // a listed size above this is refused
    std::optional<std::int64_t> shippedSize;   // wins over the listing
    std::string shippedSha256;                 // wins over the listing; empty when not shipped
};

// The hub refused, or its answer was refused; the text names the repository, the revision and,
// where one is at fault, the file.
class HubPinError : public std::runtime_error {
public:
    // What went wrong: the hub's answer could not be used, the hub refused (401, 403), did not know
    // what was asked (404), could not be reached, or is offline; or it lists a file with another
    // size or SHA-256 than this program ships (the hub's file changed since this build: asking
    // again gives the same answer).
    enum class Reason { answer, refused, notFound, unreachable, offline, changed };
    explicit HubPinError(const std::string& text, Reason reason = Reason::answer, long status = 0)
        : std::runtime_error(text), reason_(reason), status_(status)
    {
    }
    Reason reason() const { return reason_; }
    // The HTTP status of a refusal or of an unknown revision; 0 otherwise.
    long status() const { return status_; }

private:
    Reason reason_;
    long status_;
};

// The listing is bounded: at most this many bytes over all its pages, entries and pages.
inline constexpr std::int64_t hubListingByteLimit = 16 * 1024 * 1024;
inline constexpr std::size_t hubListingEntryLimit = 20000;
inline constexpr int hubListingPageLimit = 100;

// Whether text is exactly 40 lower-case hex digits (a full git commit or blob id).
bool isGitObjectID(std::string_view text);
// A hub repository id: "owner/name", each a non-empty run of letters, digits, "-", "_" and ".",
// neither "." nor "..".
bool isHubRepositoryID(std::string_view text);

// Reads the pins of files from repository at revision (none: the commit the main branch names).
// Blocks; throws HubPinError (its text names the repository, the revision, the hub's host and what
// to do next) or BoundedResponse::Cancelled.
// requests counts the requests made (tests and logs).
HubPins resolveHubPins(const HubAccess& hub, const std::string& repository, const std::optional<std::string>& revision,
                       const std::vector<HubFileRequest>& files, const std::atomic<bool>* cancelled = nullptr);

// Whether the hub still knows commit of repository: false when it answers 404 for it. Blocks;
// throws HubPinError for any other answer or when the hub cannot be reached.
bool hubKnowsRevision(const HubAccess& hub, const std::string& repository, const std::string& commit,
                      const std::atomic<bool>* cancelled = nullptr);

// Takes the requested files from a listing's entries (the JSON arrays of its pages, concatenated)
// and checks them. Throws HubPinError.
HubPins pinsFromListing(const std::string& repository, const std::string& revision,
                        const std::vector<std::string>& pages, const std::vector<HubFileRequest>& files);

// The "next" address of a Link header, or empty.
std::string nextLink(std::string_view linkHeader);

// The resolved pins of each model, in one small JSON file. Reads and writes are whole-file and
// atomic; a damaged file reads as empty.
class HubPinCache {
public:
    explicit HubPinCache(std::filesystem::path file) : file_(std::move(file)) {}
    const std::filesystem::path& file() const { return file_; }

    std::optional<HubPins> pins(const std::string& id) const;
    // Replaces the model's entry. Throws std::system_error when the file cannot be written.
    void store(const std::string& id, const HubPins& pins) const;
    void remove(const std::string& id) const;

    static std::string encode(const HubPins& pins);
    static std::optional<HubPins> decode(std::string_view json);

private:
    std::filesystem::path file_;
};

}  // namespace vardel
