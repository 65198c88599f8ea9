/*
 * Removes fields from crash events and breadcrumbs and puts placeholders for folders, tokens, URLs
 * and hosts into texts that stay. redact does the text work in a fixed sequence: UTF-8 repair,
 * known folders, tokens, home folders, folders below a home, URLs, then addresses and host names.
 * The order matters because later steps work on what earlier ones leave, such as the ~ written for
 * a home. The two scrub functions decide which fields survive and pass texts through redact, with
 * scrubFrames doing this for stack traces.
 */
#include "diagnostics/faultline/crash_scrub.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

namespace vardel::CrashScrub {

namespace {

// The source files of the program and its libraries (C++ and C), the shared libraries of this
// platform, and the data and image files its messages name.
const std::set<std::string>& codeFileExtensions() {
    static const std::set<std::string> set = {"cpp", "cc",  "cxx",  "c",   "h",   "hpp", "hxx", "so",
                                              "json", "plist", "xib", "storyboard", "dylib", "framework",
                                              "app", "png", "jpg", "jpeg", "gif", "heic", "txt", "log", "pdf"};
    return set;
}

// Without this test Printer.local would pass looksLikeCodeSymbol for its capital letter and be
// kept, though it names a machine on a local network.
bool isLocalNetworkSuffix(const std::string& s) {
    return s == "local" || s == "lan" || s == "home" || s == "internal";
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Drops empty segments, so //a//b/ gives a and b, and callers may read the first character of a
// segment without a length check.
std::vector<std::string> split(std::string_view s, char by) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t end = s.find(by, start);
        const std::string_view segment = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!segment.empty()) out.emplace_back(segment);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Replaces invalid UTF-8 sequences by U+FFFD and cuts the text at the byte bound (at a character
// boundary).
std::string validUtf8(std::string_view in) {
    std::string out;
    out.reserve(std::min(in.size(), maxRedactedBytes));
    std::size_t i = 0;
    while (i < in.size() && out.size() < maxRedactedBytes) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t length = 0;
        std::uint32_t min = 0;
        if (c < 0x80) length = 1;
        else if ((c & 0xE0) == 0xC0) length = 2, min = 0x80;
        else if ((c & 0xF0) == 0xE0) length = 3, min = 0x800;
        else if ((c & 0xF8) == 0xF0) length = 4, min = 0x10000;
        bool ok = length > 0 && i + length <= in.size();
        std::uint32_t cp = length == 1 ? c : (length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07);
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto d = static_cast<unsigned char>(in[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms, values past the Unicode range and UTF-16 surrogates. The bytes
        // C0 80 decode to 0, below the minimum 0x80 of a two-byte form, so they are invalid.
        if (ok && length > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            // Only one byte is skipped, so a valid character right after a broken lead byte is
            // still read; C0 80 gives two replacement characters.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (out.size() + length > maxRedactedBytes) break;
        out.append(in.substr(i, length));
        i += length;
    }
    return out;
}

// Replaces every occurrence of the folder path that ends where the path does (at the end, a
// slash or a character that cannot continue a name): "/home/ann" is not a part of "/home/anna".
void replaceFolder(std::string& text, const std::string& what, std::string_view with) {
    if (what.empty()) return;
    const auto endsThere = [&](std::size_t end) {
        if (end >= text.size()) return true;
        const char c = text[end];
        return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
               c == '>' || c == ':' || c == ')' || c == ']' || c == ',' || c == ';';
    };
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit = text.find(what); hit != std::string::npos; hit = text.find(what, hit + 1)) {
        // The search advances by one character, so a hit may overlap a folder just replaced; the
        // test against pos skips it. In "/home/anna /home/ann/x" the folder /home/ann is first
        // followed by an a and stays, while the second hit gives ~/x.
        if (hit < pos || !endsThere(hit + what.size())) continue;
        out.append(text, pos, hit - pos);
        out.append(with);
        pos = hit + what.size();
    }
    out.append(text, pos, std::string::npos);
    text.swap(out);
}

// Replaces every non-overlapping match, left to right, by what decide makes of it.
template <typename Decide>
void replaceMatches(std::string& text, const RE2& re, Decide decide) {
    // The result grows in a separate string, so what decide returns is not matched again in this
    // pass, and the views handed to it stay valid until the swap.
    std::string out;
    re2::StringPiece input(text);
    std::size_t pos = 0;
    re2::StringPiece m;
    while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
        out.append(text, pos, start - pos);
        out.append(decide(std::string_view(m.data(), m.size())));
        std::size_t next = start + m.size();
        if (m.empty()) {
            // An empty match moves on by one byte (none of the patterns can match empty text).
            if (next < text.size()) out.push_back(text[next]);
            ++next;
        }
        pos = next;
    }
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    text.swap(out);
}

// The memory bound is 64 MiB for each pattern. With error logging off, a pattern that does not
// compile shows only in its ok() and matches nothing, so test that after editing one.
RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
}

// The path characters of a home pattern: anything but a slash, white space, quotes, angle
// brackets and a colon.
#define PATH_CHAR R"([^/\s\p{Z}"'<>:])"
// \w of a Unicode-aware engine.
#define WORD_CHAR R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc})"

struct Patterns {
    RE2 tokenHF{R"(\bhf_[A-Za-z0-9]{6,})", options()};
    RE2 tokenPrefixed{R"(\b(?:sk|ghp|gho|ghs|ghu|github_pat|glpat|xox[abprs])[-_][A-Za-z0-9_\-]{12,})", options()};
    RE2 tokenScheme{R"((?i)\b(bearer|basic|token)(\s+|\s*[:=]\s*)[A-Za-z0-9_.~+/=\-]{6,})", options()};
    RE2 runMedia{R"(/run/media/)" PATH_CHAR "+", options()};
    RE2 media{R"(/media/)" PATH_CHAR "+", options()};
    RE2 users{R"(/Users/)" PATH_CHAR "+", options()};
    RE2 home{R"(/home/)" PATH_CHAR "+", options()};
    RE2 url{R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s\p{Z}"'<>)\]]*)", options()};
    RE2 ipv4{R"(\b\p{Nd}{1,3}(?:\.\p{Nd}{1,3}){3}(?::\p{Nd}{1,5})?\b)", options()};
    RE2 ipv6Bracketed{R"(\[[0-9A-Fa-f:]{2,}\](?::\p{Nd}{1,5})?)", options()};
    // Needs five to eight groups, so a time such as 12:30:45 with its three does not match.
    RE2 ipv6Bare{R"(\b(?:[0-9A-Fa-f]{1,4}:){4,7}[0-9A-Fa-f]{1,4}\b)", options()};
    // Dots and slashes belong to the match so that redact sees src/main.cpp:1200 whole and can
    // leave it to the next rule; without them cpp:1200 alone would match and be replaced. The
    // minimum of four digits keeps short line numbers such as main:42 out.
    RE2 namePort{"[" WORD_CHAR R"(.\-/]+:\p{Nd}{4,5}\b)", options()};
    RE2 dotted{R"(\b(?:[A-Za-z0-9](?:[A-Za-z0-9\-]*[A-Za-z0-9])?\.)+(?:[A-Za-z]{2,24})(?::\p{Nd}{1,5})?\b)", options()};
    // A path below a redacted home: "~/" and its components.
    RE2 belowHome{R"(~/(?:)" PATH_CHAR R"(|/)+)", options()};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

}  // namespace

std::vector<std::string> knownUserPaths() {
    std::vector<std::string> out;
    if (const char* home = std::getenv("HOME"); home && *home) out.emplace_back(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no size to suggest, and 16384 bytes then serve. The strings
    // of entry lie in this buffer, so the path is copied into out before returning.
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with found still null means the user has no entry. HOME can differ from the
    // entry, so both are listed; when they are equal, the second replacement finds nothing.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        out.emplace_back(found->pw_dir);
    return out;
}

bool looksLikeCodeSymbol(std::string_view text) {
    const auto labels = split(text, '.');
    if (labels.empty()) return false;
    const std::string last = lower(labels.back());
    if (codeFileExtensions().count(last)) return true;
    if (labels.size() < 2) return false;
    if (isLocalNetworkSuffix(last)) return false;
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const std::string& p = labels[i];
        if (!(p[0] >= 'A' && p[0] <= 'Z')) return false;
        for (unsigned char c : p) {
            // Letters and digits in the Unicode sense: any byte of a multi-byte character counts.
            const bool ok = std::isalnum(c) || c == '_' || c >= 0x80;
            if (!ok) return false;
        }
    }
    return true;
}

std::string redact(std::string_view input, const std::vector<std::string>& knownPaths) {
    const Patterns& p = patterns();
    std::string text = validUtf8(input);

    std::vector<std::string> paths = knownPaths;
    // Longest first: if /home/ann were replaced before /home/ann/data, the longer path would no
    // longer be found, and ~/data would remain where ~ is wanted.
    std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& path : paths) {
        if (path.empty() || path == "/") continue;
        replaceFolder(text, path, "~");
    }

