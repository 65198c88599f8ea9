#pragma once

// What local generation knows about its models before any file is on disk: the built-in models
// with their generation controls, the family that can be imported by conversion, and the value
// types the model store and the generation backend pass around. The integrity pins of the
// built-in models (repository, revision, every file's size and digest) are data: one pin table
// shipped inside the program, loaded on first use, replaceable for tests. What the table does not
// ship is read from the model hub when the model is downloaded (Vardel/modelstore/hub_pins.h).

#include "Vardel/local/local_model_family.h"

#include <QByteArray>
#include <QDateTime>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vardel {

struct ImageSize {
    enum class Orientation { square, landscape, portrait };
    enum class AspectRatio { square, portrait, portrait2x3, portrait9x16, landscape, landscape3x2, landscape16x9 };

    std::int64_t width = 0;
    std::int64_t height = 0;

    friend bool operator==(const ImageSize&, const ImageSize&) = default;
    friend auto operator<=>(const ImageSize&, const ImageSize&) = default;

    // "1024 × 1024 (1:1)".
    std::string aspectLabel() const;
    // "1024×768" (U+00D7, no spaces; empty pieces dropped); none for anything else.
    static std::optional<ImageSize> parsing(std::string_view text);
};

inline constexpr ImageSize::AspectRatio allAspectRatios[] = {
    ImageSize::AspectRatio::square,       ImageSize::AspectRatio::portrait,     ImageSize::AspectRatio::portrait2x3,
    ImageSize::AspectRatio::portrait9x16, ImageSize::AspectRatio::landscape,    ImageSize::AspectRatio::landscape3x2,
    ImageSize::AspectRatio::landscape16x9};

std::string_view rawValue(ImageSize::AspectRatio ratio);
std::optional<ImageSize::AspectRatio> aspectRatioFromRaw(std::string_view raw);
double widthToHeight(ImageSize::AspectRatio ratio);
// "1:1", "3:4", …
std::string_view label(ImageSize::AspectRatio ratio);
ImageSize::Orientation orientation(ImageSize::AspectRatio ratio);
// The ratio nearest in logarithm, ties to the earlier; square for a zero or negative side.
ImageSize::AspectRatio nearestAspectRatio(std::int64_t width, std::int64_t height);
// The candidate nearest in logarithm (square when within 0.04 and offered); none for a zero side
// or no candidates.
std::optional<ImageSize::AspectRatio> closestAspectRatio(std::int64_t width, std::int64_t height,
                                                         const std::vector<ImageSize::AspectRatio>& candidates);

struct LocalModelFile {
    std::string path;  // relative, "/" between components
    std::int64_t size = 0;
    std::string sha256;

    friend bool operator==(const LocalModelFile&, const LocalModelFile&) = default;
};

struct ImportedModelInfo {
    std::vector<LocalModelFile> files;
    std::string contentDigest;
    std::string libraryRevision;
    QDateTime importedAt;

    friend bool operator==(const ImportedModelInfo&, const ImportedModelInfo&) = default;

    static ImportedModelInfo empty();
    // SHA-256 of "path sha256\n" over the files sorted by path; sizes take no part.
    static std::string contentDigestOf(const std::vector<LocalModelFile>& files);
    // {"files":[…],"contentDigest":…,"libraryRevision":…,"importedAt":ISO 8601}.
    QByteArray toJSON() const;
    // Reads "importedAt", or the older "acknowledgedAt" when it is missing or null.
    static std::optional<ImportedModelInfo> fromJSON(const QByteArray& json);
};

struct LocalModelDescriptor {
    struct Source {
        std::string repository;  // "owner/name" on the hub
        std::string revision;    // 40 lower-case hex digits; empty when the pin is unknown
        friend bool operator==(const Source&, const Source&) = default;
        // The hub's address, the repository, "/resolve/", the revision, "/", the file's path.
        std::string downloadURL(const LocalModelFile& file) const;
    };
    struct Catalog {
        Source source;
        std::vector<LocalModelFile> files;
        friend bool operator==(const Catalog&, const Catalog&) = default;
    };
    struct License {
        std::string name;
        std::string termsURL;
        std::optional<std::string> conversionCredit;
        friend bool operator==(const License&, const License&) = default;
    };
    struct Guidance {
        double minimum = 0;
        double maximum = 0;
        double defaultValue = 0;
        friend bool operator==(const Guidance&, const Guidance&) = default;
    };
    struct Controls {
        int defaultSteps = 0;
        int minimumSteps = 0;
        int maximumSteps = 0;
        std::vector<ImageSize> sizes;
        ImageSize defaultSize;
        std::optional<Guidance> guidance;
        friend bool operator==(const Controls&, const Controls&) = default;
    };
    using Origin = std::variant<Catalog, ImportedModelInfo>;

    std::string id;
    std::string displayName;
    std::string summary;
    LocalModelFamily family = LocalModelFamily::zImageTurbo;
    std::int64_t quantize = 4;
    Origin origin;
    License license;
    Controls controls;
    std::int64_t measuredPeakMemoryBytes = 0;
    // False while a catalogue model's file values are only what the files themselves say: imported
    // from a folder while the model hub did not answer.
    bool checkedAgainstHub = true;

