/*
 * Works out two kinds of text with hand-written scanners. The server message is copied character
 * by character, each path in it shortened on the way, and trimmed at the end. The version is first
 * split into pieces and then read piece by piece, so one bad piece among those kept voids the
 * whole answer.
 */
#include "Vardel/comfyui/comfyui_texts.h"

#include <charconv>

namespace vardel {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Characters that end a path inside a message.
bool endsPath(char c) { return isSpace(c) || c == '\'' || c == '"' || c == ',' || c == ';' || c == ')' || c == ']'; }

}  // namespace

std::string shownServerMessage(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        // A slash inside a word starts no path: "and/or" is copied as it stands, while
        // "'/srv/a.ckpt'" is shortened.
        const bool startsPath = message[i] == '/' && (i == 0 || isSpace(message[i - 1]) || message[i - 1] == '\'' ||
                                                      message[i - 1] == '"' || message[i - 1] == '(' ||
                                                      message[i - 1] == '[' || message[i - 1] == ':');
        if (!startsPath) {
            out += message[i++];
            continue;
        }
        std::size_t end = i;
        while (end < message.size() && !endsPath(message[end])) ++end;
        std::string_view path = message.substr(i, end - i);
        // Trailing full stops and colons belong to the sentence.
        std::size_t pathEnd = path.size();
        while (pathEnd > 0 && (path[pathEnd - 1] == '.' || path[pathEnd - 1] == ':')) --pathEnd;
        // Kept aside and put back after the cut: "/srv/models/a.ckpt: not found" becomes "a.ckpt:
        // not found".
        const std::string_view tail = path.substr(pathEnd);
        path = path.substr(0, pathEnd);
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const std::size_t slash = path.rfind('/');
        // A path of slashes alone is empty by now, so just its tail is written.
        out += slash == std::string_view::npos ? path : path.substr(slash + 1);
        out += tail;
        i = end;
    }
    std::size_t first = 0;
    while (first < out.size() && isSpace(out[first])) ++first;
    std::size_t last = out.size();
    while (last > first && isSpace(out[last - 1])) --last;
    return out.substr(first, last - first);
}

std::optional<std::vector<long long>> versionComponents(std::string_view version) {
    while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The bound includes the end, so an empty text or a trailing dot gives one last empty piece,
    // which is dropped.
    while (start <= version.size()) {
        const std::size_t dot = version.find('.', start);
        const std::string_view piece =
            version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The cut comes before the digits are checked, so "1.2.3.beta" still gives 1, 2, 3.
    if (pieces.size() > 3) pieces.resize(3);
    if (pieces.empty()) return std::nullopt;
    std::vector<long long> numbers;
    for (const auto piece : pieces) {
        std::size_t digits = 0;
        while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
        if (digits == 0) return std::nullopt;
        long long value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + digits, value);
        // A number too large for long long ends here, with no version at all.
        if (error != std::errc() || end != piece.data() + digits) return std::nullopt;
        numbers.push_back(value);
    }
    return numbers;
}

}  // namespace vardel