    // Access tokens first, so that no later rule keeps a fragment of one.
    RE2::GlobalReplace(&text, p.tokenHF, "<token>");
    RE2::GlobalReplace(&text, p.tokenPrefixed, "<token>");
    // Keeps the scheme word as written and replaces the separator and the value, so token=abcdef
    // becomes token <token>.
    RE2::GlobalReplace(&text, p.tokenScheme, "\\1 <token>");

    // Must run before media, whose pattern also matches inside /run/media/ann and would leave
    // /run~ behind.
    RE2::GlobalReplace(&text, p.runMedia, "~");
    RE2::GlobalReplace(&text, p.media, "~");
    RE2::GlobalReplace(&text, p.users, "~");
    RE2::GlobalReplace(&text, p.home, "~");
    // Of a path below a home only the last component stays: the folders above it are the user's
    // own names (projects, clients).
    replaceMatches(text, p.belowHome, [](std::string_view m) -> std::string {
        // The match ~/work/acme/main.cpp splits into three parts and gives ~/main.cpp. A match of
        // ~ and slashes alone has no parts and stays.
        const auto parts = split(m.substr(1), '/');
        if (parts.empty()) return std::string(m);
        return "~/" + parts.back();
    });

    // URLs go whole before the host rules; otherwise the path and query would remain beside a
    // replaced host.
    RE2::GlobalReplace(&text, p.url, "<url>");
    RE2::GlobalReplace(&text, p.ipv4, "<host>");
    RE2::GlobalReplace(&text, p.ipv6Bracketed, "<host>");
    RE2::GlobalReplace(&text, p.ipv6Bare, "<host>");
    replaceMatches(text, p.namePort, [](std::string_view m) -> std::string {
        if (m.find('.') != std::string_view::npos || m.find('/') != std::string_view::npos) return std::string(m);
        return "<host>";
    });
    replaceMatches(text, p.dotted, [](std::string_view m) -> std::string {
        const auto colonSplit = split(m, ':');
        const std::string host = colonSplit.empty() ? std::string(m) : colonSplit.front();
        // Here api.example becomes <host> and Store.load stays. With a number after a colon only a
        // file name stays: main.cpp:42 is a file and line, while Store.load:8080 is replaced.
        if (!looksLikeCodeSymbol(host)) return "<host>";
        if (m.find(':') != std::string_view::npos) {
            const auto dotSplit = split(host, '.');
            const std::string last = dotSplit.empty() ? std::string() : lower(dotSplit.back());
            return codeFileExtensions().count(last) ? std::string(m) : std::string("<host>");
        }
        return std::string(m);
    });
    return text;
}

std::optional<CrashBreadcrumb> scrub(CrashBreadcrumb breadcrumb, const std::vector<std::string>& knownPaths) {
    // Only breadcrumbs of the category app survive; nullopt tells the caller to drop the others.
    if (breadcrumb.category != "app") return std::nullopt;
    breadcrumb.data.reset();
    if (breadcrumb.message) breadcrumb.message = redact(*breadcrumb.message, knownPaths);
    return breadcrumb;
}

namespace {

// Function names and instruction addresses stay as they are, paths are redacted, and the
// variables, which hold values from the run, are removed.
void scrubFrames(std::optional<CrashStackTrace>& trace, const std::vector<std::string>& knownPaths) {
    if (!trace) return;
    for (auto& frame : trace->frames) {
        if (frame.fileName) frame.fileName = redact(*frame.fileName, knownPaths);
        if (frame.package) frame.package = redact(*frame.package, knownPaths);
        frame.variables.reset();
    }
}

}  // namespace

CrashEvent scrub(CrashEvent event, const std::vector<std::string>& knownPaths) {
    event.user.reset();
    event.serverName.reset();
    event.request.reset();
    event.extra.reset();
    event.distribution.reset();
    if (event.message) {
        // Starts empty and receives only the formatted text, so the template and the raw
        // parameters are dropped.
        CrashMessage fresh;
        if (event.message->formatted) fresh.formatted = redact(*event.message->formatted, knownPaths);
        event.message = std::move(fresh);
    }
    for (auto& exception : event.exceptions) {
        if (exception.value) exception.value = redact(*exception.value, knownPaths);
        if (exception.mechanism) {
            exception.mechanism->data.reset();
            if (exception.mechanism->description)
                exception.mechanism->description = redact(*exception.mechanism->description, knownPaths);
        }
    }
    std::vector<CrashBreadcrumb> kept;
    if (event.breadcrumbs)
        for (auto& b : *event.breadcrumbs)
            if (auto s = scrub(std::move(b), knownPaths)) kept.push_back(std::move(*s));
    // Set even when no breadcrumb is kept, so toJson then writes breadcrumbs with an empty list.
    event.breadcrumbs = std::move(kept);
    for (auto& thread : event.threads) scrubFrames(thread.stacktrace, knownPaths);
    for (auto& exception : event.exceptions) scrubFrames(exception.stacktrace, knownPaths);

    std::map<std::string, nlohmann::json> contexts;
    for (auto& [name, values] : event.contexts) {
        // An allow list: a context under a new name is dropped until its name is added here.
        if (name != "os" && name != "device" && name != "app" && name != "runtime") continue;
        nlohmann::json entry = values;
        if (name == "app" && entry.is_object()) entry.erase("device_app_hash");
        if (entry.is_object())
            for (auto& [key, value] : entry.items())
                if (value.is_string()) value = redact(value.get<std::string>(), knownPaths);
        contexts.emplace(name, std::move(entry));
    }
    event.contexts = std::move(contexts);
    for (auto& image : event.debugImages)
        if (image.codeFile) image.codeFile = redact(*image.codeFile, knownPaths);
    std::map<std::string, std::string> tags;
    for (auto& [key, value] : event.tags)
        if (key == "category" || key == "distribution") tags.emplace(key, value);
    event.tags = std::move(tags);
    // Fingerprints that differ only in a redacted part, such as the home folder, become equal
    // here.
    for (auto& f : event.fingerprint) f = redact(f, knownPaths);
    if (event.transaction) event.transaction = redact(*event.transaction, knownPaths);
    return event;
}

}  // namespace vardel::CrashScrub
