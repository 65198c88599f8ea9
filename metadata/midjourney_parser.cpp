#include "metadata/format_parsers.h"
#include "metadata/number_text.h"

#include <optional>
#include <vector>

namespace provenix::FormatParsers {

namespace {

// Words separated by single spaces or tabs; two separators in a row give an empty word. Only
// the first two words are needed.
std::vector<std::string_view> firstTwoWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (words.size() < 2) {
        const std::size_t end = text.find_first_of(" \t", start);
        words.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return words;
}

std::optional<std::string> modelOfFlag(std::string_view part) {
    const std::vector<std::string_view> words = firstTwoWords(NumberText::trimWhitespace(part));
    const std::string_view name = words[0];
    const bool hasValue = words.size() >= 2;
    if ((name == "v" || name == "version") && hasValue) {
        return "Midjourney v" + std::string(words[1]);
    }
    if (name == "niji") {
        return hasValue ? "Niji v" + std::string(words[1]) : std::string("Niji");
    }
    return std::nullopt;
}

}  // namespace

ExtractedMediaMetadata parseMidjourney(std::string_view text, ExtractedMediaMetadata record) {
    const std::size_t jobId = text.find("Job ID:");
    const std::string_view kept = jobId == std::string_view::npos ? text : text.substr(0, jobId);
    constexpr std::string_view separator = " --";
    std::size_t end = kept.find(separator);
    record.prompt = std::string(NumberText::trimWhitespace(kept.substr(0, end)));
    while (end != std::string_view::npos) {
        const std::size_t start = end + separator.size();
        end = kept.find(separator, start);
        const std::string_view part =
            kept.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (auto model = modelOfFlag(part)) {
            record.model = std::move(*model);
        }
    }
    return record;
}

}  // namespace provenix::FormatParsers
