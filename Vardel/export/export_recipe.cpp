/*
 * Turns an export recipe into compact JSON and back, and derives from its fields the ratio that
 * decides between cropping and padding. Plain choices are written as single words, choices that
 * carry values as an object with one key, and fromJson undoes both with the matching helpers. The
 * words and keys on the two sides must agree, or a saved choice falls back to its default at the
 * next read. Reading starts from a default recipe and overwrites a field only when its stored
 * value has the right shape, so one bad key does not cost the others.
 */
#include "Vardel/export/export_recipe.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace vardel {

// The list is built on the first call and lives until the process ends, so the reference stays
// valid. exportFormatFromRaw searches it: a format left out here could be written but not read
// back.
const std::vector<ExportFormat>& allExportFormats() {
    static const std::vector<ExportFormat> all{ExportFormat::original, ExportFormat::png, ExportFormat::jpeg,
                                               ExportFormat::heic};
    return all;
}

const std::vector<ExportPadding>& allExportPaddings() {
    // fromJson matches the stored padding against this list, so a padding missing here would be
    // read as blur, the default.
    static const std::vector<ExportPadding> all{ExportPadding::blur, ExportPadding::black, ExportPadding::white};
    return all;
}

// These words are the stored form, not display text. Changing one makes recipes saved with the old
// word lose their format on reading.
QString rawValue(ExportFormat format) {
    switch (format) {
    case ExportFormat::original: return QStringLiteral("original");
    case ExportFormat::png: return QStringLiteral("png");
    case ExportFormat::jpeg: return QStringLiteral("jpeg");
    case ExportFormat::heic: return QStringLiteral("heic");
    }
    return {};
}

// The comparison is case-sensitive: "png" is found, "PNG" gives none and fromJson then keeps its
// default.
std::optional<ExportFormat> exportFormatFromRaw(const QString& raw) {
    for (const auto f : allExportFormats())
        if (rawValue(f) == raw) return f;
    return std::nullopt;
}

QString ExportAspect::title() const {
    switch (kind) {
    case Kind::original: return QStringLiteral("Original");
    case Kind::free: return QStringLiteral("Free");
    // The sides are shown as stored, not reduced: 1920 and 1080 read "1920:1080".
    case Kind::ratio: return QString::number(width) + QLatin1Char(':') + QString::number(height);
    }
    return {};
}

// An exact size of 1200 by 800 gives 1.5 even when the aspect says 16:9. An exact size with a side
// of 0 or less falls through to the aspect.
std::optional<double> ExportRecipe::aspectRatio() const {
    if (size.kind == ExportSize::Kind::exact && size.width > 0 && size.height > 0)
        return double(size.width) / double(size.height);
    if (aspect.kind == ExportAspect::Kind::ratio && aspect.width > 0 && aspect.height > 0)
        return double(aspect.width) / double(aspect.height);
    return std::nullopt;
}

bool ExportRecipe::allowsCrop() const {
    // With a ratio, only filling by crop cuts the image; padding keeps it whole.
    if (aspectRatio()) return fill == ExportFill::crop;
    // No ratio exists here, so an exact size that gets this far has a side of 0 or less and must
    // not open a free crop.
    return aspect.kind == ExportAspect::Kind::free && size.kind != ExportSize::Kind::exact;
}

// Cannot be true together with allowsCrop: both look at fill once there is a ratio, and this one
// requires a ratio.
bool ExportRecipe::padsToRatio() const { return aspectRatio() && fill == ExportFill::pad; }

