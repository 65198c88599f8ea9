/*
 * Turns the manifest of mirror addresses into download candidates. manifestForRun drives a run:
 * fetchManifest asks the asset server, parseManifest filters what came back, and the accepted
 * bytes go to the cache file, which readCache puts through the same parser when a later fetch
 * gives nothing. candidateURLs then merges one file's mirrors with its hub address. The object
 * keeps only addresses and settings, so the cache file is the one state that changes between runs.
 */
#include "Vardel/modelstore/local_model_sources.h"

#include "Vardel/json/json_nesting.h"
#include "Vardel/modelstore/url_checks.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/http/bounded_response_reader.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

namespace vardel {

LocalModelSources::LocalModelSources(const std::string& assetServer, std::filesystem::path cacheFile)
    : LocalModelSources(assetServer, std::move(cacheFile), Configuration{})
{
}

LocalModelSources::LocalModelSources(const std::string& assetServer, std::filesystem::path cacheFile,
                                     Configuration configuration)
    : cacheURL_(std::move(cacheFile)), configuration_(configuration)
{
    std::string base = assetServer;
    while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.pop_back();
    while (!base.empty() && base.front() == ' ') base.erase(base.begin());
    if (!base.empty()) manifestURL_ = base + std::string(manifestPath);
}

namespace {

// Writes bytes to file through a temporary file in the same folder and a rename, so a reader sees
// the old or the new document, never a torn one. Failures are dropped: the cache is a convenience.
void replaceAtomically(const std::filesystem::path& file, const std::string& bytes)
{
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return;
    std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return;
    std::size_t written = 0;
    bool ok = true;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file for its owner only, hence the chmod. The flush comes before the
    // rename so that the final name does not stand for bytes still unwritten.
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

std::optional<ModelSourceManifest> LocalModelSources::fetchManifest(const std::string& url) const
{
    const auto& log = AppLogger::generation();
    if (!isAllowedURL(url, configuration_.allowLoopbackHTTP)) {
        log.info("Model source manifest unavailable ({}); using cached or bundled sources",
                 "only https addresses are fetched");
        return std::nullopt;
    }
    BoundedRequest request;
    request.url = url;
    request.timeout = configuration_.timeout;
    request.connectTimeout = configuration_.connectTimeout;
    request.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
    if (const auto parsed = parseURL(url); configuration_.loopbackCertificateAuthorityFile && parsed && isLoopbackHost(parsed->host))
        request.certificateAuthorityFile = configuration_.loopbackCertificateAuthorityFile->string();
    BoundedReply reply;
    try {
        reply = BoundedResponse::data(request, manifestByteLimit);
    } catch (const std::exception& e) {
        log.info("Model source manifest unavailable ({}); using cached or bundled sources", e.what());
        return std::nullopt;
    }
    auto manifest = reply.status == 200 ? parseManifest(reply.body) : std::nullopt;
    if (!manifest) {
        const auto nesting = jsonNestingProblem(reply.body);
        log.error("Model source manifest unusable{}; using cached or bundled sources",
                  nesting ? " (it " + *nesting + ")" : std::string());
        return std::nullopt;
    }
    // The raw body is cached, not the filtered result, so readCache applies the limits of
    // parseManifest afresh. A refused document has returned above and leaves the last good copy in
    // place.
    replaceAtomically(cacheURL_, reply.body);
    return manifest;
}

std::optional<ModelSourceManifest> LocalModelSources::parseManifest(std::string_view bytes)
{
    const auto document = parseOutsideJSON(bytes);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number()) return std::nullopt;
    const bool isOne = version->is_number_float() ? version->get<double>() == 1.0
                       : version->is_number_unsigned() ? version->get<std::uint64_t>() == 1u
                                                       : version->get<std::int64_t>() == 1;
    if (!isOne) return std::nullopt;
    const auto files = document.find("files");
    if (files == document.end() || !files->is_object()) return std::nullopt;

    ModelSourceManifest result;
    for (const auto& [name, value] : files->items()) {
        // The limit counts accepted digests, so skipped members do not use it up. Names that
        // differ only in letter case fall on one key, and the later one with a usable address
        // wins.
        if (result.size() >= maximumDigests) break;
        const std::string digest = asciiLower(name);
        if (!isSha256Text(digest)) continue;
        // One element that is not a string drops the whole entry. An empty array passes this test
        // and falls out below for want of an address.
        if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); }))
            continue;
        std::vector<std::string> urls;
        // The limit is on array positions, not on accepted addresses: of ten entries the last two
        // are not looked at, and if two of the first eight are plain http, six remain.
        for (std::size_t i = 0; i < value.size() && i < maximumMirrors; ++i) {
            const auto text = value[i].get<std::string>();
            const auto parsed = parseURL(text);
            if (parsed && parsed->scheme == "https") urls.push_back(text);
        }
        if (!urls.empty()) result[digest] = std::move(urls);
    }
    return result;
}

std::optional<ModelSourceManifest> LocalModelSources::readCache() const
{
    std::ifstream in(cacheURL_, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    // The last read usually comes up short and sets the fail state, so gcount decides whether its
    // bytes still count.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::int64_t>(bytes.size()) > manifestByteLimit) return std::nullopt;
    }
    return parseManifest(bytes);
}

std::optional<ModelSourceManifest> LocalModelSources::manifestForRun() const
{
    // Without an asset server the cache is not consulted either, so a copy left from an earlier
    // setting has no effect.
    if (!manifestURL_) return std::nullopt;
    if (auto fetched = fetchManifest(*manifestURL_)) return fetched;
    return readCache();
}

std::vector<std::string> LocalModelSources::candidateURLs(const ModelFile& file,
                                                          const std::optional<std::string>& hubURL,
                                                          const std::optional<ModelSourceManifest>& manifest)
{
    std::vector<std::string> ordered;
    if (manifest) {
        const auto entry = manifest->find(asciiLower(file.sha256));
        if (entry != manifest->end()) ordered = entry->second;
    }
    if (hubURL) ordered.push_back(*hubURL);
    std::vector<std::string> result;
    // The set holds copies, so an address can be moved into the result once it is known to be new.
    // Mirrors [a, b] with hub address a give [a, b].
    std::set<std::string> seen;
    for (auto& url : ordered)
        if (seen.insert(url).second) result.push_back(std::move(url));
    return result;
}

}  // namespace vardel
