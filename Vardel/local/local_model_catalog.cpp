/*
 * Builds the list of local image models from a table of pinned repositories, revisions and file
 * digests, and supplies the aspect ratio, size text and import record helpers around it. The
 * shipped table is parsed once from a Qt resource; a development table is checked strictly, laid
 * over the shipped one and then made current. LocalModelDescriptor::catalog joins the current
 * table with the fixed model list in makeCatalog and caches the result until the table changes.
 * The replaced table and the cache share one mutex that is not recursive, so nothing run under it
 * may call LocalModelPinTable::current. Importable families are a separate fixed list that takes
 * nothing from the pin table.
 */
#include "Vardel/local/local_model_catalog.h"

#include "LocalWorker/klein/convert/klein_release_paths.h"

#include "Vardel/json/json_nesting.h"
#include "Vardel/support/bounded_file.h"
#include "Vardel/support/file_digest.h"

#include <QFile>
#include <QTimeZone>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vardel {

namespace {

using nlohmann::json;
using AR = ImageSize::AspectRatio;

constexpr std::string_view times = "\xC3\x97";  // U+00D7
// Mirror ratios (3:4 and 4:3) lie at the same distance from a ratio in logarithm; rounding must
// not decide between them, the list order does.
constexpr double tieTolerance = 1e-12;

// value is width divided by height, so portrait ratios lie below 1. raw is the text that
// aspectRatioFromRaw turns back into the enum value, so it must stay unique among the rows.
struct RatioInfo {
    AR ratio;
    std::string_view raw;
    double value;
    std::string_view label;
    ImageSize::Orientation orientation;
};

// Square must stay the first row, because info falls back to it.
constexpr RatioInfo ratios[] = {
    {AR::square, "square", 1.0, "1:1", ImageSize::Orientation::square},
    {AR::portrait, "portrait", 0.75, "3:4", ImageSize::Orientation::portrait},
    {AR::portrait2x3, "portrait2x3", 2.0 / 3.0, "2:3", ImageSize::Orientation::portrait},
    {AR::portrait9x16, "portrait9x16", 0.5625, "9:16", ImageSize::Orientation::portrait},
    {AR::landscape, "landscape", 4.0 / 3.0, "4:3", ImageSize::Orientation::landscape},
    {AR::landscape3x2, "landscape3x2", 1.5, "3:2", ImageSize::Orientation::landscape},
    {AR::landscape16x9, "landscape16x9", 16.0 / 9.0, "16:9", ImageSize::Orientation::landscape},
};

// A ratio without a row is answered as square, so a new enum value needs a row here or its label,
// raw text and orientation are silently those of square.
const RatioInfo& info(AR ratio) {
    for (const auto& r : ratios)
        if (r.ratio == ratio) return r;
    return ratios[0];
}

// Takes a decimal integer with an optional sign and writes out only on success. The whole text
// must be used up, so "12a" and "12 " fail, as does a number beyond 64 bits.
bool parseInteger(std::string_view text, std::int64_t& out) {
    if (text.empty()) return false;
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    std::int64_t value = 0;
    // std::from_chars accepts a minus but no plus, which is why the sign is split off first.
    // Converting with the minus in place, instead of negating afterwards, lets the smallest 64-bit
    // value through.
    std::string s = negative ? "-" + std::string(digits) : std::string(digits);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    out = value;
    return true;
}

// Qt::ISODate carries no milliseconds, so a date written here and read back by parseDate can be up
// to a second earlier than the original.
std::string isoDate(const QDateTime& date) { return date.toUTC().toString(Qt::ISODate).toStdString(); }

// Returns an invalid QDateTime when neither form fits; the caller has to check isValid.
QDateTime parseDate(const std::string& text) {
    QDateTime d = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
    if (!d.isValid()) d = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
    return d;
}

// Used for both the catalogue's flux2-klein-4b-q4 and the importable flux2-klein-9b-imported, so a
// change here reaches both. The last value leaves guidance unset.
LocalModelDescriptor::Controls kleinControls() {
    return {4, 1, 8, catalogSizes(), {1024, 1024}, std::nullopt};
}

}  // namespace

std::string_view rawValue(AR ratio) { return info(ratio).raw; }

std::optional<AR> aspectRatioFromRaw(std::string_view raw) {
    for (const auto& r : ratios)
        if (r.raw == raw) return r.ratio;
    return std::nullopt;
}