namespace {

QString fillRaw(ExportFill f) { return f == ExportFill::crop ? QStringLiteral("crop") : QStringLiteral("pad"); }
QString paddingRaw(ExportPadding p) {
    switch (p) {
    case ExportPadding::blur: return QStringLiteral("blur");
    case ExportPadding::black: return QStringLiteral("black");
    case ExportPadding::white: return QStringLiteral("white");
    }
    return {};
}
QString metadataRaw(ExportMetadata m) { return m == ExportMetadata::keep ? QStringLiteral("keep") : QStringLiteral("strip"); }

// A long edge of 2048 becomes {"longestEdge":{"_0":2048}}. A choice without values still gets an
// empty object, because singleCase refuses a payload that is not an object.
QJsonObject caseObject(const QString& name, const QJsonObject& payload = {}) {
    QJsonObject o;
    o.insert(name, payload);
    return o;
}

// A whole number that a 64-bit integer holds.
std::optional<std::int64_t> integer(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    // Qt keeps whole JSON numbers as 64-bit integers, which the variant's type reveals. Taking
    // them directly avoids a detour through double, which is exact only up to 2^53.
    const QVariant var = v.toVariant();
    if (var.typeId() == QMetaType::LongLong || var.typeId() == QMetaType::Int) return var.toLongLong();
    const double d = v.toDouble();
    // The bound lies just under 2^63, about 9.223e18, so the cast below cannot overflow. A value
    // such as 2.5 fails the floor test.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// The one recognised case key of a payload enum, with its object; none when there is not exactly one.
std::optional<std::pair<QString, QJsonObject>> singleCase(const QJsonValue& v, std::initializer_list<const char*> names) {
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    std::optional<std::pair<QString, QJsonObject>> found;
    for (const char* n : names) {
        const QString name = QString::fromLatin1(n);
        if (!o.contains(name)) continue;
        // Two recognised keys make the choice ambiguous, so neither is taken. Keys outside names
        // are ignored.
        if (found) return std::nullopt;
        const QJsonValue payload = o.value(name);
        if (!payload.isObject()) return std::nullopt;
        found = std::pair{name, payload.toObject()};
    }
    return found;
}

// Both sides or none; a missing key yields an undefined value, which integer refuses. Zero and
// negative sides pass, and aspectRatio treats them as no ratio.
std::optional<std::pair<std::int64_t, std::int64_t>> widthHeight(const QJsonObject& o) {
    const auto w = integer(o.value(QStringLiteral("width")));
    const auto h = integer(o.value(QStringLiteral("height")));
    if (!w || !h) return std::nullopt;
    return std::pair{*w, *h};
}

}  // namespace

std::optional<QByteArray> ExportRecipe::toJson() const {
    // JSON has no infinity or NaN, so the recipe is refused as a whole instead of being stored
    // without a usable quality.
    if (!std::isfinite(quality)) return std::nullopt;
    QJsonObject o;
    o.insert(QStringLiteral("format"), rawValue(format));
    o.insert(QStringLiteral("quality"), quality);
    switch (aspect.kind) {
    case ExportAspect::Kind::original: o.insert(QStringLiteral("aspect"), caseObject(QStringLiteral("original"))); break;
    case ExportAspect::Kind::free: o.insert(QStringLiteral("aspect"), caseObject(QStringLiteral("free"))); break;
    case ExportAspect::Kind::ratio:
        // Where std::int64_t is long, the qint64 cast is what selects a QJsonValue constructor;
        // without it the call would be ambiguous.
        o.insert(QStringLiteral("aspect"),
                 caseObject(QStringLiteral("ratio"), QJsonObject{{QStringLiteral("width"), qint64(aspect.width)},
                                                                 {QStringLiteral("height"), qint64(aspect.height)}}));
        break;
    }
    o.insert(QStringLiteral("fill"), fillRaw(fill));
    o.insert(QStringLiteral("padding"), paddingRaw(padding));
    switch (size.kind) {
    case ExportSize::Kind::original: o.insert(QStringLiteral("size"), caseObject(QStringLiteral("original"))); break;
    case ExportSize::Kind::longestEdge:
        o.insert(QStringLiteral("size"),
                 caseObject(QStringLiteral("longestEdge"), QJsonObject{{QStringLiteral("_0"), qint64(size.edge)}}));
        break;
    case ExportSize::Kind::exact:
        o.insert(QStringLiteral("size"),
                 caseObject(QStringLiteral("exact"), QJsonObject{{QStringLiteral("width"), qint64(size.width)},
                                                                 {QStringLiteral("height"), qint64(size.height)}}));
        break;
    }
    o.insert(QStringLiteral("metadata"), metadataRaw(metadata));
    if (naming.kind == ExportNaming::Kind::original)
        o.insert(QStringLiteral("naming"), caseObject(QStringLiteral("original")));
    else
        o.insert(QStringLiteral("naming"),
                 caseObject(QStringLiteral("sequence"), QJsonObject{{QStringLiteral("base"), naming.base}}));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<ExportRecipe> ExportRecipe::fromJson(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    // Empty data ends here as a parse error, and a JSON array because it is no object.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    ExportRecipe r;

    if (const QJsonValue v = o.value(QStringLiteral("format")); v.isString())
        if (const auto f = exportFormatFromRaw(v.toString())) r.format = *f;
    if (const QJsonValue v = o.value(QStringLiteral("quality")); v.isDouble()) r.quality = v.toDouble();
    // A ratio lacking one whole side leaves the aspect at original.
    if (const auto c = singleCase(o.value(QStringLiteral("aspect")), {"original", "free", "ratio"})) {
        if (c->first == QLatin1String("original")) r.aspect = ExportAspect::original();
        else if (c->first == QLatin1String("free")) r.aspect = ExportAspect::freeForm();
        else if (const auto wh = widthHeight(c->second)) r.aspect = ExportAspect::ratio(wh->first, wh->second);
    }
    if (const QJsonValue v = o.value(QStringLiteral("fill")); v.isString()) {
        if (v.toString() == QLatin1String("crop")) r.fill = ExportFill::crop;
        else if (v.toString() == QLatin1String("pad")) r.fill = ExportFill::pad;
    }
    if (const QJsonValue v = o.value(QStringLiteral("padding")); v.isString())
        for (const auto p : allExportPaddings())
            if (paddingRaw(p) == v.toString()) r.padding = p;
    if (const auto c = singleCase(o.value(QStringLiteral("size")), {"original", "longestEdge", "exact"})) {
        if (c->first == QLatin1String("original")) r.size = ExportSize::original();
        else if (c->first == QLatin1String("longestEdge")) {
            // The key must stay the one toJson writes for the long edge.
            if (const auto n = integer(c->second.value(QStringLiteral("_0")))) r.size = ExportSize::longestEdge(*n);
        } else if (const auto wh = widthHeight(c->second)) r.size = ExportSize::exact(wh->first, wh->second);
    }
    if (const QJsonValue v = o.value(QStringLiteral("metadata")); v.isString()) {
        if (v.toString() == QLatin1String("keep")) r.metadata = ExportMetadata::keep;
        else if (v.toString() == QLatin1String("strip")) r.metadata = ExportMetadata::strip;
    }
    if (const auto c = singleCase(o.value(QStringLiteral("naming")), {"original", "sequence"})) {
        // An empty base is accepted as stored; a missing one leaves the naming at original.
        if (c->first == QLatin1String("original")) r.naming = ExportNaming::original();
        else if (const QJsonValue b = c->second.value(QStringLiteral("base")); b.isString())
            r.naming = ExportNaming::sequence(b.toString());
    }
    return r;
}

}  // namespace vardel
