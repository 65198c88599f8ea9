/*
 * Finds the commit of a hub repository and the size and hash its files must have, and caches the
 * answers as JSON. HubAccess::fromSetting gathers address, token and switches. resolveHubPins
 * turns the main branch into a commit, reads the listing page by page through askHub and passes
 * the pages to pinsFromListing, which checks them and picks the requested files. Refusals and
 * malformed listings are thrown as HubPinError, whose reason tells callers what kind of failure it
 * was. HubPinCache keeps results under an id, and its writers share one mutex.
 */
#include "Vardel/modelstore/hub_pins.h"

#include "Vardel/http/bounded_response_reader.h"
#include "Vardel/modelstore/download_failure.h"
#include "Vardel/modelstore/url_checks.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/safe_name.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

namespace vardel {

namespace {

using nlohmann::json;

// Upper-case digits do not pass, so callers that accept them lower the text first.
bool isLowerHex(std::string_view text, std::size_t length)
{
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts 1, true, yes and on in any mix of cases. An unset variable, an empty one and any other
// word count as false.
bool isTrue(const char* value)
{
    if (!value) return false;
    const std::string v = asciiLower(value);
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Also removes slashes at the end, because paths are appended to the address with a leading slash
// and would otherwise get two.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '/' || text.back() == '\t')) text.pop_back();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(text.begin());
    return text;
}

// A path of a listing that names a place inside the model folder and nothing else.
bool isPlainRelativePath(const std::string& path)
{
    // A backslash is refused as well, so that a listed name cannot be read as several path parts
    // by code that treats it as a separator.
    return isSafeRelativePath(path) && path.find('\\') == std::string::npos;
}

// A commit is named by its first 12 hex digits in every text a user reads, as the files' texts do.
std::string at(const std::string& repository, const std::string& revision)
{
    return repository + " at revision " + (isGitObjectID(revision) ? revision.substr(0, 12) : revision);
}

}  // namespace

bool isGitObjectID(std::string_view text) { return isLowerHex(text, 40); }

bool isHubRepositoryID(std::string_view text)
{
    // Exactly one slash is allowed: "owner/name" passes, "name" and "a/b/c" do not.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
    for (const std::string_view piece : {text.substr(0, slash), text.substr(slash + 1)}) {
        // The two pieces become parts of a URL path, where "." and ".." would point to another
        // place.
        if (piece.empty() || piece == "." || piece == ".." || piece.size() > 96) return false;
        for (const char c : piece)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// Builds the access from the user's setting and the environment. A setting that is not blank wins
// over HF_ENDPOINT; with neither, the endpoint keeps its default and orAt can fill in an empty
// one. Throws std::invalid_argument when the address is not https.
HubAccess HubAccess::fromSetting(const std::string& setting, const std::function<const char*(const char*)>& environment)
{
    const auto env = [&environment](const char* name) -> const char* {
        // A caller may pass its own lookup in place of the process environment, for example to
        // test this without changing real variables.
        return environment ? environment(name) : std::getenv(name);
    };
    HubAccess access;
    std::string endpoint = trimmed(setting);
    if (endpoint.empty()) {
        const char* variable = env("HF_ENDPOINT");
        endpoint = trimmed(variable ? variable : "");
    }
    if (!endpoint.empty()) {
        const auto parsed = parseURL(endpoint);
        // Request addresses are made by appending to this text, so a "?" or "#" in it would
        // swallow the appended path.
        if (!parsed || parsed->scheme != "https" || endpoint.find_first_of("?#") != std::string::npos)
            throw std::invalid_argument("The model hub's address " + endpoint + " is not an https address");
        access.endpoint = endpoint;
    }
    access.offline = isTrue(env("HF_HUB_OFFLINE"));
    if (const char* token = env("HF_TOKEN"); token && *token) access.token = trimmed(token);
    // A token of blanks alone counts as none; otherwise an empty Authorization header would be
    // sent.
    if (access.token && access.token->empty()) access.token.reset();
    if (const char* bundle = env("SSL_CERT_FILE"); bundle && *bundle) access.certificateBundle = bundle;
    return access;
}

// Works on a copy and leaves an endpoint that is already set alone. The fallback is not checked
// for https here; resolveHubPins does that before it asks.
HubAccess HubAccess::orAt(const std::string& fallback) const
{
    HubAccess access = *this;
    if (access.endpoint.empty()) access.endpoint = trimmed(fallback);
    return access;
}

// The part of the address that decides where the token may go and which next pages are followed.
// Empty when the endpoint cannot be parsed.
std::string HubAccess::origin() const
{
    const auto parsed = parseURL(endpoint);
    return parsed ? parsed->origin() : std::string();
}

std::string HubAccess::resolveURL(const std::string& repository, const std::string& revision,
                                  const std::string& path) const
{
    return endpoint + "/" + repository + "/resolve/" + revision + "/" + path;
}

// The pointer leads into files and is valid only until that vector changes or its HubPins goes
// away. Null means that the path is not pinned.
const HubFilePin* HubPins::file(const std::string& path) const
{
    for (const auto& f : files)
        if (f.path == path) return &f;
    return nullptr;
}

bool HubPins::isComplete() const
{
    // The test for an empty list is needed because all_of is true for no elements, which would
    // make pins without files look complete. A file known by its git blob id alone makes the
    // answer false.
    return !files.empty() && std::all_of(files.begin(), files.end(), [](const HubFilePin& f) { return isSha256Text(f.sha256); });
}

// Returns the address marked rel="next" in a Link header, or an empty text when there is none,
// which ends the page loop in resolveHubPins.
std::string nextLink(std::string_view header)
{
    // <address>; rel="next", <address>; rel="prev"
    std::size_t from = 0;
    while (from < header.size()) {
        const auto open = header.find('<', from);
        if (open == std::string_view::npos) return {};
        const auto close = header.find('>', open);
        if (close == std::string_view::npos) return {};
        // The comma is searched for after the closing ">", so commas inside the address do not
        // split the entry.
        auto end = header.find(',', close);
        const std::string params = asciiLower(std::string(header.substr(close + 1, end == std::string_view::npos ? std::string_view::npos : end - close - 1)));
        std::string compact;
        for (const char c : params)
            if (c != ' ' && c != '\t') compact.push_back(c);
        // Blanks were removed and letters lowered before, so Rel = "Next" matches too, with or
        // without quotes.
        if (compact.find("rel=\"next\"") != std::string::npos || compact.find("rel=next") != std::string::npos)
            return std::string(header.substr(open + 1, close - open - 1));
        if (end == std::string_view::npos) return {};
        from = end + 1;
    }
    return {};
}

// Works on the page texts alone, without any request. The whole listing is checked first,
// including entries nobody asked for, and only then are the requested files looked up. The result
// keeps the order of the requests.
HubPins pinsFromListing(const std::string& repository, const std::string& revision,
                        const std::vector<std::string>& pages, const std::vector<HubFileRequest>& files)
{
    const std::string where = at(repository, revision);
    std::map<std::string, HubFilePin> listed;
    std::size_t entries = 0;
    for (const auto& page : pages) {
        // The last argument turns exceptions off; broken JSON comes back as a discarded value,
        // which the next test turns into a HubPinError.
        const json document = json::parse(page, nullptr, false);
        if (document.is_discarded() || !document.is_array())
            throw HubPinError("The model hub's listing of " + where + " is not a list of files");
        for (const auto& entry : document) {
            // Counted over all pages and with folders included, so the limit bounds the work for
            // the listing as a whole.
            if (++entries > hubListingEntryLimit)
                throw HubPinError("The model hub's listing of " + where + " has more entries than this program accepts");
            if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() || !entry.contains("type") ||
                !entry["type"].is_string())
                throw HubPinError("The model hub's listing of " + where + " holds an entry without a path or a type");
            const std::string path = entry["path"].get<std::string>();
            // Checked before folders are skipped, so a bad folder name also makes the listing
            // fail.
            if (!isPlainRelativePath(path))
                throw HubPinError("The model hub's listing of " + where + " holds the path \"" + path +
                                  "\", which is not a plain relative path");
            if (entry["type"] != "file") continue;
            HubFilePin pin;
            pin.path = path;
            // The type is tested before the value is read, because get would throw the JSON
            // library's own exception on text. A number too large for a signed 64-bit integer
            // turns negative in the conversion and is refused as well.
            if (!entry.contains("size") || !entry["size"].is_number_integer() || entry["size"].get<std::int64_t>() < 0)
                throw HubPinError("The model hub lists " + path + " of " + where + " without a size");
            pin.size = entry["size"].get<std::int64_t>();
            // Large files carry an lfs object whose oid is the SHA-256 of the content. Other files
            // have only a git blob id, which goes into a separate field because it is a different
            // hash with 40 digits.
            if (entry.contains("lfs") && entry["lfs"].is_object()) {
                const auto& lfs = entry["lfs"];
                const std::string oid = lfs.contains("oid") && lfs["oid"].is_string() ? asciiLower(lfs["oid"].get<std::string>()) : "";
                if (!isLowerHex(oid, 64))
                    throw HubPinError("The model hub lists " + path + " of " + where + " without a SHA-256 of 64 hex digits");
                // The size inside lfs may be absent, but when given it must agree with the outer
                // one; a download could otherwise be measured against the wrong number.
                if (lfs.contains("size") && (!lfs["size"].is_number_integer() || lfs["size"].get<std::int64_t>() != pin.size))
                    throw HubPinError("The model hub lists two sizes for " + path + " of " + where);
                pin.sha256 = oid;
            } else {
                const std::string oid = entry.contains("oid") && entry["oid"].is_string() ? asciiLower(entry["oid"].get<std::string>()) : "";
                if (!isGitObjectID(oid))
                    throw HubPinError("The model hub lists " + path + " of " + where + " without a git blob id of 40 hex digits");
                pin.gitBlobID = oid;
            }
            // emplace does not overwrite, so a second entry for a path is noticed and refused;
            // which of the two is right could not be decided.
            if (!listed.emplace(path, pin).second)
                throw HubPinError("The model hub lists " + path + " of " + where + " twice");
        }
    }
    HubPins pins{repository, revision, {}};
    for (const auto& request : files) {
        const auto found = listed.find(request.path);
        if (found == listed.end()) throw HubPinError(where + " has no file " + request.path);
        HubFilePin pin = found->second;
        // Compared before the bound below, so a file that differs from the shipped size is
        // reported with the reason changed, even when it is also too large.
        if (request.shippedSize && *request.shippedSize != pin.size)
            throw HubPinError("The model hub lists " + request.path + " of " + where + " with " + std::to_string(pin.size) +
                                  " bytes, but this program pins " + std::to_string(*request.shippedSize),
                              HubPinError::Reason::changed);
        // For a file without a shipped size this bound is what limits how much may be fetched. A
        // size equal to the bound passes.
        if (pin.size > request.sizeBound)
            throw HubPinError("The model hub lists " + request.path + " of " + where + " with " + std::to_string(pin.size) +
                              " bytes, more than the " + std::to_string(request.sizeBound) + " it may have");
        if (!request.shippedSha256.empty()) {
            const std::string shipped = asciiLower(request.shippedSha256);
            if (!pin.sha256.empty() && pin.sha256 != shipped)
                throw HubPinError("The model hub lists " + request.path + " of " + where +
                                      " with another SHA-256 than this program pins",
                                  HubPinError::Reason::changed);
            // For a small file the hub gives only a git blob id, so the shipped SHA-256 fills the
            // gap and the pin then holds both hashes. When the hub gave one, the two were just
            // found equal.
            pin.sha256 = shipped;
        }
        pins.files.push_back(std::move(pin));
    }
    return pins;
}

namespace {

// Makes the common request for all questions to the hub: time limits, headers and, when set, the
// user's own certificate bundle.
BoundedRequest hubRequest(const HubAccess& hub, const std::string& url)
{
    BoundedRequest request;
    request.url = url;
    request.timeout = hub.timeout;
    request.connectTimeout = hub.connectTimeout;
    request.headers = {"Accept: application/json", "User-Agent: " + hub.userAgent};
    if (hub.certificateBundle) request.certificateAuthorityFile = hub.certificateBundle->string();
    // The listing's next pages are checked to be on the hub's origin before they are asked for.
    if (hub.token && parseURL(url) && parseURL(url)->origin() == hub.origin())
        request.headers.push_back("Authorization: Bearer " + *hub.token);
    return request;
}

// Falls back to the whole endpoint when no host can be read from it, so an error text never has a
// hole there.
std::string hostText(const HubAccess& hub)
{
    const auto parsed = parseURL(hub.endpoint);
    return parsed && !parsed->host.empty() ? parsed->host : hub.endpoint;
}

// The hub's refusal of what (the main branch of a repository, a repository at a commit), with
// what the user can do about it.
HubPinError statusError(const HubAccess& hub, long status, const std::string& what)
{
    // This local text hides the function at above within statusError; what already names the
    // revision.
    const std::string at = "The model hub at " + hostText(hub);
    const std::string code = "(HTTP " + std::to_string(status) + ")";
    if (status == 401 || status == 403)
        return HubPinError(at + " refused access " + code + " for " + what +
                               ". The repository may need an access token (set HF_TOKEN), or this hub does not "
                               "serve it. Try again with a token, or use " + installFromFilesCommand +
                               " for files you already have.",
                           HubPinError::Reason::refused, status);
    if (status == 404)
        return HubPinError(at + " does not know " + what + " " + code + ". Try again later.",
                           HubPinError::Reason::notFound, status);
    return HubPinError(at + " answered HTTP " + std::to_string(status) + " for " + what + ". Try again later.",
                       HubPinError::Reason::answer, status);
}

// Sends one question and returns the reply whatever its HTTP status; callers check that
// themselves. A failed transfer becomes a HubPinError with the reason unreachable.
// BoundedResponse::TooLarge is not handled here, because resolveHubPins has a text of its own for
// it.
BoundedReply askHub(const HubAccess& hub, const std::string& url, std::int64_t limit, const std::string& what,
                    const std::atomic<bool>* cancelled)
{
    try {
        return BoundedResponse::data(hubRequest(hub, url), limit, cancelled);
    } catch (const BoundedResponse::Failed& e) {
        if (connectionClosedByServer(e)) {
            // The user's sentence leaves out the transport's own words, so they are kept in the
            // log.
            AppLogger::generation().error("The model hub at {} closed the connection while listing {}: {}",
                                          hostText(hub), what, e.what());
            throw HubPinError("The model hub at " + hostText(hub) + " closed the connection while listing " + what +
                                  ". This computer reached it; the hub ended its answer. Try again later.",
                              HubPinError::Reason::unreachable);
        }
        // The cause is followed by a full stop of this function's own, so stops and blanks at its
        // end are removed.
        std::string cause = e.what();
        while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
        throw HubPinError("Could not reach the model hub at " + hostText(hub) + " to list " + what + ": " + cause +
                              ". Check this computer's network connection, then try again.",
                          HubPinError::Reason::unreachable);
    }
}

}  // namespace

// Gives the pins of files at revision, or at the present head of the main branch when there is no
// revision. Asks the hub once for the commit if needed and then once per page of the listing.
// Throws when offline, since a listing cannot be had without the hub.
HubPins resolveHubPins(const HubAccess& hub, const std::string& repository, const std::optional<std::string>& revision,
                       const std::vector<HubFileRequest>& files, const std::atomic<bool>* cancelled)
{
    if (hub.offline)
        throw HubPinError("The model hub is offline (HF_HUB_OFFLINE is set), so the files of " + repository +
                              " cannot be listed. Unset HF_HUB_OFFLINE to go online, then try again.",
                          HubPinError::Reason::offline);
    // The repository is put into addresses as it stands, so its form has to be checked before the
    // first request.
    if (!isHubRepositoryID(repository)) throw HubPinError("\"" + repository + "\" is not a model hub repository.");
    if (!isAllowedURL(hub.endpoint, false)) throw HubPinError("The model hub's address is not an https address.");
    std::string commit;
    if (revision) {
        commit = *revision;
    } else {
        const std::string url = hub.endpoint + "/api/models/" + repository + "/revision/main";
        const std::string what = "the main branch of " + repository;
        // 1 << 20 is 1048576 bytes, ample for an answer from which a single field is read.
        const auto reply = askHub(hub, url, 1 << 20, what, cancelled);
        if (reply.status != 200) throw statusError(hub, reply.status, what);
        const json document = json::parse(reply.body, nullptr, false);
        if (document.is_discarded() || !document.is_object() || !document.contains("sha") || !document["sha"].is_string())
            throw HubPinError("The model hub at " + hostText(hub) + " named no commit for the main branch of " +
                              repository + ". Try again later.");
        // From here on the commit is used and not the branch, so the pages and the later downloads
        // agree even if main moves in the meantime.
        commit = document["sha"].get<std::string>();
    }
    // Applies to a revision passed in as well as to the hub's answer, since either becomes part of
    // an address. The message quotes at most 80 characters, so a long answer does not flood it.
    if (!isGitObjectID(commit))
        throw HubPinError("The model hub named the revision \"" + commit.substr(0, 80) + "\" for " + repository +
                          ", which is not a commit id of 40 lower-case hex digits.");

    const std::string where = at(repository, commit);
    std::vector<std::string> pages;
    std::int64_t bytes = 0;
    std::set<std::string> asked;
    std::string url = hub.endpoint + "/api/models/" + repository + "/tree/" + commit + "?recursive=true&expand=false";
    const std::string origin = hub.origin();
    while (!url.empty()) {
        // A page that links to itself or to an earlier one would keep the loop going; an address
        // seen before is therefore treated like too many pages.
        if (static_cast<int>(pages.size()) >= hubListingPageLimit || !asked.insert(url).second)
            throw HubPinError("The model hub's listing of " + where + " has more pages than this program accepts.");
        const auto parsed = parseURL(url);
        // The next address comes from the hub's answer. It is compared with the hub's origin
        // before the request, so the listing cannot lead the program to another host.
        if (!parsed || parsed->origin() != origin)
            throw HubPinError("The model hub's listing of " + where + " continues at another address.");
        BoundedReply reply;
        try {
            // The limit holds for all pages together: after pages of 3 and 2 MB, the next may use
            // only what is left of it.
            reply = askHub(hub, url, hubListingByteLimit - bytes, "the files of " + where, cancelled);
        } catch (const BoundedResponse::TooLarge&) {
            throw HubPinError("The model hub's listing of " + where + " is larger than this program accepts.");
        }
        if (reply.status != 200) throw statusError(hub, reply.status, where);
        bytes += static_cast<std::int64_t>(reply.body.size());
        pages.push_back(std::move(reply.body));
        url = nextLink(reply.link);
        // A next link may be given relative to the host; the origin is put in front, so the check
        // at the top of the loop sees a full address.
        if (!url.empty() && url.front() == '/') url = origin + url;
    }
    try {
        // Runs after the last page has arrived, because a requested file can be on any page and
        // duplicates can lie on different ones.
        return pinsFromListing(repository, commit, pages, files);
    } catch (const HubPinError& e) {
        std::string text = e.what();
        if (!text.ends_with(".")) text += ".";
        // The hub answers the same on every try: its file is not the one this build was made with.
        if (e.reason() == HubPinError::Reason::changed)
            throw HubPinError(text + " The file on the model hub at " + hostText(hub) +
                                  " has changed since this build was made, so trying again gives the same answer.",
                              e.reason(), e.status());
        // The error is thrown anew with a longer text, but keeps its reason and status, on which
        // callers can base their choice.
        throw HubPinError(text + " The listing came from the model hub at " + hostText(hub) + "; try again later.",
                          e.reason(), e.status());
    }
}

// False is returned for a 404 alone. A refusal, a server error or a failed connection throws, so a
// passing fault is not mistaken for a commit that is gone.
bool hubKnowsRevision(const HubAccess& hub, const std::string& repository, const std::string& commit,
                      const std::atomic<bool>* cancelled)
{
    // Without the hub the question cannot be answered, and true keeps the pinned commit in use.
    if (hub.offline) return true;
    const std::string what = at(repository, commit);
    const auto reply = askHub(hub, hub.endpoint + "/api/models/" + repository + "/revision/" + commit, 1 << 20, what,
                              cancelled);
    if (reply.status == 404) return false;
    if (reply.status != 200) throw statusError(hub, reply.status, what);
    return true;
}

// ---- Cache ---------------------------------------------------------------------------------

std::string HubPinCache::encode(const HubPins& pins)
{
    // An empty hash is left out and not written as an empty text, and fromFiles appears only when
    // true; decodeValue reads a missing key as the empty or false value.
    json files = json::array();
    for (const auto& f : pins.files) {
        json entry = {{"path", f.path}, {"size", f.size}};
        if (!f.sha256.empty()) entry["sha256"] = f.sha256;
        if (!f.gitBlobID.empty()) entry["gitBlobID"] = f.gitBlobID;
        files.push_back(entry);
    }
    json out = {{"repository", pins.repository}, {"revision", pins.revision}, {"files", files}};
    if (pins.fromFiles) out["fromFiles"] = true;
    return out.dump();
}

namespace {

// Repeats the checks made on a listing, because a cache file may have been edited or cut short
// since it was written. One bad file entry rejects the whole set, so a caller does not get pins
// with a file missing.
std::optional<HubPins> decodeValue(const json& o)
{
    if (!o.is_object() || !o.contains("repository") || !o["repository"].is_string() || !o.contains("revision") ||
        !o["revision"].is_string() || !o.contains("files") || !o["files"].is_array())
        return std::nullopt;
    HubPins pins{o["repository"].get<std::string>(), o["revision"].get<std::string>(), {}};
    // Compared as JSON values, so a missing key or one that is not a boolean, such as the number
    // 1, counts as false.
    pins.fromFiles = o.value("fromFiles", json(false)) == json(true);
    // Values taken from the files know no commit unless the catalogue pins one.
    if (!(isGitObjectID(pins.revision) || (pins.fromFiles && pins.revision.empty())) ||
        !isHubRepositoryID(pins.repository))
        return std::nullopt;
    std::set<std::string> paths;
    for (const auto& f : o["files"]) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("size") ||
            !f["size"].is_number_integer())
            return std::nullopt;
        HubFilePin pin{f["path"].get<std::string>(), f["size"].get<std::int64_t>(), f.value("sha256", std::string()),
                       f.value("gitBlobID", std::string())};
        // Paths must be unique, since HubPins::file returns the first match and would hide a
        // second.
        if (!isPlainRelativePath(pin.path) || pin.size < 0 || !paths.insert(pin.path).second) return std::nullopt;
        if (!pin.sha256.empty() && !isLowerHex(pin.sha256, 64)) return std::nullopt;
        if (!pin.gitBlobID.empty() && !isGitObjectID(pin.gitBlobID)) return std::nullopt;
        // A pin without any hash would leave nothing but the size to check a file against.
        if (pin.sha256.empty() && pin.gitBlobID.empty()) return std::nullopt;
        // Pins taken from files have both hashes, as both can be computed from the content; an
        // entry with one of them is not accepted.
        if (pins.fromFiles && (pin.sha256.empty() || pin.gitBlobID.empty())) return std::nullopt;
        pins.files.push_back(std::move(pin));
    }
    return pins;
}

// Returns the models object, or an empty one when the file is missing, is not the expected JSON or
// has more than 4 MiB (4194304 bytes). The cache can be filled again from the hub, so an
// unreadable file counts as an empty cache and not as an error.
json readCacheFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return json::object();
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() > (4u << 20)) return json::object();
    json document = json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("models") || !document["models"].is_object())
        return json::object();
    return document["models"];
}