double widthToHeight(AR ratio) { return info(ratio).value; }
std::string_view label(AR ratio) { return info(ratio).label; }
ImageSize::Orientation orientation(AR ratio) { return info(ratio).orientation; }

// Compares logarithms so that a ratio and its mirror count as equally far from square. For 1000 by
// 600 the logarithm is about 0.511; 3:2 is 0.105 away and 16:9 is 0.065 away, so 16:9 wins. Sizes
// are not checked: a zero width or height makes the distances infinite or NaN, no comparison
// succeeds and square remains.
AR nearestAspectRatio(std::int64_t width, std::int64_t height) {
    const double r = std::log(static_cast<double>(width) / static_cast<double>(height));
    AR best = AR::square;
    double bestDistance = std::fabs(std::log(1.0) - r);
    for (const auto& candidate : ratios) {
        const double d = std::fabs(std::log(candidate.value) - r);
        if (d < bestDistance - tieTolerance) {
            best = candidate.ratio;
            bestDistance = d;
        }
    }
    return best;
}

// Like nearestAspectRatio, but limited to the candidates and with non-positive sizes refused.
std::optional<AR> closestAspectRatio(std::int64_t width, std::int64_t height, const std::vector<AR>& candidates) {
    if (width <= 0 || height <= 0 || candidates.empty()) return std::nullopt;
    const double r = std::log(static_cast<double>(width) / static_cast<double>(height));
    // In logarithms 0.04 is about four percent: 1040 by 1000 gives 0.039 and counts as square,
    // 1050 by 1000 gives 0.049 and goes on to the comparison.
    if (std::fabs(r) < 0.04 && std::find(candidates.begin(), candidates.end(), AR::square) != candidates.end())
        return AR::square;
    AR best = candidates.front();
    // Equal distances keep the earlier candidate. For 1000 by 1000 with landscape before portrait
    // and no square among the candidates, both are about 0.288 away and landscape stays.
    for (std::size_t i = 1; i < candidates.size(); ++i)
        if (std::fabs(std::log(widthToHeight(candidates[i])) - r) <
            std::fabs(std::log(widthToHeight(best)) - r) - tieTolerance)
            best = candidates[i];
    return best;
}

// The ratio in brackets is the nearest row, not an exact one: 1000 by 600 is labelled 16:9.
std::string ImageSize::aspectLabel() const {
    return std::to_string(width) + " " + std::string(times) + " " + std::to_string(height) + " (" +
           std::string(label(nearestAspectRatio(width, height))) + ")";
}

// Splits at the multiplication sign and drops empty pieces, so a leading, trailing or doubled sign
// does no harm as long as two numbers remain. Spaces are not trimmed, so the text of aspectLabel
// is not read back. The range is not checked either: zero and negative numbers come through.
std::optional<ImageSize> ImageSize::parsing(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto at = text.find(times, start);
        const auto piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        // The sign takes two bytes in UTF-8, so the search resumes after both. When it ends the
        // text, start equals the size, the last piece is empty and the loop stops.
        start = at + times.size();
    }
    if (pieces.size() != 2) return std::nullopt;
    ImageSize size;
    if (!parseInteger(pieces[0], size.width) || !parseInteger(pieces[1], size.height)) return std::nullopt;
    return size;
}

ImportedModelInfo ImportedModelInfo::empty() {
    ImportedModelInfo info;
    // A fixed date instead of a null QDateTime, so importedAt is valid even with no import behind
    // it.
    info.importedAt = QDateTime::fromSecsSinceEpoch(-62135769600LL, QTimeZone::utc());  // year 1
    return info;
}

// Hashes one line per file, path, space, digest and newline, over a copy sorted by path. The order
// in which files were listed therefore does not matter, while a renamed, added or changed file
// gives another result. Any change to the line format makes digests stored earlier differ from new
// ones.
std::string ImportedModelInfo::contentDigestOf(const std::vector<LocalModelFile>& files) {
    auto sorted = files;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    Sha256 digest;
    for (const auto& f : sorted) {
        const std::string line = f.path + " " + f.sha256 + "\n";
        digest.update(line.data(), line.size());
    }
    return digest.finishHex();
}

