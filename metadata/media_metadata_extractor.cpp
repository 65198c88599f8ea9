#include "metadata/media_metadata_extractor.h"

#include "metadata/bounded_file.h"
#include "metadata/exif_user_comment.h"
#include "metadata/format_parsers.h"
#include "metadata/format_parsers_json.h"
#include "metadata/number_text.h"
#include "metadata/provenix_log.h"

#include <spdlog/logger.h>

#include <array>
#include <cstring>
#include <limits>

namespace provenix::MediaMetadataExtractor {

namespace {

std::string lowercaseExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty() && extension.front() == '.') {
        extension.erase(0, 1);
    }
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return extension;
}

std::int32_t saturated(std::int64_t value) { return NumberText::saturateToInt32(value); }

void applySize(const PixelSize& size, ExtractedMediaMetadata& record) {
    record.width = saturated(size.width);
    record.height = saturated(size.height);
    record.aspectRatio = size.aspectRatio;
}

const std::string* chunk(const std::map<std::string, std::string, std::less<>>& chunks, std::string_view keyword) {
    const auto found = chunks.find(keyword);
    return found == chunks.end() ? nullptr : &found->second;
}

std::optional<std::int64_t> integerProperty(const ImagePropertyMap& properties, const char* key) {
    const auto found = properties.find(key);
    if (found == properties.end()) {
        return std::nullopt;
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value);
        }
    }
    return std::nullopt;
}

}  // namespace

const std::shared_ptr<spdlog::logger>& logger() { return log::extraction(); }

ImageFileKind sniffImageKind(const std::filesystem::path& path) {
    auto file = BoundedFile::open(path);
    if (!file) {
        return ImageFileKind::other;
    }
    return sniffImageKind(*file);
}

ImageFileKind sniffImageKind(BoundedFile& file) {
    std::array<std::uint8_t, 12> head{};
    const auto got = file.read(head.data(), head.size());
    if (!got || *got == 0) {
        return ImageFileKind::other;
    }
    static constexpr std::array<std::uint8_t, 8> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (*got >= png.size() && std::memcmp(head.data(), png.data(), png.size()) == 0) {
        return ImageFileKind::png;
    }
    if (*got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        return ImageFileKind::jpeg;
    }
    if (*got == 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
        return ImageFileKind::webp;
    }
    return ImageFileKind::other;
}

bool applyParametersJSON(std::string_view text, ExtractedMediaMetadata& record) {
    const std::string_view trimmed = NumberText::trimWhitespace(text);
    if (trimmed.empty() || trimmed.front() != '{') {
        return false;
    }
    const auto object = FormatParsers::readJSONObject(trimmed);
    if (!object) {
        return false;
    }
    if (const nlohmann::json* swarm = FormatParsers::member(*object, "sui_image_params"); swarm && swarm->is_object()) {
        record = FormatParsers::parseSwarmUI(*swarm, std::move(record));
        record.sourcePlatform = "SwarmUI";
        return true;
    }
    if (FormatParsers::member(*object, "base_model") != nullptr) {
        record = FormatParsers::parseFooocus(*object, std::move(record));
        record.sourcePlatform = "Fooocus";
        return true;
    }
    return true;  // a JSON object of another shape is consumed and yields nothing
}

