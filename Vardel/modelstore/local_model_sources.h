#pragma once

// The model-source manifest: a small document on the application's asset server that maps the
// SHA-256 of a model file to mirrors from which the same bytes can be fetched. It is fetched at
// the start of every download run, the last good copy is kept in a cache file, and it turns into
// the ordered addresses to try for each file: the mirrors first, the pinned hub address last.
// Whatever the source, the downloader checks the pinned size and digest.
//
// The asset server's address is a setting; without one nothing is fetched and the hub alone is
// used. Only https is spoken (plain http to a loopback address only through the test switch).

#include "Vardel/modelstore/model_files.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

// Lower-case digest to its mirror addresses (1 to 8, each https with a host), at most 256 digests.
using ModelSourceManifest = std::map<std::string, std::vector<std::string>>;

class LocalModelSources {
public:
    static constexpr std::string_view manifestPath = "/models/v1.json";
    static constexpr std::int64_t manifestByteLimit = 1048576;
    static constexpr std::size_t maximumDigests = 256;
    static constexpr std::size_t maximumMirrors = 8;

    struct Configuration {
        // Tests only: the manifest may come over plain http from a loopback address.
        bool allowLoopbackHTTP = false;
        // A development build's own asset server on the loopback address is checked against these
        // certificates; every other address against the system's.
        std::optional<std::filesystem::path> loopbackCertificateAuthorityFile;
        std::chrono::milliseconds timeout{60000};
        std::chrono::milliseconds connectTimeout{10000};
    };

    // assetServer: the asset server's base address ("https://host[:port][/prefix]"), empty for none;
    // cacheFile: the file that keeps the last accepted manifest ("sources/v1.json" under the
    // owner's root folder).
    LocalModelSources(const std::string& assetServer, std::filesystem::path cacheFile);
    LocalModelSources(const std::string& assetServer, std::filesystem::path cacheFile, Configuration configuration);

    // The asset server's base address followed by manifestPath; none without an asset server.
    const std::optional<std::string>& manifestURL() const { return manifestURL_; }
    const std::filesystem::path& cacheURL() const { return cacheURL_; }

    // Fetches and parses the manifest at url. On success the received bytes replace the cache file
    // atomically. Never throws: a failure is logged and gives none.
    std::optional<ModelSourceManifest> fetchManifest(const std::string& url) const;

    // The manifest of the document, or none when it is not JSON, not an object, its "version" is
    // not the number 1 or its "files" is not an object. Unusable members are skipped.
    static std::optional<ModelSourceManifest> parseManifest(std::string_view bytes);

    // The manifest for one download run: fetched when there is an asset server, else (or when
    // the fetch gives nothing) the cached copy; none without an asset server.
    std::optional<ModelSourceManifest> manifestForRun() const;

    // The addresses to try for file, in order: its mirrors, then hubURL when the model has one;
    // duplicates removed, the first kept. May be empty.
    static std::vector<std::string> candidateURLs(const ModelFile& file, const std::optional<std::string>& hubURL,
                                                  const std::optional<ModelSourceManifest>& manifest);

private:
    std::optional<ModelSourceManifest> readCache() const;

    std::optional<std::string> manifestURL_;
    std::filesystem::path cacheURL_;
    Configuration configuration_;
};

}  // namespace vardel
