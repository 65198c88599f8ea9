/*
 * Builds a media record from a video file. The file is opened here and its descriptor lent to the
 * separately loaded video module, which returns raw container facts; these are checked and
 * converted before they enter the record. The container's texts are then searched for generation
 * data, which is merged into the same record. When a step fails, the record is returned with what
 * was filled so far, at worst empty, and no error is reported.
 */
#include "metadata/video_metadata_extractor.h"

#include "metadata/bounded_file.h"
#include "metadata/format_parsers.h"
#include "metadata/format_parsers_json.h"
#include "metadata/number_text.h"
#include "metadata/video_module.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace provenix::VideoMetadataExtractor {

namespace {

// Converting a double beyond the int32 range is undefined, so the value is capped first: 3e9
// becomes 2147483647, and 1919.7 becomes 1919. The caller has already excluded NaN and infinity.
std::int32_t cappedSide(double value) {
    const double capped = std::min(value, 2147483647.0);
    return static_cast<std::int32_t>(std::trunc(capped));
}

void applyVideoTrack(const video::ContainerFacts& facts, ExtractedMediaMetadata& record) {
    // NaN stands for an unknown rate and leaves the field unset.
    if (!std::isnan(facts.frameRate)) record.frameRate = facts.frameRate;
    if (std::isfinite(facts.shownWidth) && std::isfinite(facts.shownHeight)) {
        const std::int32_t w = cappedSide(facts.shownWidth);
        const std::int32_t h = cappedSide(facts.shownHeight);
        // Both sides or neither: a side below one pixel drops the dimensions and the ratio
        // together.
        if (w >= 1 && h >= 1) {
            record.width = w;
            record.height = h;
            record.aspectRatio = aspectRatioText(w, h);
        }
    }
    if (facts.codecTag != 0) {
        // libavformat keeps the code's first character in the lowest byte.
        const std::uint32_t tag = facts.codecTag;
        // Reverses the bytes, as fourCharCodeString reads from the highest one: avc1 arrives as
        // 0x31637661 and becomes 0x61766331.
        const std::uint32_t code = ((tag & 0xFF) << 24) | (((tag >> 8) & 0xFF) << 16) | (((tag >> 16) & 0xFF) << 8) |
                                   ((tag >> 24) & 0xFF);
        record.codec = fourCharCodeString(code);
    }
}

// Copies field by field, because assigning the whole record would wipe the duration, size and
// codec already set. A generation field added to the record must be added here too, or it is lost
// for videos.
void copyGenerationFields(const ExtractedMediaMetadata& from, ExtractedMediaMetadata& to) {
    to.prompt = from.prompt;
    to.negativePrompt = from.negativePrompt;
    to.model = from.model;
    to.sampler = from.sampler;
    to.scheduler = from.scheduler;
    to.steps = from.steps;
    to.denoise = from.denoise;
    to.guidanceScale = from.guidanceScale;
    to.seed = from.seed;
    to.sourcePlatform = from.sourcePlatform;
}

}  // namespace

// Reads the code from its highest byte: 0x61766331 gives "avc1". A single byte outside ASCII turns
// the whole result into the number's text.
std::string fourCharCodeString(std::uint32_t code) {
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>((code >> (8 * (3 - i))) & 0xFF);
        if (byte >= 0x80) {
            return NumberText::formatUInt(code);
        }
        text[static_cast<std::size_t>(i)] = static_cast<char>(byte);
    }
    return text;
}

// The first text that is recognized decides, and later ones are not looked at. With no match the
// record stays empty.
ExtractedMediaMetadata interpretMetadataStrings(const std::vector<std::string>& texts) {
    ExtractedMediaMetadata record;
    for (const std::string& text : texts) {
        const std::string_view trimmed = NumberText::trimWhitespace(text);
        if (trimmed.empty()) {
            continue;
        }
        if (trimmed.front() == '{') {
            if (const auto object = FormatParsers::readJSONObject(trimmed)) {
                if (const std::string* prompt = FormatParsers::textMember(*object, "prompt")) {
                    // The prompt member can itself hold a node graph; only when it does not is it
                    // taken as the prompt's plain wording.
                    if (FormatParsers::promptGraph(*object).has_value()) {
                        record = FormatParsers::parseComfyUI(trimmed, std::move(record));
                        record.sourcePlatform = "ComfyUI";
                        return record;
                    }
                    record.prompt = *prompt;
                    record.model = FormatParsers::textOrEmpty(*object, "model");
                    record.sourcePlatform = "Runway";
                    return record;
                }
            }
            // Also reached by text that begins like JSON but did not parse, or that has no prompt
            // text, so a node graph stored in another shape is still recognized.
            if (trimmed.find("\"class_type\"") != std::string_view::npos) {
                record = FormatParsers::parseComfyUI(trimmed, std::move(record));
                record.sourcePlatform = "ComfyUI";
                return record;
            }
        }
        if (trimmed.find("Steps:") != std::string_view::npos) {
            record = FormatParsers::parseAutomatic1111(trimmed, std::move(record));
            record.sourcePlatform = "Automatic1111";
            return record;
        }
    }
    return record;
}

ExtractedMediaMetadata extract(const std::filesystem::path& path) {
    ExtractedMediaMetadata record;
    auto file = BoundedFile::open(path);
    if (!file) {
        return record;
    }
    const video::Module* module = video::module();
    if (module == nullptr) {
        return record;  // the reason is logged once
    }
    // The module borrows the descriptor, so file must stay alive until readFacts has returned.
    const video::Source source{file->descriptor(), static_cast<std::int64_t>(file->size()), path.string()};
    const video::Limits limits{"mov,mp4,m4a,3gp,3g2,mj2", kProbeSizeBytes, kReadTimeLimitSeconds};
    video::ContainerFacts facts;
    if (!module->readFacts(source, limits, facts)) {
        return record;
    }
    // NaN, negative and implausibly long durations leave the field unset; 0 is accepted.
    if (std::isfinite(facts.duration) && facts.duration >= 0 && facts.duration <= kMaxPlausibleDuration) {
        record.duration = facts.duration;
    }
    if (facts.hasVideo) {
        applyVideoTrack(facts, record);
    }
    if (!facts.texts.empty()) {
        copyGenerationFields(interpretMetadataStrings(facts.texts), record);
    }
    return record;
}

// Runs extract on another thread, which owns its copy of the path. The destructor of the returned
// future waits for the work, so a caller that drops the result blocks until the extraction ends.
std::future<ExtractedMediaMetadata> extractAsync(std::filesystem::path path) {
    return std::async(std::launch::async, [path = std::move(path)] { return extract(path); });
}

}  // namespace provenix::VideoMetadataExtractor
