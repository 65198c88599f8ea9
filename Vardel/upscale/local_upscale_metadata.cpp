/*
 * Reads the text chunks of a PNG file and builds the text chunks for an upscaled picture.
 * pngTextEntries() walks the file and hands each tEXt or iTXt chunk of acceptable length to
 * decodeTextChunk(). textChunks() combines what is known of the source with a description of the
 * upscale into a readable "parameters" text, a JSON record and an XMP marker, next to the source's
 * other chunks. boundCarriedText() then limits the total size by dropping carried chunks.
 */
#include "Vardel/upscale/local_upscale_metadata.h"

#include "Vardel/generation/ai_generated_xmp.h"
#include "Vardel/support/app_logger.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>

namespace vardel {

namespace {

// Keywords under which source.otherChunks is never copied, because isWritableKeyword() refuses
// them; boundCarriedText() doesn't drop them either.
constexpr std::string_view reservedKeywords[] = {"parameters", "vardel", "XML:com.adobe.xmp"};
// Carried keywords that boundCarriedText() spares however long their text is.
constexpr std::string_view keptKeywords[] = {"parameters", "prompt", "workflow"};

// Decodes and encodes again: an invalid sequence turns into the replacement character, so the
// bytes that come back differ from those given.
bool isUTF8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8() ==
           QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Reads exactly n bytes; false at the end of the file or on an error.
bool readExactly(int fd, void* into, std::size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        // A signal may interrupt the read before any byte arrives, which is no error. A short read
        // just moves the pointer on, and the loop asks for the rest.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// %g drops trailing zeros and keeps six significant digits: 4.0 becomes "4" and 7.5 stays "7.5".
std::string formatG(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

}  // namespace

// Gives an empty map for a file that can't be opened or lacks the PNG signature. A file cut short
// gives the entries read up to that point. Where a keyword occurs twice, the later entry replaces
// the earlier one.
std::map<std::string, std::string> pngTextEntries(const std::filesystem::path& file) {
    std::map<std::string, std::string> entries;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return entries;
    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char head[8];
    if (!readExactly(fd, head, 8) || std::memcmp(head, signature, 8) != 0) {
        ::close(fd);
        return entries;
    }
    for (;;) {
        unsigned char header[8];
        if (!readExactly(fd, header, 8)) break;
        // The length is stored with its highest byte first: 0, 0, 1, 0 means 256. Each byte is
        // widened to 32 unsigned bits first, since shifting a promoted int by 24 could run into
        // its sign bit.
        const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                     (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
        const std::string type(reinterpret_cast<const char*>(header + 4), 4);
        if (type == "IEND") break;
        const bool text = type == "tEXt" || type == "iTXt";
        // The length comes from the file and may claim gigabytes, so it is tested before a buffer
        // of that size is made. A text chunk at or above the limit is stepped over like any other
        // chunk.
        if (text && length < LocalUpscaleMetadata::textChunkReadLimit) {
            std::string data(length, '\0');
            if (length > 0 && !readExactly(fd, data.data(), length)) break;
            unsigned char crc[4];
            if (!readExactly(fd, crc, 4)) break;
            if (auto entry = LocalUpscaleMetadata::decodeTextChunk(data, type == "iTXt"))
                entries[entry->first] = std::move(entry->second);
            continue;
        }
        // Skips the data and the four CRC bytes after it. Seeking beyond the end succeeds on a
        // regular file; the next header read then fails and ends the loop.
        if (::lseek(fd, static_cast<off_t>(length) + 4, SEEK_CUR) < 0) break;
    }
    ::close(fd);
    return entries;
}

// A tEXt chunk is the keyword, a zero byte and the text. An iTXt chunk has after that zero a
// compression flag, a method byte, a language and a translated keyword, both closed by a zero, and
// then the text. Chunks that don't fit this, or whose keyword or text is not UTF-8, give nullopt.
std::optional<std::pair<std::string, std::string>> LocalUpscaleMetadata::decodeTextChunk(std::string_view data,
                                                                                         bool isInternational) {
    const auto zero = data.find('\0');
    if (zero == std::string_view::npos) return std::nullopt;
    const auto keyword = data.substr(0, zero);
    if (!isUTF8(keyword)) return std::nullopt;
    if (!isInternational) {
        const auto text = data.substr(zero + 1);
        if (!isUTF8(text)) return std::nullopt;
        return std::pair{std::string(keyword), std::string(text)};
    }
    // Makes sure that the flag and method bytes exist before they are indexed or skipped.
    if (data.size() - zero < 3) return std::nullopt;
    if (data[zero + 1] != '\0') return std::nullopt;  // compressed
    // For keyword "Title" the zero is at 5, so rest starts at 8. With language "en" and no
    // translated keyword, languageEnd is 2, translatedEnd is 3 and the text starts at 4 within
    // rest.
    const auto rest = data.substr(zero + 3);
    const auto languageEnd = rest.find('\0');
    if (languageEnd == std::string_view::npos) return std::nullopt;
    const auto translatedEnd = rest.find('\0', languageEnd + 1);
    if (translatedEnd == std::string_view::npos) return std::nullopt;
    const auto text = rest.substr(translatedEnd + 1);
    if (!isUTF8(text)) return std::nullopt;
    return std::pair{std::string(keyword), std::string(text)};
}

bool LocalUpscaleMetadata::isOtherKeyword(std::string_view keyword) {
    return std::find(std::begin(reservedKeywords), std::end(reservedKeywords), keyword) == std::end(reservedKeywords);
}

// The PNG format limits a keyword to 1 to 79 bytes. Only printable ASCII passes here, and reserved
// keywords are refused because textChunks() writes its own values for them.
bool LocalUpscaleMetadata::isWritableKeyword(std::string_view keyword) {
    if (!isOtherKeyword(keyword) || keyword.empty() || keyword.size() > 79) return false;
    return std::all_of(keyword.begin(), keyword.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 32 && b <= 126;
    });
}

std::optional<std::string> LocalUpscaleMetadata::negativePromptLine(std::string_view negativePrompt) {
    if (negativePrompt.empty()) return std::nullopt;
    // Newlines: LF, CR, NEL, and the line and paragraph separators, each one space.
    const QString text = QString::fromUtf8(negativePrompt.data(), static_cast<qsizetype>(negativePrompt.size()));
    QString flat;
    flat.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Vertical tab and form feed count as newlines too. A CR LF pair becomes two spaces, and
        // the only line break left is the one added at the end.
        const bool newline = u == u'\n' || u == u'\r' || u == 0x0B || u == 0x0C || u == 0x85 || u == 0x2028 ||
                             u == 0x2029;
        flat.append(newline ? QChar(u' ') : c);
    }
    return "Negative prompt: " + flat.toStdString() + "\n";
}

// Values that are unset or zero leave their part out: 20 steps, guidance 7.5 and 512 x 512 give
// "Steps: 20, CFG scale: 7.5, Size: 512x512". A negative prompt alone is not enough; without any
// part the result is nullopt.
std::optional<std::string> LocalUpscaleMetadata::ExtractedSettings::settingsText() const {
    std::vector<std::string> parts;
    if (steps >= 1) parts.push_back("Steps: " + std::to_string(steps));
    if (sampler) parts.push_back("Sampler: " + *sampler);
    if (scheduler) parts.push_back("Schedule type: " + *scheduler);
    if (guidance > 0) parts.push_back("CFG scale: " + formatG(guidance));
    if (seed) parts.push_back("Seed: " + *seed);
    if (width >= 1 && height >= 1) parts.push_back("Size: " + std::to_string(width) + "x" + std::to_string(height));
    if (model) parts.push_back("Model: " + *model);
    // Removes labels whose value was present but empty, such as "Sampler: ".
    std::erase_if(parts, [](const std::string& p) { return p.size() >= 2 && p.ends_with(": "); });
    if (parts.empty()) return std::nullopt;
    std::string text = negativePrompt ? negativePromptLine(*negativePrompt).value_or("") : "";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text;
}

std::string LocalUpscaleMetadata::upscaleLine(const Upscale& u) {
    return "Upscale: " + u.upscaler.displayName + " x" + formatG(u.scale) + ", Detail: " + formatG(u.softness) +
           ", Upscaled size: " + std::to_string(u.width) + "x" + std::to_string(u.height);
}

// Drops the carried chunk with the longest value until the total of keywords and values fits. With
// limit 100 and chunks of 60 (prompt), 50 and 30 bytes, the total 140 falls to 90 once the 50 is
// gone. If only spared chunks are left, it returns with the total still above the limit.
void LocalUpscaleMetadata::boundCarriedText(std::map<std::string, std::string>& chunks, std::size_t limit) {
    std::size_t total = 0;
    for (const auto& [k, v] : chunks) total += k.size() + v.size();
    while (total > limit) {
        auto largest = chunks.end();
        for (auto it = chunks.begin(); it != chunks.end(); ++it) {
            const bool kept = std::find(std::begin(keptKeywords), std::end(keptKeywords), it->first) !=
                                  std::end(keptKeywords) ||
                              !isOtherKeyword(it->first);
            if (kept) continue;
            if (largest == chunks.end() || it->second.size() > largest->second.size()) largest = it;
        }
        if (largest == chunks.end()) return;
        total -= largest->first.size() + largest->second.size();
        chunks.erase(largest);
    }
}

std::map<std::string, std::string> LocalUpscaleMetadata::textChunks(const Source& source, const Upscale& upscale) {
    const std::string line = upscaleLine(upscale);
    std::optional<std::string> parameters;
    // The source's own parameters text wins, then its prompt with the settings, then the prompt
    // alone, which gets no upscale line. An empty parameters text counts as missing.
    if (source.parameters && !source.parameters->empty()) {
        parameters = *source.parameters + ", " + line;
    } else if (source.settings) {
        parameters = (source.prompt ? *source.prompt + "\n" : std::string()) + *source.settings + ", " + line;
    } else if (source.prompt && !source.prompt->empty()) {
        parameters = *source.prompt;
    }
    if (parameters) std::erase(*parameters, '\r');

    QJsonObject object;
    if (source.vardel) {
        const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(*source.vardel));
        if (document.isObject()) object = document.object();
    }
    // An existing record is carried on with its own keys. Text that doesn't parse, is not an
    // object or is an empty one leads to a new record here.
    if (object.isEmpty()) {
        object.insert("generator", "Vardel");
        if (source.prompt) object.insert("prompt", QString::fromStdString(*source.prompt));
        if (source.model) object.insert("sourceModel", QString::fromStdString(*source.model));
    }
    QJsonObject record;
    record.insert("model", QString::fromStdString(upscale.upscaler.id));
    record.insert("repository", QString::fromStdString(upscale.upscaler.source.repository));
    record.insert("revision", QString::fromStdString(upscale.upscaler.source.revision));
    record.insert("runtime", QString::fromStdString(upscale.runtime));
    record.insert("scale", upscale.scale);
    record.insert("softness", upscale.softness);
    record.insert("seed", static_cast<qint64>(upscale.seed));
    record.insert("width", upscale.width);
    record.insert("height", upscale.height);
    // Replaces the record of an earlier upscale, so a picture upscaled twice describes the last
    // one. The outer width and height are overwritten with the new size as well.
    object.insert("upscale", record);
    object.insert("width", upscale.width);
    object.insert("height", upscale.height);
    // Keys come out sorted; slashes are only ever inside strings, where they are written escaped.
    std::string json = QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
    if (json.empty()) json = "{}";
    std::string escaped;
    escaped.reserve(json.size());
    for (char c : json) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }

    std::map<std::string, std::string> chunks;
    for (const auto& [k, v] : source.otherChunks)
        if (isWritableKeyword(k)) chunks.emplace(k, v);
    if (parameters) chunks["parameters"] = *parameters;
    chunks["vardel"] = escaped;

    std::string aiSystem = upscale.upscaler.displayName + " (" + upscale.upscaler.source.repository + ")";
    if (source.model) aiSystem += " from " + *source.model;
    if (auto xmp = makeAIGeneratedXMP(source.prompt.value_or(""), aiSystem, upscale.upscaler.source.revision)) {
        chunks[std::string(xmpChunkKeyword)] = *xmp;
    } else {
        AppLogger::generation().fault("Could not build the AI-generated XMP marker; the upscale is saved without it");
    }
    // Runs last so that the limit also counts the chunks written above; to make room for them,
    // carried text is given up.
    boundCarriedText(chunks);
    return chunks;
}

}  // namespace vardel