// Writes the whole cache to a temporary file beside the target and renames it into place. A reader
// thus finds either the old content or the new, never a half-written file. Throws
// std::system_error with the first error met.
void writeCacheFile(const std::filesystem::path& file, const json& models)
{
    const std::string bytes = json{{"version", 1}, {"models", models}}.dump(2);
    std::filesystem::create_directories(file.parent_path());
    // The same folder means the same file system, which rename needs. mkostemp replaces the six X
    // characters in temp, so that string names the real file afterwards.
    std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not write " + file.string());
    std::size_t written = 0;
    int error = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // A write interrupted by a signal is simply tried again; a short one continues from the
        // bytes already written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in for it; error would otherwise stay 0
            // and the cut file would be renamed into place.
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file readable by its owner alone, hence the wider mode. fsync comes
    // before the rename, so the final name does not point to content that has not reached the
    // disk.
    if (!error && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) error = errno;
    // Closed on every path, and an earlier error is kept over one from close.
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category(), "Could not write " + file.string());
    }
}

}  // namespace

// The counterpart of encode for a single set of pins; text that is not JSON gives no value.
std::optional<HubPins> HubPinCache::decode(std::string_view bytes)
{
    const json document = json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return decodeValue(document);
}

// Reads the file anew on each call and takes no lock, which works because writers replace the file
// by a rename. An unknown id and a rejected entry both give no value, so the caller has to ask the
// hub.
std::optional<HubPins> HubPinCache::pins(const std::string& id) const
{
    const json models = readCacheFile(file_);
    const auto found = models.find(id);
    if (found == models.end()) return std::nullopt;
    return decodeValue(*found);
}

namespace {

// A download and a size read may store pins at the same time: one read-modify-write at a time.
std::mutex& cacheWrites()
{
    // One mutex for the process and not one per HubPinCache, because several objects may name the
    // same file. It does not hold off other processes.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void HubPinCache::store(const std::string& id, const HubPins& pins) const
{
    // Held from the read to the write; otherwise two stores could read the same content, and the
    // later write would drop the other's entry.
    std::lock_guard lock(cacheWrites());
    json models = readCacheFile(file_);
    // Replaces an entry already stored under id and leaves the others as they were read. Going
    // through encode keeps the format in one place.
    models[id] = json::parse(encode(pins));
    writeCacheFile(file_, models);
}

void HubPinCache::remove(const std::string& id) const
{
    std::lock_guard lock(cacheWrites());
    json models = readCacheFile(file_);
    // With nothing to remove the file is left alone, and a missing one is not created.
    if (models.erase(id) == 0) return;
    writeCacheFile(file_, models);
}

}  // namespace vardel