QByteArray ImportedModelInfo::toJSON() const {
    // ordered_json keeps the members in the order they are added here; plain json would sort them
    // by name.
    nlohmann::ordered_json files_ = nlohmann::ordered_json::array();
    for (const auto& f : files) files_.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    nlohmann::ordered_json o;
    o["files"] = files_;
    o["contentDigest"] = contentDigest;
    o["libraryRevision"] = libraryRevision;
    o["importedAt"] = isoDate(importedAt);
    return QByteArray::fromStdString(o.dump());
}

// All or nothing: one file entry with a missing or mistyped member rejects the record.
// contentDigest is taken as stored and not recomputed from the files.
std::optional<ImportedModelInfo> ImportedModelInfo::fromJSON(const QByteArray& bytes) {
    json o = parseOutsideJSON(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (o.is_discarded() || !o.is_object()) return std::nullopt;
    ImportedModelInfo info;
    auto files = o.find("files");
    auto digest = o.find("contentDigest");
    auto revision = o.find("libraryRevision");
    if (files == o.end() || !files->is_array() || digest == o.end() || !digest->is_string() || revision == o.end() ||
        !revision->is_string())
        return std::nullopt;
    for (const auto& f : *files) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("size") ||
            !f["size"].is_number_integer() || !f.contains("sha256") || !f["sha256"].is_string())
            return std::nullopt;
        info.files.push_back({f["path"].get<std::string>(), f["size"].get<std::int64_t>(), f["sha256"].get<std::string>()});
    }
    info.contentDigest = digest->get<std::string>();
    info.libraryRevision = revision->get<std::string>();
    auto date = o.find("importedAt");
    // Records that carry acknowledgedAt instead of importedAt are still read; toJSON writes
    // importedAt, so saving such a record again changes its member name.
    if (date == o.end() || date->is_null()) date = o.find("acknowledgedAt");
    if (date == o.end() || !date->is_string()) return std::nullopt;
    info.importedAt = parseDate(date->get<std::string>());
    if (!info.importedAt.isValid()) return std::nullopt;
    return info;
}

std::string LocalModelDescriptor::Source::downloadURL(const LocalModelFile& file) const {
    // The hub address comes from the table current at the time of the call, not from the one the
    // descriptor was built with. It is joined without a separator, which is why parse insists on a
    // closing slash.
    return LocalModelPinTable::current()->hubBaseURL + repository + "/resolve/" + revision + "/" + file.path;
}

std::int64_t LocalModelDescriptor::totalBytes() const {
    std::int64_t total = 0;
    // A descriptor without a catalogue origin must have an imported one, as it is dereferenced
    // unchecked. Files with equal content are each counted, so the total can exceed the sum over
    // blobFiles. A catalogue model without pinned files gives 0, which isSizeKnown tells apart
    // from a real size.
    const auto& files = catalogOrigin() ? catalogOrigin()->files : importedOrigin()->files;
    for (const auto& f : files) total += f.size;
    return total;
}

// Keeps the first file of each distinct digest, in list order: if two paths pin the same sha256,
// the content appears once, under the first path. Imported models give an empty list.
std::vector<LocalModelFile> LocalModelDescriptor::blobFiles() const {
    std::vector<LocalModelFile> out;
    const auto* c = catalogOrigin();
    if (!c) return out;
    std::set<std::string> seen;
    for (const auto& f : c->files)
        if (seen.insert(f.sha256).second) out.push_back(f);
    return out;
}

bool LocalModelDescriptor::isDownloadable() const { return downloadRefusal().empty(); }

// Judges the pins the descriptor holds, whichever table they came from, so complete development
// pins pass as well. Only lengths and counts are compared here; the hex digits of the revision
// were checked by parse.
bool LocalModelDescriptor::hasShippedPins() const {
    const auto* c = catalogOrigin();
    if (!c) return false;
    bool pinned = c->source.revision.size() == 40 && c->files.size() == catalogFilePaths().size();
    for (const auto& f : c->files) pinned = pinned && f.size > 0 && f.sha256.size() == 64;
    return pinned;
}

bool LocalModelDescriptor::isSizeKnown() const {
    const auto* c = catalogOrigin();
    return !c || !c->files.empty();
}

