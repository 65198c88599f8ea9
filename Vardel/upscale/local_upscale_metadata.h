#pragma once

// What an upscaled PNG carries over from its source: the source's text chunks read when the sheet
// is prepared, the library's stored settings written as one line for sources without a
// "parameters" text, and the text chunks the worker writes into the output ("parameters" with the
// upscale line, the application's JSON under "vardel" with its "upscale" record, the AI-generated
// XMP packet, and the source's other chunks, the whole bounded).

#include "Vardel/upscale/local_upscale_size.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel {

// The text entries of a PNG file, keyword to text (a later chunk of a keyword wins). Reads chunk by
// chunk and skips everything but tEXt and iTXt chunks under textChunkReadLimit bytes; compressed
// entries are not read. Never fails: what could be read, empty for a file that is not a PNG.
// Safe on any thread.
std::map<std::string, std::string> pngTextEntries(const std::filesystem::path& file);

struct LocalUpscaleMetadata {
    static constexpr std::uint32_t textChunkReadLimit = 4'000'000;  // chunks of this size or more are skipped
    // The most text the other chunks of an output may carry together with the entries this
    // application writes; the largest other chunks go first.
    static constexpr std::size_t carriedTextLimit = std::size_t{8} << 20;

    struct Source {
        std::optional<std::string> parameters;
        std::optional<std::string> vardel;
        std::optional<std::string> prompt;
        std::optional<std::string> model;
        std::map<std::string, std::string> otherChunks;
        std::optional<std::string> settings;
        friend bool operator==(const Source&, const Source&) = default;
    };

    struct ExtractedSettings {
        std::optional<std::string> negativePrompt;
        int steps = 0;
        std::optional<std::string> sampler;
        std::optional<std::string> scheduler;
        double guidance = 0;
        std::optional<std::string> seed;
        int width = 0;
        int height = 0;
        std::optional<std::string> model;
        friend bool operator==(const ExtractedSettings&, const ExtractedSettings&) = default;

        // "Steps: …, Sampler: …, …" after the negative-prompt line; none when no part is left.
        std::optional<std::string> settingsText() const;
    };

    struct Upscale {
        LocalUpscalerDescriptor upscaler;
        double scale = 0;
        double softness = 0;
        std::int64_t seed = 0;
        int width = 0;
        int height = 0;
        std::string runtime;
    };

    // (keyword, text) of one tEXt or uncompressed iTXt chunk's data; none when it does not decode.
    static std::optional<std::pair<std::string, std::string>> decodeTextChunk(std::string_view data,
                                                                              bool isInternational);
    // Not "parameters", "vardel" or "XML:com.adobe.xmp".
    static bool isOtherKeyword(std::string_view keyword);
    // An other keyword of 1 to 79 bytes, each printable ASCII.
    static bool isWritableKeyword(std::string_view keyword);
    // "Negative prompt: …" with newlines as spaces and a line feed; none for an empty one.
    static std::optional<std::string> negativePromptLine(std::string_view negativePrompt);
    // "Upscale: SeedVR2 3B x2, Detail: 0.5, Upscaled size: 2048x2048".
    static std::string upscaleLine(const Upscale& upscale);
    // The output's text chunks.
    static std::map<std::string, std::string> textChunks(const Source& source, const Upscale& upscale);
    // The other chunks, bounded: while keywords and texts of everything together pass the limit,
    // the largest chunk goes that is not "parameters", "prompt" or "workflow".
    static void boundCarriedText(std::map<std::string, std::string>& chunks, std::size_t limit = carriedTextLimit);
};

}  // namespace vardel