    friend bool operator==(const LocalModelDescriptor&, const LocalModelDescriptor&) = default;

    bool isImported() const { return std::holds_alternative<ImportedModelInfo>(origin); }
    const Catalog* catalogOrigin() const { return std::get_if<Catalog>(&origin); }
    const ImportedModelInfo* importedOrigin() const { return std::get_if<ImportedModelInfo>(&origin); }
    // Every listed file counted, duplicates included.
    std::int64_t totalBytes() const;
    // The catalogue files with one entry per digest, first kept; empty for an imported model.
    std::vector<LocalModelFile> blobFiles() const;
    // A catalogue model that names its hub repository: what the program does not ship of its pins
    // (the revision, the files' sizes and digests) is read from the hub when it is downloaded.
    bool isDownloadable() const;
    // Whether the revision and every file's size and digest are known before anything is asked.
    bool hasShippedPins() const;
    // Whether totalBytes() is the model's size: an imported model's, or a catalogue model whose files
    // are known (shipped, or read from the hub). A catalogue model that lists no files yet is not.
    bool isSizeKnown() const;
    // Why it cannot be downloaded; empty when it can.
    std::string downloadRefusal() const;

    // The built-in models, in catalogue order, pinned by the shared pin table.
    static const std::vector<LocalModelDescriptor>& catalog();
};

struct ImportableModelFamily {
    std::string id;
    std::string displayName;
    LocalModelFamily family = LocalModelFamily::flux2Klein9B;
    std::string summary;
    std::string licenseName;
    std::string licenseURL;
    std::string officialRepository;
    std::string officialPageURL;
    LocalModelDescriptor::Controls controls;
    std::int64_t measuredPeakMemoryBytes = 0;
    std::int64_t quantize = 4;

    static const std::vector<ImportableModelFamily>& all();
    // The family whose id this is, or null.
    static const ImportableModelFamily* familyWithID(std::string_view id);
};

struct LocalModelReservation {
    struct Download {
        std::string modelID;
        friend bool operator==(const Download&, const Download&) = default;
    };
    struct Importing {
        std::optional<std::string> modelID;
        friend bool operator==(const Importing&, const Importing&) = default;
    };
    struct Verifying {
        std::string modelID;
        friend bool operator==(const Verifying&, const Verifying&) = default;
    };
    struct Converting {
        std::string modelID;
        friend bool operator==(const Converting&, const Converting&) = default;
    };
    using Kind = std::variant<Download, Importing, Verifying, Converting>;

    QUuid token;
    Kind kind;

    friend bool operator==(const LocalModelReservation&, const LocalModelReservation&) = default;
};

// How the model store learns which models generation uses or is about to use.
class LocalModelUseCoordinating {
public:
    virtual ~LocalModelUseCoordinating() = default;
    virtual std::set<std::string> modelIDsInUse() const = 0;
};

// The pins of the built-in models, read from the shipped table (or a test's).
class LocalModelPinTable {
public:
    struct Entry {
        LocalModelDescriptor::Source source;
        std::vector<LocalModelFile> files;  // only the files whose size and digest are known
        std::optional<std::string> conversionCredit;
        std::string termsURL;
    };

    // Throws std::runtime_error with a clear text for a table that does not read.
    static LocalModelPinTable parse(const QByteArray& json);
    // The table shipped inside the program.
    static const LocalModelPinTable& shipped();
    // The table catalog() uses; the shipped one unless replaced.
    static std::shared_ptr<const LocalModelPinTable> current();
    // Replaces the table catalog() uses from now on (tests); null goes back to the shipped one.
    static void replaceCurrent(std::shared_ptr<const LocalModelPinTable> table);

    // A development build's own pins: a table in the shipped table's form whose models are
    // catalogue models, each pinned whole (a revision and the size and digest of every one of the
    // catalogue's files), optionally with "loopbackCertificate", the absolute path of the
    // certificates that https servers on the loopback address are checked against. The result is
    // this table with those models' pins replaced. Throws std::runtime_error saying what is wrong
    // with a table that is malformed or partial.
    LocalModelPinTable withDevelopmentPins(const QByteArray& json) const;
    // Reads the development table at file (at most 1 MiB) over the shipped table and makes it
    // current(). Returns why it was refused, in which case nothing changed; empty when it was used.
    static std::string useDevelopmentTable(const std::filesystem::path& file);

    std::string hubBaseURL = "https://huggingface.co/";
    std::vector<std::pair<std::string, Entry>> entries;
    // Development tables only: the certificates a loopback https server is checked against.
    std::optional<std::filesystem::path> loopbackCertificate;

    const Entry* entry(std::string_view modelID) const;
};

// The built-in models as a pin table makes them.
std::vector<LocalModelDescriptor> makeCatalog(const LocalModelPinTable& table);

// The eleven files of every built-in model, in path order.
const std::vector<std::string>& catalogFilePaths();
// The seventeen sizes every built-in model offers, in menu order.
const std::vector<ImageSize>& catalogSizes();

// Names the worker runtime in job values and result metadata.
const std::string& localRuntimeLabel();

}  // namespace vardel
