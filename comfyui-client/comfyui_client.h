#pragma once

#include "comfyui-client/comfyui_connection_grant.h"
#include "comfyui-client/comfyui_endpoint.h"
#include "comfyui-client/comfyui_wire_records.h"
#include "comfyui-client/http_client.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace comfyui {

// The HTTP client of one ComfyUI server, one per connection. Immutable and safe to use from several
// threads at once; every operation blocks its calling thread until it ends. Every request runs
// under the connection grant, never follows a redirect (a 3xx becomes ComfyUIError::redirected) and
// reads its reply under a byte cap (a longer reply is ComfyUIError::responseTooLarge). The client
// never retries. Each operation also stops, with CancellationError, when `stop` is requested.
// The choices of one input as a server lists them, the first ones kept.
struct ObjectInfoChoices {
    std::vector<std::string> names;  // the first choices, at most the limit asked for
    std::size_t listed = 0;          // how many choices the server listed
    // When choices were left out: std::hash of every listed choice, sorted, so that a caller can
    // still tell whether a name is among them (isListed). Empty when every choice was kept.
    std::vector<std::size_t> listedHashes;

    bool isCut() const { return listed > names.size(); }
    bool isListed(std::string_view name) const;
};

class ComfyUIClient {
public:
    static constexpr std::int64_t maxUploadBytes = 67'108'864;
    static constexpr std::int64_t maxImageBytes = 209'715'200;
    static constexpr std::int64_t smallReplyBytes = 1'048'576;
    static constexpr std::int64_t largeReplyBytes = 33'554'432;
    static constexpr std::string_view boundaryPrefix = "ComfyUIBoundary-";
    static constexpr std::string_view interruptedMessage = kInterruptedMessage;

    struct Timeouts {
        std::chrono::milliseconds request{60'000};
        std::chrono::milliseconds systemStats{5'000};
    };

    ComfyUIClient(const ComfyUIEndpoint& endpoint, std::shared_ptr<ComfyUIConnectionGrant> grant);
    ComfyUIClient(const ComfyUIEndpoint& endpoint, std::shared_ptr<ComfyUIConnectionGrant> grant, Timeouts timeouts);

    const std::string& baseURL() const { return baseURL_; }
    const std::shared_ptr<ComfyUIConnectionGrant>& grant() const { return grant_; }

    ComfyUISystemStats systemStats(std::stop_token stop = {}) const;
    ComfyUIPromptResponse queuePrompt(const ComfyUIGraph& prompt, const std::string& clientID,
                                      std::stop_token stop = {}) const;
    // The server-side image reference: the stored name, preceded by its subfolder and "/" when it has one.
    std::string uploadImage(std::string_view image, const std::string& filename, std::stop_token stop = {}) const;
    ComfyUIHistoryEntry history(const std::string& promptID, std::stop_token stop = {}) const;
    // Identifiers of the prompts running or pending.
    std::set<std::string> queue(std::stop_token stop = {}) const;
    // Streams the image into `destination` (created or replaced); returns the bytes written. No
    // partial file is left after a failure.
    std::int64_t downloadImage(const std::string& filename, const std::string& subfolder, const std::string& type,
                               const std::filesystem::path& destination, std::int64_t maxBytes,
                               std::stop_token stop = {}) const;
    void interrupt(const std::string& promptID, std::stop_token stop = {}) const;
    void deleteQueuedPrompt(const std::string& promptID, std::stop_token stop = {}) const;
    // The choices of one required input of a node class; empty when it has no fixed choices.
    std::vector<std::string> objectInfo(const std::string& nodeClass, const std::string& input,
                                        std::stop_token stop = {}) const;
    // The same choices, at most `limit` of them kept (see ObjectInfoChoices); the choices past the
    // limit are counted and hashed as the reply is read, never held. One such request runs at a
    // time in this process, so that the replies of several large lists never sit in memory together.
    ObjectInfoChoices objectInfoChoices(const std::string& nodeClass, const std::string& input, std::size_t limit,
                                        std::stop_token stop = {}) const;

    // The multipart form of an upload, byte for byte.
    static std::string multipartBody(std::string_view image, std::string_view filename, std::string_view boundary);
    // "ComfyUIBoundary-" and a new random UUID in upper case.
    static std::string newBoundary();

    // The decoding of each reply body, as the calls above apply it. Each throws DecodingError (a body
    // that is not JSON, nests too deeply or has the wrong shape) or ComfyUIError.
    static ComfyUISystemStats decodeSystemStats(std::string_view body);
    static ComfyUIPromptResponse decodePromptResponse(std::string_view body);
    static std::string decodeUploadReply(std::string_view body);
    static ComfyUIHistoryEntry decodeHistory(std::string_view body, const std::string& promptID);
    static std::set<std::string> decodeQueue(std::string_view body);
    static std::vector<std::string> decodeObjectInfo(std::string_view body, const std::string& nodeClass,
                                                     const std::string& input);
    static ObjectInfoChoices decodeObjectInfoChoices(std::string_view body, const std::string& nodeClass,
                                                     const std::string& input, std::size_t limit);

private:
    std::pair<std::string, HttpResponseHead> data(HttpRequest request, std::int64_t maxBytes, bool acceptsErrorStatus,
                                                  std::stop_token stop) const;
    std::string url(std::string_view path) const;
    HttpRequest request(std::string method, std::string_view path) const;
    HttpRequest jsonPost(std::string_view path, std::string body) const;

    std::string baseURL_;
    std::shared_ptr<ComfyUIConnectionGrant> grant_;
    Timeouts timeouts_;
};

// A new random (version 4) UUID in its 36-character upper-case form.
std::string randomUUIDString();

}  // namespace comfyui
