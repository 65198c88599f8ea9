/*
 * Turns the body of a refused /prompt reply into a ComfyUIPromptRejection and renders it as text
 * for the user. parse() checks the nesting before it builds a JSON tree, then picks members out
 * one by one, so a wrongly typed member is left out instead of failing the whole body. The node
 * failures are sorted last, by nodeIDPrecedes(). The stored texts are trimmed but otherwise raw:
 * userMessage() passes them through ServerText on their way out, so other users of the fields must
 * clean them themselves.
 */
#include "comfyui-client/comfyui_prompt_rejection.h"

#include "comfyui-client/server_text.h"
#include "Vardel/json/json_nesting.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace comfyui {
namespace {

using Json = nlohmann::json;

// Counted in characters as ServerText counts them, not bytes. The ellipsis comes on top, so cut
// details are 201 characters long.
constexpr std::size_t kDetailsCharacters = 200;

// White space and line breaks, ASCII and the Unicode ones a server may send.
std::size_t whitespaceAt(std::string_view s, bool atEnd) {
    static constexpr std::string_view kSpaces[] = {" ", "\t", "\n", "\r", "\v", "\f", "\xC2\xA0", "\xC2\x85",
                                                   "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE3\x80\x80"};
    // The result is a length in bytes for the caller to strip: 1 for a tab, 2 for a no-break
    // space, 3 for U+3000. Zero means no match and ends the loops in text().
    for (std::string_view space : kSpaces) {
        if (atEnd ? s.ends_with(space) : s.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

// The text rule: a JSON string, trimmed; empty after trimming counts as missing.
std::optional<std::string> text(const Json* value) {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    // Only a view into the JSON value is trimmed; the copy is made once, at the return.
    std::string_view s = value->get_ref<const std::string&>();
    while (std::size_t n = whitespaceAt(s, false)) {
        s.remove_prefix(n);
    }
    while (std::size_t n = whitespaceAt(s, true)) {
        s.remove_suffix(n);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    return std::string(s);
}

// A missing key and a parent that is not an object both give null, which text() accepts, so
// lookups can be nested without checks. The pointer refers into the caller's tree and is valid
// only as long as that tree.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Accepts a string only if all of it is a number that fits 64 bits: "+7" gives 7, while "12:3", ""
// and a 20-digit number give nothing. std::from_chars takes a minus but no plus, so the plus is
// stripped by hand, and "+-5" is refused because it would otherwise read as -5.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') {
            return std::nullopt;
        }
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// A merge sort that stays well-defined for a comparison that is not a consistent order.
template <typename T, typename Less>
void mergeSort(std::vector<T>& items, Less less) {
    // T must be default-constructible, since the buffer starts out full of empty items.
    std::vector<T> buffer(items.size());
    for (std::size_t width = 1; width < items.size(); width *= 2) {
        for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
            // Clamping handles a short tail: with 5 items and width 2, the run at 4 gets mid and
            // hi of 5 and is simply moved across.
            const std::size_t mid = std::min(lo + width, items.size());
            const std::size_t hi = std::min(lo + 2 * width, items.size());
            std::size_t a = lo;
            std::size_t b = mid;
            std::size_t out = lo;
            while (a < mid && b < hi) {
                // The right item goes first only when strictly less, so ties keep their order.
                if (less(items[b], items[a])) {
                    buffer[out++] = std::move(items[b++]);
                } else {
                    buffer[out++] = std::move(items[a++]);
                }
            }
            while (a < mid) {
                buffer[out++] = std::move(items[a++]);
            }
            while (b < hi) {
                buffer[out++] = std::move(items[b++]);
            }
        }
        // The pass has filled every slot of the buffer, so the swap leaves only moved-from items
        // behind, and the next pass overwrites them.
        std::swap(items, buffer);
    }
}

std::string cutDetails(const std::string& details) {
    // Bounded to 200 characters; the cleaning keeps its own, larger bound out of the way.
    const std::string clean = ServerText::sanitized(details, SIZE_MAX);
    if (ServerText::characterCount(clean) > kDetailsCharacters) {
        return ServerText::characterPrefix(clean, kDetailsCharacters) + "\u2026";
    }
    return clean;
}

std::string clean(const std::string& serverText) {
    return ServerText::sanitized(serverText);
}

}  // namespace

// Mixed identifiers can form a cycle: "9" precedes "10" by value, "10" precedes "1a" as text, and
// "1a" precedes "9" as text. That is not an order std::sort may be given, hence mergeSort().
bool ComfyUIPromptRejection::nodeIDPrecedes(std::string_view lhs, std::string_view rhs) {
    const auto a = wholeNumber(lhs);
    const auto b = wholeNumber(rhs);
    if (a && b) {
        return *a < *b;
    }
    return lhs < rhs;
}

std::optional<ComfyUIPromptRejection> ComfyUIPromptRejection::parse(std::string_view body) {
    if (vardel::jsonNestingProblem(body)) {
        return std::nullopt;
    }
    // The last argument turns exceptions off; malformed text comes back as a discarded value.
    const Json root = Json::parse(body.begin(), body.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return std::nullopt;
    }
    const Json* error = member(root, "error");
    const Json* nodeErrors = member(root, "node_errors");
    // One of the two members is enough, whatever its type: {"error": null} still gives a
    // rejection, only without texts, while {} gives nothing.
    if (error == nullptr && nodeErrors == nullptr) {
        return std::nullopt;
    }
    ComfyUIPromptRejection rejection;
    if (error != nullptr && error->is_object()) {
        rejection.message = text(member(*error, "message"));
        rejection.details = text(member(*error, "details"));
    } else if (error != nullptr && error->is_string()) {
        rejection.message = text(error);
    }
    if (nodeErrors != nullptr && nodeErrors->is_object()) {
        for (const auto& [key, value] : nodeErrors->items()) {
            if (!value.is_object()) {
                continue;
            }
            NodeFailure failure;
            failure.nodeID = key;
            const Json* errors = member(value, "errors");
            // One entry that is not an object discards this node's whole list. The node is still
            // recorded without issues, and userMessage() then reports it as "failed validation".
            if (errors != nullptr && errors->is_array() &&
                std::all_of(errors->begin(), errors->end(), [](const Json& e) { return e.is_object(); })) {
                for (const Json& e : *errors) {
                    Issue issue;
                    issue.message = text(member(e, "message")).value_or("Invalid input");
                    issue.details = text(member(e, "details"));
                    const Json* extra = member(e, "extra_info");
                    if (extra != nullptr && extra->is_object()) {
                        issue.inputName = text(member(*extra, "input_name"));
                    }
                    failure.issues.push_back(std::move(issue));
                }
            }
            failure.classType = text(member(value, "class_type"));
            rejection.nodeFailures.push_back(std::move(failure));
        }
    }
    mergeSort(rejection.nodeFailures,
              [](const NodeFailure& a, const NodeFailure& b) { return nodeIDPrecedes(a.nodeID, b.nodeID); });
    return rejection;
}

// An issue of node 4 with class "KSampler", input "steps", message "Bad value" and details
// "steps=0" becomes "• KSampler (node 4), steps: Bad value: steps=0". Node failures take the place
// of the general details; the general message then appears only in the closing HTTP line.
std::string ComfyUIPromptRejection::userMessage(std::int64_t statusCode) const {
    std::vector<std::string> lines;
    if (!nodeFailures.empty()) {
        lines.emplace_back("ComfyUI rejected the workflow:");
        for (const NodeFailure& failure : nodeFailures) {
            const std::string label = failure.classType
                                          ? clean(*failure.classType) + " (node " + clean(failure.nodeID) + ")"
                                          : "Node " + clean(failure.nodeID);
            if (failure.issues.empty()) {
                lines.push_back("\u2022 " + label + ": failed validation");
                continue;
            }
            for (const Issue& issue : failure.issues) {
                std::string line = "\u2022 " + label;
                if (issue.inputName) {
                    line += ", " + clean(*issue.inputName);
                }
                line += ": " + clean(issue.message);
                if (issue.details) {
                    line += ": " + cutDetails(*issue.details);
                }
                lines.push_back(std::move(line));
            }
        }
    } else {
        std::string summary;
        if (message) {
            summary = clean(*message);
        }
        if (details) {
            // Message "A" with details "B" gives "A: B"; details alone give "B" without the colon.
            summary += (summary.empty() ? "" : ": ") + cutDetails(*details);
        }
        lines.push_back(summary.empty() ? "ComfyUI rejected the workflow." : "ComfyUI rejected the workflow: " + summary);
    }
    lines.push_back("(HTTP " + std::to_string(statusCode) + (message ? ": " + clean(*message) : std::string()) + ")");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

}  // namespace comfyui
