/*
 * Builds the HTTP requests for a ComfyUI server, runs them under the connection grant and decodes
 * the replies into records, sets or strings. Most operations go through data, which gathers the
 * capped body in memory and hands it to a static decode function that needs no connection.
 * downloadImage has its own path, which streams the body into a file and removes that file on
 * failure. Node descriptions are read event by event, so that a long list of choices is counted
 * and hashed without being stored whole, and a process-wide lock lets one such request run at a
 * time.
 */
#include "comfyui-client/comfyui_client.h"

#include "comfyui-client/bounded_response.h"
#include "comfyui-client/comfyui_prompt_rejection.h"
#include "comfyui-client/platform_errors.h"
#include "Vardel/json/json_nesting.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <random>

namespace comfyui {
namespace {

using Json = nlohmann::json;

// The decoders of the records recurse over the values: a reply nested without bound would
// overflow the stack of the thread that reads it.
void checkNesting(std::string_view body) {
    if (auto problem = vardel::jsonNestingProblem(body)) {
        throw DecodingError("The reply " + *problem + ".");
    }
}

Json parseJSON(std::string_view body) {
    checkNesting(body);
    // The last argument turns off nlohmann's exceptions, so a syntax error comes back as a
    // discarded value and leaves here as DecodingError.
    Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded()) {
        throw DecodingError("The reply is not valid JSON.");
    }
    return json;
}

// Status 300 to 399 fails with `redirected`; with `strict`, every other status outside 200 to 299
// fails with `httpError`.
void checkStatus(const HttpResponseHead& head, bool strict) {
    // The redirect test does not depend on strict: a 302 fails in both modes, while a 400 passes
    // when strict is off so that the caller can read its body.
    if (head.statusCode >= 300 && head.statusCode <= 399) {
        throw ComfyUIError::redirected(head.header("Location"));
    }
    if (strict && (head.statusCode < 200 || head.statusCode > 299)) {
        throw ComfyUIError::httpError(head.statusCode);
    }
}

// Refuses a reply by its announced length before its body is read. A reply that announces no
// length passes here and is held to the cap by BoundedResponse as its bytes arrive.
void checkAnnouncedLength(const HttpResponseHead& head, std::int64_t maxBytes) {
    if (head.contentLength && *head.contentLength > maxBytes) {
        throw BoundedResponse::TooLarge();
    }
}

// Owns one descriptor. close sets fd_ to -1, so the destructor does nothing after an explicit
// close; a second ::close could otherwise hit a descriptor that another thread had just been given
// under the same number. Copying is deleted for the same reason.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

}  // namespace