// An empty result means the model can be downloaded. The repository needs text on both sides of
// its first slash: "owner/name" passes, while "name", "/name" and "owner/" are refused. Missing
// pins play no part.
std::string LocalModelDescriptor::downloadRefusal() const {
    const auto* c = catalogOrigin();
    if (!c) return displayName + " is imported and cannot be downloaded.";
    const auto slash = c->source.repository.find('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < c->source.repository.size()) return {};
    return displayName + " cannot be downloaded by this build: it names no repository on the model hub. You can "
                         "import it from a folder that holds its files.";
}

// The one file layout that catalogue models share. parse picks files by these paths and in this
// order, hasShippedPins compares against their number, and withDevelopmentPins demands each of
// them, so an added path makes tables without it incomplete.
const std::vector<std::string>& catalogFilePaths() {
    static const std::vector<std::string> paths = {
        "text_encoder/0.safetensors",  "text_encoder/1.safetensors",   "text_encoder/model.safetensors.index.json",
        "tokenizer/chat_template.jinja", "tokenizer/tokenizer.json",   "tokenizer/tokenizer_config.json",
        "transformer/0.safetensors",   "transformer/1.safetensors",    "transformer/model.safetensors.index.json",
        "vae/0.safetensors",           "vae/model.safetensors.index.json"};
    return paths;
}

// Each size matches a row of the ratio table exactly, for example 864 / 1152 = 0.75 for 3:4, so
// aspectLabel shows its true ratio. Keep that when adding a size.
const std::vector<ImageSize>& catalogSizes() {
    static const std::vector<ImageSize> sizes = {
        {1024, 1024}, {768, 768},  {512, 512},   {864, 1152}, {672, 896}, {480, 640},  {1152, 864}, {896, 672}, {640, 480},
        {832, 1248},  {448, 672},  {1248, 832},  {672, 448},  {720, 1280}, {432, 768}, {1280, 720}, {768, 432}};
    return sizes;
}

// Throws on a broken form but tolerates gaps: a model may lack its revision or files and still
// gets an entry. The stricter demands are left to withDevelopmentPins.
LocalModelPinTable LocalModelPinTable::parse(const QByteArray& bytes) {
    if (auto problem = jsonNestingProblem(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
        throw std::runtime_error("The model pin table " + *problem);
    // The last argument turns exceptions off, so a syntax error arrives as a discarded value and
    // gets the message below.
    json o = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (o.is_discarded() || !o.is_object()) throw std::runtime_error("The model pin table is not a JSON object");
    LocalModelPinTable table;
    if (auto base = o.find("hubBaseURL"); base != o.end()) {
        if (!base->is_string()) throw std::runtime_error("The model pin table's hub address is not text");
        table.hubBaseURL = base->get<std::string>();
        if (table.hubBaseURL.rfind("https://", 0) != 0 || table.hubBaseURL.back() != '/')
            throw std::runtime_error("The model pin table's hub address must be an https address ending in /");
    }
    auto models = o.find("models");
    if (models == o.end() || !models->is_object()) throw std::runtime_error("The model pin table has no models");
    for (auto it = models->begin(); it != models->end(); ++it) {
        const json& m = *it;
        if (!m.is_object() || !m.contains("repository") || !m["repository"].is_string())
            throw std::runtime_error("The pins of " + it.key() + " have no repository");
        Entry e;
        e.source.repository = m["repository"].get<std::string>();
        // A revision that is absent or not text is left empty; one that is text must be complete.
        if (m.contains("revision") && m["revision"].is_string()) {
            e.source.revision = m["revision"].get<std::string>();
            const bool hex = e.source.revision.size() == 40 &&
                             std::all_of(e.source.revision.begin(), e.source.revision.end(),
                                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
            if (!hex) throw std::runtime_error("The revision of " + it.key() + " is not 40 lower-case hex digits");
        }
        if (m.contains("termsURL") && m["termsURL"].is_string()) e.termsURL = m["termsURL"].get<std::string>();
        if (m.contains("conversionCredit") && m["conversionCredit"].is_string())
            e.conversionCredit = m["conversionCredit"].get<std::string>();
        if (m.contains("files") && m["files"].is_object()) {
            // Walking the fixed paths instead of the JSON members gives the files a stable order
            // and passes over unknown names. A null pin counts as not pinned.
            for (const auto& path : catalogFilePaths()) {
                auto f = m["files"].find(path);
                if (f == m["files"].end() || f->is_null()) continue;
                if (!f->is_object() || !f->contains("size") || !(*f)["size"].is_number_integer() ||
                    !f->contains("sha256") || !(*f)["sha256"].is_string())
                    throw std::runtime_error("The pin of " + it.key() + "/" + path + " needs a size and a sha256");
                std::string digest = (*f)["sha256"].get<std::string>();
                // Digests are stored in lower case, so the upper-case digits of a table still pass
                // isLowerHex later.
                std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
                e.files.push_back({path, (*f)["size"].get<std::int64_t>(), digest});
            }
        }
        table.entries.emplace_back(it.key(), std::move(e));
    }
    return table;
}

// Parsed on the first call and kept until the program ends, which lets current hand out a plain
// pointer to it. If reading or parsing throws, the static stays unset and the next call tries
// again.
const LocalModelPinTable& LocalModelPinTable::shipped() {
    static const LocalModelPinTable table = [] {
        QFile file(QStringLiteral(":/local/local_model_pins.json"));
        if (!file.open(QIODevice::ReadOnly)) throw std::logic_error("The shipped model pin table is missing");
        return parse(file.readAll());
    }();
    return table;
}

namespace {

// Guards replacedTable and catalogCache together. A function-local static exists from its first
// use on, whatever the order in which other statics are initialised.
std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

// Null means that the shipped table is in use.
std::shared_ptr<const LocalModelPinTable>& replacedTable() {
    static std::shared_ptr<const LocalModelPinTable> t;
    return t;
}

// Holding the table as well as the models keeps it alive, so a new table cannot appear at the same
// address and pass for the cached one.
struct CatalogCache {
    std::shared_ptr<const LocalModelPinTable> table;
    std::shared_ptr<const std::vector<LocalModelDescriptor>> models;
};

CatalogCache& catalogCache() {
    static CatalogCache cache;
    return cache;
}

}  // namespace

std::shared_ptr<const LocalModelPinTable> LocalModelPinTable::current() {
    std::lock_guard guard(tableMutex());
    if (replacedTable()) return replacedTable();
    // The shipped table is a static that nobody may delete, hence the deleter that does nothing. A
    // replaced table, by contrast, lives as long as somebody holds the returned pointer.
    return std::shared_ptr<const LocalModelPinTable>(&shipped(), [](const LocalModelPinTable*) {});
}

// A null table goes back to the shipped one. The cache is cleared under the same lock, so no
// reader sees the new table paired with the old cache.
void LocalModelPinTable::replaceCurrent(std::shared_ptr<const LocalModelPinTable> table) {
    std::lock_guard guard(tableMutex());
    replacedTable() = std::move(table);
    catalogCache() = {};
}

namespace {

bool isLowerHex(const std::string& text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Lays the given pins over this table and returns the result; this table is not changed, and
// nothing is merged before the checks have passed. The raw JSON is walked as well as the parsed
// table, because parse drops unknown file names and missing revisions without a word.
LocalModelPinTable LocalModelPinTable::withDevelopmentPins(const QByteArray& bytes) const {
    // The form is the shipped table's; what parse() leaves to "not downloadable" is an error here.
    LocalModelPinTable given = parse(bytes);
    // parse has already accepted these bytes, so the second run cannot fail and "models" is
    // present, as the const lookup below requires.
    const json o = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    std::set<std::string> known;
    // An empty table is enough to learn the ids, since makeCatalog lists its models with or
    // without pins.
    for (const auto& model : makeCatalog(LocalModelPinTable{})) known.insert(model.id);
    const json& models = o["models"];
    if (models.empty()) throw std::runtime_error("The model pin table names no model");
    for (auto it = models.begin(); it != models.end(); ++it) {
        const std::string& id = it.key();
        if (!known.count(id)) throw std::runtime_error("The model pin table names " + id + ", which is not a catalogue model");
        const json& m = *it;
        if (!m.contains("revision") || !m["revision"].is_string())
            throw std::runtime_error("The pins of " + id + " have no revision");
        if (!m.contains("files") || !m["files"].is_object())
            throw std::runtime_error("The pins of " + id + " have no files");
        const auto& paths = catalogFilePaths();
        for (auto f = m["files"].begin(); f != m["files"].end(); ++f)
            if (std::find(paths.begin(), paths.end(), f.key()) == paths.end())
                throw std::runtime_error("The pins of " + id + " name " + f.key() + ", which is not a file of the catalogue");
        // Not null, because parse made an entry for each member of "models".
        const Entry* e = given.entry(id);
        for (const auto& path : paths) {
            const auto pinned = std::find_if(e->files.begin(), e->files.end(), [&](const LocalModelFile& f) { return f.path == path; });
            if (pinned == e->files.end()) throw std::runtime_error("The pins of " + id + " leave out " + path);
            if (pinned->size <= 0) throw std::runtime_error("The pin of " + id + "/" + path + " has no size");
            if (!isLowerHex(pinned->sha256, 64))
                throw std::runtime_error("The pin of " + id + "/" + path + " is not a SHA-256 of 64 hex digits");
        }
    }
    LocalModelPinTable result = *this;
    // Without an address of its own the given table holds just the default, which must not
    // displace the one of this table.
    if (o.contains("hubBaseURL")) result.hubBaseURL = given.hubBaseURL;
    // This member is read here and not in parse, so it has no effect in the shipped table.
    if (auto certificate = o.find("loopbackCertificate"); certificate != o.end()) {
        if (!certificate->is_string() || !std::filesystem::path(certificate->get<std::string>()).is_absolute())
            throw std::runtime_error("The model pin table's loopback certificate is not an absolute path");
        const std::filesystem::path file = certificate->get<std::string>();
        struct stat st{};
        // stat follows symbolic links, so a link to a regular file is accepted, while a directory
        // or a device is not.
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(file.c_str(), R_OK) != 0)
            throw std::runtime_error("The model pin table's loopback certificate " + file.string() + " is not a readable file");
        result.loopbackCertificate = file;
    }
    for (auto& [id, entry] : given.entries) {
        auto same = std::find_if(result.entries.begin(), result.entries.end(), [&](const auto& p) { return p.first == id; });
        // The terms and the credit stay the shipped ones unless the table gives its own.
        if (same != result.entries.end()) {
            if (entry.termsURL.empty()) entry.termsURL = same->second.termsURL;
            if (!entry.conversionCredit) entry.conversionCredit = same->second.conversionCredit;
            // The entry is replaced as a whole, so revision and files come from one table and are
            // not mixed. Models that the given table does not name keep their entries.
            same->second = std::move(entry);
        } else {
            result.entries.emplace_back(id, std::move(entry));
        }
    }
    return result;
}

// Returns an empty text on success and otherwise the message to show. replaceCurrent runs last, so
// after a failure the table in use stays as it was. The base is the shipped table on each call, so
// a second development table replaces the first instead of adding to it.
std::string LocalModelPinTable::useDevelopmentTable(const std::filesystem::path& file) {
    // 1 << 20 is 1,048,576 bytes, one MiB.
    constexpr std::size_t limit = 1 << 20;
    // A FIFO or a device named here must not hold the start: the file is opened without blocking
    // and taken only when it is a regular file.
    const BoundedFileRead read = readBoundedRegularFile(file, limit);
    if (!read.ok()) {
        if (read.outcome == BoundedFileRead::Outcome::tooLarge) return "The model pin table " + file.string() + " " + read.reason;
        return "The model pin table " + file.string() + " cannot be read: it " + read.reason;
    }
    const QByteArray bytes = QByteArray::fromStdString(read.bytes);
    try {
        replaceCurrent(std::make_shared<const LocalModelPinTable>(shipped().withDevelopmentPins(bytes)));
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Returns a pointer into entries, or null for an unknown id. It holds only while the table lives
// and its entries are not changed, so keep the shared pointer from current alongside it.
const LocalModelPinTable::Entry* LocalModelPinTable::entry(std::string_view modelID) const {
    for (const auto& [id, e] : entries)
        if (id == modelID) return &e;
    return nullptr;
}

// The models, their order and their controls are fixed here; the table adds source, files, terms
// link and credit. A model without an entry is still listed, with an empty repository, and
// downloadRefusal then explains why it cannot be fetched. Table entries with other ids are
// ignored.
std::vector<LocalModelDescriptor> makeCatalog(const LocalModelPinTable& table) {
    struct Base {
        const char* id;
        const char* displayName;
        const char* summary;
        LocalModelFamily family;
        LocalModelDescriptor::Controls controls;
        std::int64_t peak;
    };
    // The ids are the keys looked up in the pin table, so renaming one here without renaming it
    // there loses its pins.
    const Base bases[] = {
        {"flux2-klein-4b-q4", "FLUX.2 Klein 4B", "Fast, general-purpose text-to-image.", LocalModelFamily::flux2Klein4B,
         kleinControls(), 9'700'000'000},
        {"z-image-turbo-q4", "Z-Image Turbo", "Photorealistic text-to-image.", LocalModelFamily::zImageTurbo,
         {8, 4, 12, catalogSizes(), {1024, 1024}, std::nullopt}, 10'900'000'000},
        {"z-image-base-q4", "Z-Image Base", "Text-to-image with a negative prompt and guidance.",
         LocalModelFamily::zImageBase,
         {28, 28, 50, catalogSizes(), {1024, 1024}, LocalModelDescriptor::Guidance{3.0, 5.0, 4.0}}, 10'700'000'000},
    };
    std::vector<LocalModelDescriptor> out;
    for (const auto& b : bases) {
        LocalModelDescriptor d;
        d.id = b.id;
        d.displayName = b.displayName;
        d.summary = b.summary;
        d.family = b.family;
        d.quantize = 4;
        d.controls = b.controls;
        d.measuredPeakMemoryBytes = b.peak;
        LocalModelDescriptor::Catalog origin;
        if (const auto* e = table.entry(b.id)) {
            origin.source = e->source;
            origin.files = e->files;
            d.license = {"Apache-2.0", e->termsURL, e->conversionCredit};
        } else {
            d.license = {"Apache-2.0", "", std::nullopt};
        }
        d.origin = origin;
        out.push_back(std::move(d));
    }
    return out;
}

const std::vector<LocalModelDescriptor>& LocalModelDescriptor::catalog() {
    // Must come before the lock, since current takes the same mutex. If the table is replaced
    // between the two lines, the cache is filled for the older one, and the next call sees the
    // difference and builds again.
    auto table = LocalModelPinTable::current();
    std::lock_guard guard(tableMutex());
    auto& cache = catalogCache();
    // Shared pointers compare by address, so the fresh pointer that current makes for the shipped
    // table still equals the cached one.
    if (!cache.models || cache.table != table) {
        // Kept for the rest of the run: references handed out earlier stay valid.
        static std::vector<std::shared_ptr<const std::vector<LocalModelDescriptor>>> kept;
        cache.table = table;
        cache.models = std::make_shared<const std::vector<LocalModelDescriptor>>(makeCatalog(*table));
        kept.push_back(cache.models);
    }
    return *cache.models;
}

// Built once and not changed afterwards, so the pointers that familyWithID returns stay valid for
// the rest of the run.
const std::vector<ImportableModelFamily>& ImportableModelFamily::all() {
    static const std::vector<ImportableModelFamily> families = [] {
        ImportableModelFamily f;
        f.id = "flux2-klein-9b-imported";
        f.displayName = "FLUX.2 Klein 9B";
        f.family = LocalModelFamily::flux2Klein9B;
        f.summary = "Larger, higher-quality general-purpose text-to-image.";
        f.licenseName = "FLUX Non-Commercial License v2.1";
        f.officialRepository = "black-forest-labs/FLUX.2-klein-9B";
        // The required files come from the converter's own list, so the import and the conversion
        // ask for the same set.
        f.releaseFiles = lumagen::kleinReleaseRequiredPaths();
        f.licenseURL = "https://huggingface.co/black-forest-labs/FLUX.2-klein-9B/blob/main/LICENSE.md";
        f.officialPageURL = "https://huggingface.co/black-forest-labs/FLUX.2-klein-9B";
        f.controls = kleinControls();
        f.measuredPeakMemoryBytes = 17'000'000'000;
        f.quantize = 4;
        return std::vector<ImportableModelFamily>{f};
    }();
    return families;
}

// Null for an unknown id, which includes the ids of catalogue models: they are not in this list.
const ImportableModelFamily* ImportableModelFamily::familyWithID(std::string_view id) {
    for (const auto& f : all())
        if (f.id == id) return &f;
    return nullptr;
}

const std::string& localRuntimeLabel() {
    static const std::string label = "Vardel native lumagen (libtorch CPU, Linux build)";
    return label;
}

}  // namespace vardel