void applyTextChunks(const std::map<std::string, std::string, std::less<>>& chunks,
                     const std::vector<PNGProvenanceMarker>& markers, ExtractedMediaMetadata& record) {
    if (const std::string* parameters = chunk(chunks, "parameters")) {
        if (!applyParametersJSON(*parameters, record)) {
            record = FormatParsers::parseAutomatic1111(*parameters, std::move(record));
            record.sourcePlatform = "Automatic1111";
        }
        // The application's own files carry a marker chunk beside "parameters".
        for (const PNGProvenanceMarker& marker : markers) {
            if (chunks.contains(marker.keyword)) {
                record.sourcePlatform = marker.platform;
                break;
            }
        }
        return;
    }
    if (const std::string* prompt = chunk(chunks, "prompt"); prompt && FormatParsers::isComfyUIPrompt(*prompt)) {
        record = FormatParsers::parseComfyUI(*prompt, std::move(record));
        record.sourcePlatform = "ComfyUI";
        return;
    }
    if (const std::string* invoke = chunk(chunks, "invokeai_metadata");
        invoke && FormatParsers::isInvokeAIMetadata(*invoke)) {
        record = FormatParsers::parseInvokeAI(*invoke, std::move(record));
        record.sourcePlatform = "InvokeAI";
        return;
    }
    if (const std::string* legacy = chunk(chunks, "sd-metadata");
        legacy && FormatParsers::isLegacyInvokeAIMetadata(*legacy)) {
        record = FormatParsers::parseLegacyInvokeAI(*legacy, std::move(record));
        record.sourcePlatform = "InvokeAI";
        return;
    }
    if (const std::string* description = chunk(chunks, "Description");
        description && description->find("Job ID:") != std::string::npos) {
        record = FormatParsers::parseMidjourney(*description, std::move(record));
        record.sourcePlatform = "Midjourney";
        return;
    }
    if (const std::string* workflow = chunk(chunks, "workflow");
        workflow && FormatParsers::readJSONObject(*workflow).has_value()) {
        record.sourcePlatform = "ComfyUI";
    }
}

std::optional<ImagePropertyMap> imageProperties(const std::filesystem::path& path) {
    return readImageProperties(path);
}

namespace {

// The properties of a file whose kind the content already told, without asking every loader.
std::optional<ImagePropertyMap> imagePropertiesOfKind(const std::filesystem::path& path, ImageFileKind kind) {
    switch (kind) {
    case ImageFileKind::jpeg:
        return readImageProperties(path, "jpegload");
    case ImageFileKind::webp:
        return readImageProperties(path, "webpload");
    case ImageFileKind::png:
        return readImageProperties(path, "pngload");
    case ImageFileKind::other:
        break;
    }
    return readImageProperties(path);
}

}  // namespace

PixelSize pixelSize(const std::optional<ImagePropertyMap>& properties) {
    if (!properties || !properties->is_object()) {
        return {};
    }
    const auto width = integerProperty(*properties, kImagePropertyPixelWidth);
    const auto height = integerProperty(*properties, kImagePropertyPixelHeight);
    if (!width || !height || *width <= 0 || *height <= 0) {
        return {};
    }
    PixelSize size{*width, *height, {}};
    if (const auto orientation = properties->find(kImagePropertyOrientation);
        orientation != properties->end() && orientation->is_number()) {
        // EXIF orientations 5 to 8 turn the image by a quarter.
        if (orientation->get<double>() >= 5) {
            std::swap(size.width, size.height);
        }
    }
    size.aspectRatio = aspectRatioText(size.width, size.height);
    return size;
}

void applyExifUserComment(const std::filesystem::path& path, const std::optional<ImagePropertyMap>& properties,
                          const CommentReader& commentReader, ExtractedMediaMetadata& record) {
    std::optional<std::string> comment;
    bool askReader = false;
    if (!properties || !properties->is_object() || properties->empty()) {
        askReader = true;
    } else if (const auto exif = properties->find(kImagePropertyExifDictionary);
               exif == properties->end() || !exif->is_object()) {
        askReader = true;
    } else if (const auto userComment = exif->find(kImagePropertyExifUserComment); userComment != exif->end()) {
        if (userComment->is_string()) {
            comment = userComment->get<std::string>();
        } else {
            askReader = true;
        }
    }
    if (askReader && commentReader) {
        comment = commentReader(path);
    }
    if (!comment) {
        return;
    }
    // ComfyUI saver nodes write the prompt graph (bare or under "prompt") into the comment.
    const std::string_view trimmed = NumberText::trimWhitespace(*comment);
    if (!trimmed.empty() && trimmed.front() == '{' && FormatParsers::isComfyUIPrompt(trimmed)) {
        record = FormatParsers::parseComfyUI(trimmed, std::move(record));
        record.sourcePlatform = "ComfyUI";
        return;
    }
    if (applyParametersJSON(*comment, record)) {
        return;
    }
    if (comment->find("Steps:") != std::string::npos || comment->find("Negative prompt:") != std::string::npos) {
        record = FormatParsers::parseAutomatic1111(*comment, std::move(record));
        if (!record.prompt.empty()) {
            record.sourcePlatform = "Automatic1111";
        }
    }
}

