#pragma once

// The options with which still images become export copies: format and lossy quality, aspect ratio
// reached by cropping or padding, the padding's background, the output size, whether generation
// metadata is kept, and how the copies are named. A plain value; its stored form is compact JSON
// data under "exportRecipe", read back key by key with the defaults for what is missing or unusable.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vardel {

enum class ExportFormat { original, png, jpeg, heic };
const std::vector<ExportFormat>& allExportFormats();
QString rawValue(ExportFormat format);
std::optional<ExportFormat> exportFormatFromRaw(const QString& raw);

struct ExportAspect {
    enum class Kind { original, free, ratio };
    Kind kind = Kind::original;
    std::int64_t width = 0;
    std::int64_t height = 0;

    static ExportAspect original() { return {}; }
    static ExportAspect freeForm() { return {Kind::free, 0, 0}; }
    static ExportAspect ratio(std::int64_t w, std::int64_t h) { return {Kind::ratio, w, h}; }
    // "Original", "Free", or "16:9".
    QString title() const;
    friend bool operator==(const ExportAspect& a, const ExportAspect& b) {
        return a.kind == b.kind && (a.kind != Kind::ratio || (a.width == b.width && a.height == b.height));
    }
};

enum class ExportFill { crop, pad };
enum class ExportPadding { blur, black, white };
const std::vector<ExportPadding>& allExportPaddings();

struct ExportSize {
    enum class Kind { original, longestEdge, exact };
    Kind kind = Kind::original;
    std::int64_t edge = 0;    // longestEdge
    std::int64_t width = 0;   // exact
    std::int64_t height = 0;  // exact

    static ExportSize original() { return {}; }
    static ExportSize longestEdge(std::int64_t n) { return {Kind::longestEdge, n, 0, 0}; }
    static ExportSize exact(std::int64_t w, std::int64_t h) { return {Kind::exact, 0, w, h}; }
    friend bool operator==(const ExportSize& a, const ExportSize& b) {
        if (a.kind != b.kind) return false;
        if (a.kind == Kind::longestEdge) return a.edge == b.edge;
        if (a.kind == Kind::exact) return a.width == b.width && a.height == b.height;
        return true;
    }
};

enum class ExportMetadata { keep, strip };

struct ExportNaming {
    enum class Kind { original, sequence };
    Kind kind = Kind::original;
    QString base;

    static ExportNaming original() { return {}; }
    static ExportNaming sequence(const QString& base) { return {Kind::sequence, base}; }
    friend bool operator==(const ExportNaming& a, const ExportNaming& b) {
        return a.kind == b.kind && (a.kind != Kind::sequence || a.base == b.base);
    }
};

struct ExportRecipe {
    ExportFormat format = ExportFormat::original;
    double quality = 0.9;
    ExportAspect aspect;
    ExportFill fill = ExportFill::crop;
    ExportPadding padding = ExportPadding::blur;
    ExportSize size;
    ExportMetadata metadata = ExportMetadata::strip;
    ExportNaming naming;

    // Width over height: an exact size with both sides above 0 wins over the aspect; then a ratio
    // with both sides above 0; otherwise none.
    std::optional<double> aspectRatio() const;
    // Whether each image gets a crop region.
    bool allowsCrop() const;
    bool padsToRatio() const;
    bool usesQuality() const { return format == ExportFormat::jpeg || format == ExportFormat::heic; }

    // Compact JSON; none when the recipe cannot be written as JSON (a quality that is not finite).
    std::optional<QByteArray> toJson() const;
    // None when the data is not a JSON object; otherwise every usable key over the defaults.
    static std::optional<ExportRecipe> fromJson(const QByteArray& data);

    friend bool operator==(const ExportRecipe&, const ExportRecipe&) = default;
};

inline constexpr auto exportRecipeKey = "exportRecipe";

}  // namespace vardel
