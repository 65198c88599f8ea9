#include "metadata/a1111_parameters_parser.h"

#include "metadata/format_parsers.h"
#include "metadata/format_parsers_json.h"
#include "metadata/number_text.h"

#include <unicode/uchar.h>

#include <cmath>
#include <limits>

namespace provenix::FormatParsers {

using nlohmann::json;

namespace {

// ---- Character classes of the settings-line pattern ---------------------------------------------

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes
};

// Decodes one UTF-8 sequence; a malformed byte reads as U+FFFD of length 1.
CodePoint decodeAt(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        return {c, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((c & 0xE0) == 0xC0) {
        length = 2, value = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, value = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, value = c & 0x07, minimum = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (i + length > s.size()) {
        return {0xFFFD, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {0xFFFD, 1};
    }
    return {value, length};
}

// \w: alphabetic, marks, decimal digits, connector punctuation, ZWNJ and ZWJ.
bool isWord(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (c == 0x200C || c == 0x200D) {
        return true;
    }
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) {
        return true;
    }
    switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

// \s: tab, LF, FF, CR and the separators (Zs, Zl, Zp).
bool isSpace(char32_t c) {
    if (c < 0x80) {
        return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    }
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    default:
        return false;
    }
}

// Characters that "." does not match.
bool isLineTerminator(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// End (exclusive) of the quoted string opening at `open`, or npos when it never closes: a
// backslash escapes the next character unless that is a line terminator or the end of the text.
std::size_t quotedStringEnd(std::string_view s, std::size_t open) {
    std::size_t r = open + 1;
    while (r < s.size()) {
        const char c = s[r];
        if (c == '"') {
            return r + 1;
        }
        if (c == '\\') {
            if (r + 1 >= s.size()) {
                return std::string_view::npos;
            }
            const CodePoint escaped = decodeAt(s, r + 1);
            if (isLineTerminator(escaped.value)) {
                return std::string_view::npos;
            }
            r += 1 + escaped.length;
        } else {
            ++r;
        }
    }
    return std::string_view::npos;
}

std::string_view unquoted(std::string_view value) {
    value = NumberText::trimSpacesAndTabs(value);
    if (!value.empty() && value.front() == '"' && value.back() == '"') {
        return value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
    }
    return value;
}

void assignText(std::string& field, const std::string_view* value) {
    field = value ? std::string(*value) : std::string();
}

}  // namespace

std::optional<std::pair<std::size_t, std::string_view>> settingsLine(const std::vector<std::string_view>& lines) {
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find("Steps:") != std::string_view::npos) {
            return std::make_pair(i, lines[i]);
        }
    }
    return std::nullopt;
}

// The pattern matched by hand. At a start position the key is the run of [\w\s] characters
// beginning with a word character; [\w\s] cannot cross a colon, so the lazy key can only end at
// the colon that ends the run. When the run ends elsewhere, or the value cannot match after the
// colon, every later start inside the same run fails for the same reason, so the scan resumes
// after the run: each character is looked at a bounded number of times.
void forEachKeyValuePair(std::string_view s,
                         const std::function<void(std::string_view key, std::string_view value)>& visit) {
    std::size_t pos = 0;
    const std::size_t n = s.size();
    while (pos < n) {
        const CodePoint first = decodeAt(s, pos);
        if (!isWord(first.value)) {
            pos += first.length;
            continue;
        }
        const std::size_t keyStart = pos;
        std::size_t q = pos + first.length;
        while (q < n) {
            const CodePoint c = decodeAt(s, q);
            if (!isWord(c.value) && !isSpace(c.value)) {
                break;
            }
            q += c.length;
        }
        if (q >= n || s[q] != ':') {
            pos = q;
            continue;
        }
        const std::size_t colon = q;
        // \s*, greedy; remember where its last character starts for the one backtracking step
        // that can matter.
        std::size_t valueStart = colon + 1;
        std::size_t lastSpace = std::string_view::npos;
        while (valueStart < n) {
            const CodePoint c = decodeAt(s, valueStart);
            if (!isSpace(c.value)) {
                break;
            }
            lastSpace = valueStart;
            valueStart += c.length;
        }
        std::size_t valueEnd = std::string_view::npos;
        if (valueStart < n && s[valueStart] == '"') {
            valueEnd = quotedStringEnd(s, valueStart);
        }
        if (valueEnd == std::string_view::npos) {
            if (valueStart < n && s[valueStart] != ',') {
                // [^,]+ from here; an unclosed quote is just a character of it.
                valueEnd = std::min(s.find(',', valueStart), n);
            } else if (lastSpace != std::string_view::npos) {
                // Nothing but a comma or the end after the spaces: \s* gives back its last
                // character and [^,]+ takes that one.
                valueEnd = valueStart;
                valueStart = lastSpace;
            } else {
                pos = colon + 1;
                continue;
            }
        }
        visit(NumberText::trimSpacesAndTabs(s.substr(keyStart, colon - keyStart)),
              unquoted(s.substr(valueStart, valueEnd - valueStart)));
        pos = valueEnd;
    }
}

std::map<std::string, std::string> keyValuePairs(std::string_view line) {
    std::map<std::string, std::string> pairs;
    forEachKeyValuePair(line, [&](std::string_view key, std::string_view value) {
        pairs[std::string(key)] = std::string(value);
    });
    return pairs;
}

ExtractedMediaMetadata parseAutomatic1111(std::string_view original, ExtractedMediaMetadata record) {
    // CRLF and lone CR line ends become LF, so no value or prompt keeps a "\r".
    std::string text;
    text.reserve(original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        if (original[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < original.size() && original[i + 1] == '\n') {
                ++i;
            }
        } else {
            text.push_back(original[i]);
        }
    }
    const std::string_view all(text);

    constexpr std::string_view marker = "\nNegative prompt: ";
    const std::size_t markerAt = all.find(marker);
    const std::string_view promptPart = markerAt == std::string_view::npos ? all : all.substr(0, markerAt);
    const std::string_view negativePart =
        markerAt == std::string_view::npos ? std::string_view() : all.substr(markerAt + marker.size());

    std::vector<std::string_view> lines;
    const std::string_view part = negativePart.empty() ? promptPart : negativePart;
    for (std::size_t start = 0;;) {
        const std::size_t end = part.find('\n', start);
        lines.push_back(part.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }

    const auto settings = settingsLine(lines);
    if (!settings) {
        record.prompt = std::string(NumberText::trimWhitespace(all));
        return record;
    }

    // Only the six keys read are kept (last occurrence wins): a huge settings line costs no
    // more memory than its text.
    std::optional<std::string_view> steps, sampler, scheduler, cfg, seed, model;
    forEachKeyValuePair(settings->second, [&](std::string_view key, std::string_view value) {
        if (key == "Steps") steps = value;
        else if (key == "Sampler") sampler = value;
        else if (key == "Schedule type") scheduler = value;
        else if (key == "CFG scale") cfg = value;
        else if (key == "Seed") seed = value;
        else if (key == "Model") model = value;
    });
    record.steps = steps ? NumberText::parseInt32(*steps).value_or(0) : 0;
    assignText(record.sampler, sampler ? &*sampler : nullptr);
    assignText(record.scheduler, scheduler ? &*scheduler : nullptr);
    // Infinities and NaN ("CFG scale: nan") count as unreadable: a guidance must be a number.
    record.guidanceScale = cfg ? NumberText::parseFiniteDouble(*cfg).value_or(0) : 0;
    assignText(record.seed, seed ? &*seed : nullptr);
    assignText(record.model, model ? &*model : nullptr);

    // The head lines are contiguous in `part`: from its start to the start of the settings line.
    const std::string_view head = NumberText::trimWhitespace(
        part.substr(0, static_cast<std::size_t>(settings->second.data() - part.data())));
    if (!negativePart.empty()) {
        record.prompt = std::string(NumberText::trimWhitespace(promptPart));
        record.negativePrompt = std::string(head);
    } else {
        record.prompt = std::string(head);
    }
    return record;
}

std::int32_t int32Value(const json* value) {
    // Booleans are not numbers here, although some JSON readers hand them over as 0 and 1.
    if (!value) {
        return 0;
    }
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                   ? std::numeric_limits<std::int32_t>::max()
                   : static_cast<std::int32_t>(u);
    }
    if (value->is_number_integer()) {
        return NumberText::saturateToInt32(value->get<std::int64_t>());
    }
    if (value->is_number_float()) {
        const double d = std::trunc(value->get<double>());
        if (std::isnan(d)) {
            return 0;
        }
        if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
        if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
        return static_cast<std::int32_t>(d);
    }
    if (value->is_string()) {
        const auto parsed = NumberText::parseInt64(NumberText::trimSpacesAndTabs(value->get_ref<const std::string&>()));
        return parsed ? NumberText::saturateToInt32(*parsed) : 0;
    }
    return 0;
}

double doubleValue(const json* value) {
    if (!value) {
        return 0;
    }
    if (value->is_number()) {
        const double d = value->get<double>();
        return std::isfinite(d) ? d : 0;
    }
    if (value->is_string()) {
        return NumberText::parseFiniteDouble(NumberText::trimSpacesAndTabs(value->get_ref<const std::string&>()))
            .value_or(0);
    }
    return 0;
}

namespace {

ExtractedMediaMetadata applyParameters(const json& parameters, ExtractedMediaMetadata record,
                                       std::string_view negativeKey, std::string_view modelKey,
                                       std::string_view guidanceKey) {
    record.prompt = textOrEmpty(parameters, "prompt");
    record.negativePrompt = textOrEmpty(parameters, negativeKey);
    record.model = textOrEmpty(parameters, modelKey);
    record.steps = int32Value(member(parameters, "steps"));
    record.guidanceScale = doubleValue(member(parameters, guidanceKey));
    record.sampler = textOrEmpty(parameters, "sampler");
    record.scheduler = textOrEmpty(parameters, "scheduler");
    record.seed = stringValue(member(parameters, "seed"));
    return record;
}

}  // namespace

ExtractedMediaMetadata parseSwarmUI(const json& parameters, ExtractedMediaMetadata record) {
    return applyParameters(parameters, std::move(record), "negativeprompt", "model", "cfgscale");
}

ExtractedMediaMetadata parseFooocus(const json& parameters, ExtractedMediaMetadata record) {
    return applyParameters(parameters, std::move(record), "negative_prompt", "base_model", "guidance_scale");
}

}  // namespace provenix::FormatParsers