namespace {

// The reading itself, over the open file, or with none when the file is a regular one that could
// not be opened: it then reads as the empty file of an unknown kind.
// The libvips loader of the other picture formats a file may hold under a picture's name (GIF,
// HEIF, TIFF), by the file's first bytes; none for anything else.
const char* otherPictureLoader(BoundedFile& file) {
    std::array<std::uint8_t, 12> head{};
    if (!file.seek(0)) {
        return nullptr;
    }
    const auto got = file.read(head.data(), head.size());
    if (!got) {
        return nullptr;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(head.data()), *got);
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) {
        return "gifload";
    }
    if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
        return "heifload";
    }
    if (bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4))) {
        return "tiffload";
    }
    return nullptr;
}

ExtractedMediaMetadata extractFrom(BoundedFile* file, const std::filesystem::path& path,
                                   const std::vector<PNGProvenanceMarker>& markers, const CommentReader& commentReader) {
    ExtractedMediaMetadata record;
    const std::string extension = lowercaseExtension(path);
    const ImageFileKind kind = file != nullptr ? sniffImageKind(*file) : ImageFileKind::other;

    if (kind == ImageFileKind::png || (kind == ImageFileKind::other && extension == "png")) {
        KeywordSet markerKeywords;
        for (const PNGProvenanceMarker& marker : markers) {
            markerKeywords.insert(marker.keyword);
        }
        PNGChunkScan scan;
        if (file != nullptr && file->seek(0)) {
            scan = scanPNGTextChunks(*file, markerKeywords);
        }
        if (scan.overBudget) {
            logger()->info("Skipped PNG metadata over the per-image budget in {}",
                           log::privateArgument(path.filename().string()));
        }
        record.width = saturated(scan.width);
        record.height = saturated(scan.height);
        record.aspectRatio = scan.aspectRatio;
        applyTextChunks(scan.chunks, markers, record);
        if (record.width >= 1 && record.height >= 1) {
            return record;
        }
        if (kind == ImageFileKind::png) {
            applySize(pixelSize(imagePropertiesOfKind(path, kind)), record);
            return record;
        }
    }

    // A file whose first bytes name none of the picture formats is never handed to libvips' search
    // for a loader (some loaders read a whole file of gigabytes to decide) nor to the comment
    // reader: it holds no picture that can be shown.
    const char* otherLoader = nullptr;
    if (kind == ImageFileKind::other) {
        otherLoader = file != nullptr ? otherPictureLoader(*file) : nullptr;
        if (otherLoader == nullptr) {
            return record;
        }
    }
    const std::optional<ImagePropertyMap> properties =
        otherLoader != nullptr ? readImageProperties(path, otherLoader) : imagePropertiesOfKind(path, kind);
    applySize(pixelSize(properties), record);
    if (kind == ImageFileKind::jpeg || kind == ImageFileKind::webp ||
        (kind == ImageFileKind::other && (extension == "jpg" || extension == "jpeg" || extension == "webp"))) {
        applyExifUserComment(path, properties, commentReader, record);
    }
    return record;
}

const CommentReader& rawCommentReader() {
    static const CommentReader reader = [](const std::filesystem::path& file) { return readRawUserComment(file); };
    return reader;
}

}  // namespace

ExtractedMediaMetadata extract(const std::filesystem::path& path, const std::vector<PNGProvenanceMarker>& markers,
                               const CommentReader& commentReader) {
    // Missing files, directories, FIFOs and devices are never opened.
    auto file = BoundedFile::open(path);
    if (!file && !isRegularFile(path)) {
        return {};
    }
    return extractFrom(file ? &*file : nullptr, path, markers, commentReader);
}

ExtractedMediaMetadata extract(const std::filesystem::path& path, const std::vector<PNGProvenanceMarker>& markers) {
    return extract(path, markers, rawCommentReader());
}

ExtractedMediaMetadata extract(BoundedFile& file, const std::filesystem::path& path,
                               const std::vector<PNGProvenanceMarker>& markers, const CommentReader& commentReader) {
    return extractFrom(&file, path, markers, commentReader);
}

ExtractedMediaMetadata extract(BoundedFile& file, const std::filesystem::path& path,
                               const std::vector<PNGProvenanceMarker>& markers) {
    return extractFrom(&file, path, markers, rawCommentReader());
}

}  // namespace provenix::MediaMetadataExtractor