std::string randomUUIDString() {
    // Each thread seeds a generator of its own, so concurrent callers share no state and need no
    // lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    unsigned char bytes[16];
    for (std::size_t i = 0; i < 16; i += 8) {
        const std::uint64_t word = generator();
        for (std::size_t j = 0; j < 8; ++j) {
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    // Sets the version to 4 and the top two variant bits to 10: a byte 6 of 0xAB becomes 0x4B, and
    // a byte 8 of 0xFF becomes 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

ComfyUIClient::ComfyUIClient(const ComfyUIEndpoint& endpoint, std::shared_ptr<ComfyUIConnectionGrant> grant)
    : ComfyUIClient(endpoint, std::move(grant), Timeouts()) {}

// Keeps its own copy of the base URL, so the endpoint need not outlive the client, and shares
// ownership of the grant.
ComfyUIClient::ComfyUIClient(const ComfyUIEndpoint& endpoint, std::shared_ptr<ComfyUIConnectionGrant> grant,
                             Timeouts timeouts)
    : baseURL_(endpoint.baseURL()), grant_(std::move(grant)), timeouts_(timeouts) {}

// Adds the slash itself, so path comes without a leading one. Nothing is encoded here: callers
// encode the variable parts of a path before they pass it.
std::string ComfyUIClient::url(std::string_view path) const {
    return baseURL_ + "/" + std::string(path);
}

HttpRequest ComfyUIClient::request(std::string method, std::string_view path) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = url(path);
    r.timeout = timeouts_.request;
    return r;
}

HttpRequest ComfyUIClient::jsonPost(std::string_view path, std::string body) const {
    HttpRequest r = request("POST", path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// Returns the whole body together with its head. With acceptsErrorStatus a 4xx or 5xx reply is
// returned like a good one and the caller must look at the status; a 3xx still throws. TooLarge is
// translated outside the grant's run, which covers both the announced length and the counted
// bytes.
std::pair<std::string, HttpResponseHead> ComfyUIClient::data(HttpRequest req, std::int64_t maxBytes,
                                                             bool acceptsErrorStatus, std::stop_token stop) const {
    try {
        return grant_->run(
            [&](std::stop_token token) {
                // The body and its reader are made inside the function given to the grant, so a
                // run of it starts with an empty body and a count of zero.
                std::string body;
                BoundedResponse reader(maxBytes, BoundedResponse::collectInto(body),
                                       [token] { return token.stop_requested(); });
                HttpResponseHead head = HttpClient::perform(
                    req,
                    [&](const HttpResponseHead& h) {
                        checkStatus(h, !acceptsErrorStatus);
                        checkAnnouncedLength(h, maxBytes);
                    },
                    [&](std::string_view bytes) { reader.consume(bytes); }, token);
                // The reader holds back what does not fill a chunk, so a short body reaches the
                // string only here. This has to come before the body is moved out.
                reader.finish();
                return std::make_pair(std::move(body), std::move(head));
            },
            stop);
    } catch (const BoundedResponse::TooLarge&) {
        throw ComfyUIError::responseTooLarge();
    }
}

ComfyUISystemStats ComfyUIClient::systemStats(std::stop_token stop) const {
    HttpRequest req = request("GET", "system_stats");
    // Replaces the general timeout that request has just set; by default 5 seconds instead of 60.
    req.timeout = timeouts_.systemStats;
    auto [body, head] = data(std::move(req), smallReplyBytes, false, stop);
    return decodeSystemStats(body);
}

ComfyUISystemStats ComfyUIClient::decodeSystemStats(std::string_view body) {
    return ComfyUISystemStats::fromJSON(parseJSON(body));
}

ComfyUIPromptResponse ComfyUIClient::decodePromptResponse(std::string_view body) {
    ComfyUIPromptResponse response = ComfyUIPromptResponse::fromJSON(parseJSON(body));
    // The id goes into later request paths; anything but an identifier is refused here.
    if (!isValidPromptID(response.promptID)) {
        throw ComfyUIError::invalidResponse();
    }
    return response;
}

// Lets error statuses through data, because the body of a refused prompt can say why it was
// refused. A body that parses as a rejection becomes promptRejected with its status, and another
// non-2xx reply becomes a plain httpError.
ComfyUIPromptResponse ComfyUIClient::queuePrompt(const ComfyUIGraph& prompt, const std::string& clientID,
                                                 std::stop_token stop) const {
    const ComfyUIPromptRequest body{prompt, clientID, {{"preview_method", "auto"}}};
    auto [reply, head] = data(jsonPost("prompt", body.toJSON().dump()), smallReplyBytes, true, stop);
    if (head.statusCode >= 200 && head.statusCode <= 299) {
        return decodePromptResponse(reply);
    }
    if (auto rejection = ComfyUIPromptRejection::parse(reply)) {
        throw ComfyUIError::promptRejected(head.statusCode, std::move(*rejection));
    }
    throw ComfyUIError::httpError(head.statusCode);
}

std::string ComfyUIClient::newBoundary() {
    return std::string(boundaryPrefix) + randomUUIDString();
}

std::string ComfyUIClient::multipartBody(std::string_view image, std::string_view filename, std::string_view boundary) {
    std::string body;
    // The extra 512 bytes leave room for the boundary and header lines around the image; a longer
    // filename only costs a reallocation.
    body.reserve(image.size() + 512);
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"image\"; filename=\"").append(filename).append("\"\r\n");
    body.append("Content-Type: image/png\r\n\r\n");
    body.append(image);
    // The line break before the dashes belongs to the delimiter and not to the image, so the image
    // bytes stay exact. The last delimiter differs by its two closing dashes.
    body.append("\r\n--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"type\"\r\n\r\ninput\r\n");
    body.append("--").append(boundary).append("--\r\n");
    return body;
}

std::string ComfyUIClient::uploadImage(std::string_view image, const std::string& filename, std::stop_token stop) const {
    // Checked before the form is built, so an image over the limit is not copied.
    if (static_cast<std::int64_t>(image.size()) > maxUploadBytes) {
        throw ComfyUIError::uploadTooLarge();
    }
    // Made once and used twice: the header and the body must name the same boundary, or the form
    // cannot be split into its parts.
    const std::string boundary = newBoundary();
    HttpRequest req = request("POST", "upload/image");
    req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = multipartBody(image, filename, boundary);
    auto [reply, head] = data(std::move(req), smallReplyBytes, false, stop);
    return decodeUploadReply(reply);
}

std::string ComfyUIClient::decodeUploadReply(std::string_view body) {
    const ComfyUIUploadResponse uploaded = ComfyUIUploadResponse::fromJSON(parseJSON(body));
    if (uploaded.name.empty()) {
        throw ComfyUIError::invalidResponse();
    }
    // A subfolder "a" and a name "b.png" give "a/b.png"; without a subfolder the result is
    // "b.png".
    return uploaded.subfolder.empty() ? uploaded.name : uploaded.subfolder + "/" + uploaded.name;
}

ComfyUIHistoryEntry ComfyUIClient::history(const std::string& promptID, std::stop_token stop) const {
    // No server can hold a prompt under an id that is not an identifier; such an id never reaches a path.
    if (!isValidPromptID(promptID)) {
        throw ComfyUIError::promptNotFound(promptID);
    }
    auto [reply, head] = data(request("GET", "history/" + percentEncodedPathSegment(promptID)), largeReplyBytes, false,
                              stop);
    return decodeHistory(reply, promptID);
}

ComfyUIHistoryEntry ComfyUIClient::decodeHistory(std::string_view body, const std::string& promptID) {
    const Json json = parseJSON(body);
    if (!json.is_object()) {
        throw DecodingError("Expected an object of history entries");
    }
    std::map<std::string, ComfyUIHistoryEntry> entries;
    for (const auto& [id, entry] : json.items()) {
        // Each entry is decoded, not just the one asked for, so an error thrown for another
        // prompt's entry ends the call too. An empty object passes the loop and ends in
        // promptNotFound.
        entries.emplace(id, ComfyUIHistoryEntry::fromJSON(entry));
    }
    auto found = entries.find(promptID);
    if (found == entries.end()) {
        throw ComfyUIError::promptNotFound(promptID);
    }
    return std::move(found->second);
}

std::set<std::string> ComfyUIClient::queue(std::stop_token stop) const {
    auto [reply, head] = data(request("GET", "queue"), largeReplyBytes, false, stop);
    return decodeQueue(reply);
}

std::set<std::string> ComfyUIClient::decodeQueue(std::string_view body) {
    const Json json = parseJSON(body);
    if (!json.is_object()) {
        throw ComfyUIError::invalidResponse();
    }
    std::set<std::string> ids;
    for (const char* key : {"queue_running", "queue_pending"}) {
        auto list = json.find(key);
        // A list that is absent, is not an array or has a member that is not an array is passed
        // over whole; the other list is still read.
        if (list == json.end() || !list->is_array() ||
            !std::all_of(list->begin(), list->end(), [](const Json& item) { return item.is_array(); })) {
            continue;
        }
        for (const Json& item : *list) {
            // The id is the second member: [3, "abc"] adds "abc", while [3] and [3, 4] add
            // nothing. An id found in both lists appears once in the set.
            if (item.size() >= 2 && item[1].is_string()) {
                ids.insert(item[1].get<std::string>());
            }
        }
    }
    return ids;
}

std::int64_t ComfyUIClient::downloadImage(const std::string& filename, const std::string& subfolder,
                                          const std::string& type, const std::filesystem::path& destination,
                                          std::int64_t maxBytes, std::stop_token stop) const {
    HttpRequest req = request("GET", "view");
    req.url += "?filename=" + percentEncoded(filename) + "&subfolder=" + percentEncoded(subfolder) +
               "&type=" + percentEncoded(type);
    // The caller can lower the limit but not raise it above maxImageBytes.
    const std::int64_t cap = std::min(maxBytes, maxImageBytes);
    try {
        return grant_->run(
            [&](std::stop_token token) -> std::int64_t {
                // Both stay null until the head has passed its checks, so a refused status or
                // announced length neither creates nor empties the destination.
                std::unique_ptr<FileDescriptor> file;
                std::unique_ptr<BoundedResponse> reader;
                try {
                    HttpClient::perform(
                        req,
                        [&](const HttpResponseHead& head) {
                            checkStatus(head, true);
                            checkAnnouncedLength(head, cap);
                            // O_TRUNC empties a file that is already there, and O_NOFOLLOW makes
                            // the open fail when the last part of the path is a symbolic link.
                            const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                                                  0644);
                            if (fd < 0) {
                                const int error = errno;
                                throw FileError(error, std::string("The file could not be created: ") + std::strerror(error));
                            }
                            file = std::make_unique<FileDescriptor>(fd);
                            reader = std::make_unique<BoundedResponse>(cap, BoundedResponse::writeTo(fd),
                                                                       [token] { return token.stop_requested(); });
                        },
                        [&](std::string_view bytes) { reader->consume(bytes); }, token);
                    // Still null when perform returned without having called the head function;
                    // there is then no file and no count to return.
                    if (!reader) {
                        throw ComfyUIError::invalidResponse();
                    }
                    const std::int64_t count = reader->finish();
                    file->close();
                    return count;
                } catch (...) {
                    // A file is set only after the open succeeded, so an earlier failure leaves
                    // whatever stood at the destination alone. The error_code form of remove does
                    // not throw, which keeps the first error as the one the caller sees.
                    if (file) {
                        file->close();
                        std::error_code ignored;
                        std::filesystem::remove(destination, ignored);
                    }
                    throw;
                }
            },
            stop);
    } catch (const BoundedResponse::TooLarge&) {
        throw ComfyUIError::responseTooLarge();
    }
}

void ComfyUIClient::interrupt(const std::string& promptID, std::stop_token stop) const {
    // The reply is read under its cap and then dropped; failures reach the caller as exceptions,
    // and a normal return means a 2xx status.
    data(jsonPost("interrupt", Json{{"prompt_id", promptID}}.dump()), smallReplyBytes, false, stop);
}

void ComfyUIClient::deleteQueuedPrompt(const std::string& promptID, std::stop_token stop) const {
    data(jsonPost("queue", Json{{"delete", Json::array({promptID})}}.dump()), smallReplyBytes, false, stop);
}

namespace {

// A large node description's reply is held whole while it is read and decoded.
std::mutex& objectInfoDecoding() {
    // One mutex for the whole process, shared by all clients. A local static is built on first
    // use, and the language makes that safe between threads.
    static std::mutex decoding;
    return decoding;
}

}  // namespace

namespace {

// Reads a reply of node descriptions into a document of what their check and the choices' lookup
// look at: each description's "input" with its "required" inputs, every input's declaration as
// an array (empty but for the asked input's first two members), and no choice at all. The choices
// of the asked input are counted and hashed as they pass, and only the first `limit` are kept: a
// list of a million names never becomes a million values. Used with nlohmann's SAX parser, whose
// reading does not recurse; the nesting is bounded before it runs.
class ChoicesReader {
public:
    ChoicesReader(const std::string& nodeClass, const std::string& input, std::size_t limit, Json& root)
        : nodeClass_(nodeClass), input_(input), limit_(limit), root_(root) {}

    bool null() { return scalar(Json::value_t::null, [] { return Json(nullptr); }); }
    bool boolean(bool value) { return scalar(Json::value_t::boolean, [&] { return Json(value); }); }
    bool number_integer(Json::number_integer_t value) {
        return scalar(Json::value_t::number_integer, [&] { return Json(value); });
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return scalar(Json::value_t::number_unsigned, [&] { return Json(value); });
    }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return scalar(Json::value_t::number_float, [&] { return Json(value); });
    }
    // Part of the interface that the SAX parser expects; JSON text has no binary values.
    bool binary(Json::binary_t&) { return scalar(Json::value_t::binary, [] { return Json(); }); }
    bool string(Json::string_t& text) {
        // Strings in the choices list bypass store. With a limit of 2 and the list ["a", "b",
        // "c"], listed is 3, names holds "a" and "b", and there are three hashes. Members that are
        // not strings fall to place, which drops them, so they are not counted as listed.
        if (!frames_.empty() && frames_.back().role == Role::choices) {
            ++choices_.listed;
            if (choices_.names.size() < limit_) choices_.names.push_back(text);
            hashes_.push_back(std::hash<std::string_view>{}(text));
            return true;
        }
        // The first member of the asked declaration names its type. The note on the frame is what
        // later lets an "options" array count as choices. The index is still 0 here because scalar
        // advances it only afterwards.
        if (!frames_.empty() && frames_.back().role == Role::askedSpec && frames_.back().index == 0 && text == "COMBO") {
            frames_.back().combo = true;
        }
        return scalar(Json::value_t::string, [&] { return Json(text); });
    }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool key(Json::string_t& key) {
        // Remembered for the value that follows: place chooses a role by it and store files the
        // value under it. A key comes only inside an object, so a frame is open.
        frames_.back().key = key;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // Stops the parser and makes sax_parse return false, which decodeObjectInfoChoices turns
        // into DecodingError.
        return false;
    }

    // The choices of the asked input's list read last.
    ObjectInfoChoices takeChoices() {
        // Hashes are handed over only when names were left out; otherwise the names themselves can
        // answer isListed. They must be sorted for its binary search, and repeated choices shrink
        // to one hash. The members are moved out, so this is to be called once, after the parse.
        if (choices_.isCut()) {
            std::sort(hashes_.begin(), hashes_.end());
            hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
            hashes_.shrink_to_fit();
            choices_.listedHashes = std::move(hashes_);
        }
        return std::move(choices_);
    }

private:
    // What a value is to the decoding: left out, kept (a container without its members), or one of
    // the containers on the way to an input's choices.
    enum class Role { drop, keep, root, description, input, required, askedSpec, settings, choices };
    // One open container; the stack of them is the path from the document's root to the value
    // being read.
    struct Frame {
        Role role;
        Json* value;           // null when left out
        std::string key;       // an object's member being read
        std::size_t index;     // an array's members begun so far
        bool asked;            // on the way to the asked input
        bool combo;            // the asked input's declared type is "COMBO"; settings: their options are the choices
    };

    // The defaults mean left out, so an empty return from place drops the value.
    struct Place {
        Role role = Role::drop;
        bool asked = false;
        bool combo = false;
    };

    // The role of the value that begins now, in its parent.
    Place place(Json::value_t type) const {
        const bool isObject = type == Json::value_t::object;
        const bool isArray = type == Json::value_t::array;
        // With node class "N" and input "m", the text {"N":{"input":{"required":{"m":[["a"]]}}}}
        // opens root, description, input, required, askedSpec and choices in turn. A value of the
        // wrong type on that way is kept, without members if it is a container, so that the checks
        // after the parse can see its type.
        if (frames_.empty()) return {isObject ? Role::root : Role::keep};
        const Frame& parent = frames_.back();
        switch (parent.role) {
        case Role::root: return {isObject ? Role::description : Role::keep, parent.key == nodeClass_};
        case Role::description:
            if (parent.key != "input") return {};
            return {isObject ? Role::input : Role::keep, parent.asked};
        case Role::input:
            if (parent.key != "required") return {};
            return {isObject ? Role::required : Role::keep, parent.asked};
        case Role::required:
            // Other inputs are kept as well, but their arrays stay empty because the members of a
            // kept container are dropped.
            return {isArray && parent.asked && parent.key == input_ ? Role::askedSpec : Role::keep, parent.asked};
        case Role::askedSpec:
            // The index counts members begun before this one. Index 0 is a plain list of choices
            // or a type name, index 1 the settings, and later members are dropped. In ["COMBO",
            // {"options": ["a"]}] the first sets combo, and the settings take it over from their
            // parent.
            if (parent.index == 0) return {isArray ? Role::choices : Role::keep, true};
            if (parent.index == 1) return {isObject ? Role::settings : Role::keep, true, parent.combo};
            return {};
        case Role::settings:
            if (parent.key != "options") return {};
            return {isArray && parent.combo ? Role::choices : Role::keep, true};
        default: return {};
        }
    }

    // Puts a value into the innermost open container and returns its address for the new frame.
    // The address stays valid while that frame is open, since the parent gets no further member
    // until the child is closed. The parent's own value is not null here: members of a dropped
    // container are dropped too.
    Json* store(Json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& parent = frames_.back();
        if (parent.value->is_array()) {
            parent.value->push_back(std::move(value));
            return &parent.value->back();
        }
        // A repeated key finds the slot already there, so the later value replaces the earlier
        // one.
        Json& slot = (*parent.value)[parent.key];
        slot = std::move(value);
        return &slot;
    }

    // Must run after place, which needs the position of the value that is beginning and not of the
    // next one.
    void counted() {
        if (!frames_.empty()) ++frames_.back().index;
    }

    template <typename Make>
    bool scalar(Json::value_t type, Make make) {
        // The value is built only when it is to be stored, so dropped scalars cost no Json.
        if (place(type).role != Role::drop) store(make());
        counted();
        return true;
    }

    bool open(Json::value_t type) {
        const Place where = place(type);
        // The container is stored empty. For the choices this is all the document gets: an empty
        // array that shows a list was there.
        Json* value = where.role == Role::drop ? nullptr : store(Json(type));
        if (where.role == Role::choices) {
            // A later list of the same input replaces an earlier one, as a repeated member does.
            choices_ = {};
            hashes_.clear();
        }
        // Counts in the parent, so it has to come before the new frame is pushed.
        counted();
        frames_.push_back({where.role, value, {}, 0, where.asked, where.combo});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    // The names and the root are held by reference and must outlive the reader.
    const std::string& nodeClass_;
    const std::string& input_;
    std::size_t limit_;
    Json& root_;
    std::vector<Frame> frames_;
    ObjectInfoChoices choices_;
    std::vector<std::size_t> hashes_;
};

}  // namespace

bool ObjectInfoChoices::isListed(std::string_view name) const {
    // After a cut only hashes are compared: a listed name is always found, and a name that shares
    // its hash with a listed one counts as listed too. The hash must stay the same function that
    // ChoicesReader uses.
    if (!isCut()) return std::find(names.begin(), names.end(), name) != names.end();
    return std::binary_search(listedHashes.begin(), listedHashes.end(), std::hash<std::string_view>{}(name));
}

std::vector<std::string> ComfyUIClient::objectInfo(const std::string& nodeClass, const std::string& input,
                                                   std::stop_token stop) const {
    // With the largest possible limit no name is left out, so names is the whole list.
    return objectInfoChoices(nodeClass, input, std::numeric_limits<std::size_t>::max(), stop).names;
}

ObjectInfoChoices ComfyUIClient::objectInfoChoices(const std::string& nodeClass, const std::string& input,
                                                   std::size_t limit, std::stop_token stop) const {
    // Held until the function returns, so it covers the request as well as the decoding.
    const std::lock_guard<std::mutex> one(objectInfoDecoding());
    // Waiting for the mutex does not react to a stop, so the token is asked once the lock is held
    // and before a request is sent.
    if (stop.stop_requested()) throw CancellationError();
    auto [reply, head] = data(request("GET", "object_info/" + percentEncodedPathSegment(nodeClass)), largeReplyBytes,
                              false, stop);
    ObjectInfoChoices choices = decodeObjectInfoChoices(reply, nodeClass, input, limit);
    // Swapping with an empty string gives the reply's memory back, whereas clear may keep the
    // capacity.
    std::string().swap(reply);
    return choices;
}

std::vector<std::string> ComfyUIClient::decodeObjectInfo(std::string_view body, const std::string& nodeClass,
                                                         const std::string& input) {
    return decodeObjectInfoChoices(body, nodeClass, input, std::numeric_limits<std::size_t>::max()).names;
}

ObjectInfoChoices ComfyUIClient::decodeObjectInfoChoices(std::string_view body, const std::string& nodeClass,
                                                         const std::string& input, std::size_t limit) {
    checkNesting(body);
    Json json;
    ChoicesReader reader(nodeClass, input, limit, json);
    if (!Json::sax_parse(body.begin(), body.end(), &reader)) {
        throw DecodingError("The reply is not valid JSON.");
    }
    if (!json.is_object()) {
        throw DecodingError("Expected an object of node descriptions");
    }
    // Every description is checked as the node records check it; only the asked input's choices
    // are read, and those were taken out of the reply as it was read.
    const Json* inputs = nullptr;
    for (const auto& [name, info] : json.items()) {
        const Json& required = ComfyUINodeInfo::requiredInputs(info);
        if (name == nodeClass) inputs = &required;
    }
    // A node class the server does not describe gives an empty result, not an error.
    if (inputs == nullptr) {
        return {};
    }
    const auto spec = inputs->find(input);
    // An object declaration was stored without members and counts as empty here. A scalar is not
    // empty, but front returns the scalar itself, so it ends below as not listed.
    if (spec == inputs->end() || spec->empty()) {
        return {};
    }
    const Json& first = spec->front();
    bool listed = first.is_array();
    // The newer form names the type "COMBO" and lists the choices under "options" in its settings.
    if (first.is_string() && first.get_ref<const std::string&>() == "COMBO" && spec->size() >= 2) {
        const Json& settings = (*spec)[1];
        if (settings.is_object()) {
            if (const auto options = settings.find("options"); options != settings.end()) {
                // The type name alone is no list; only an array under "options" makes it one.
                listed = options->is_array();
            }
        }
    }
    if (!listed) {
        return {};
    }
    // The reader may hold choices that the final document no longer has, for example when a
    // repeated member replaced a list with ["INT"]. They are therefore taken only after the
    // document itself has shown a list.
    return reader.takeChoices();
}

}  // namespace comfyui
