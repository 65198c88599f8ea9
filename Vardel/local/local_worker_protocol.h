#pragma once

// The application's side of the worker protocol: the records written to a worker's standard input
// as one compact JSON line each (keys in a fixed order, "/" written as "\/"), and the typed events
// decoded from the lines the worker prints. Lines that are malformed, of another job or of an
// unknown event are dropped without a trace.

#include "Vardel/local/local_model_family.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace vardel {

class SubprocessWorker;

// A record that cannot be written as JSON: a number that is not finite, text that is not UTF-8.
class LocalWorkerEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LocalWorkerRequest;

// The pins of a model folder's files as the program read them from the model hub (or recorded them
// for a converted model): written as the request's "pins" key, {"revision": …, "files": {path:
// {"size": …, "sha256": …}}}, only when there are any; the worker checks what it loads against them.
struct LocalWorkerPins {
    struct File {
        std::int64_t size = 0;
        std::string sha256;  // 64 lower-case hex digits
        friend bool operator==(const File&, const File&) = default;
    };
    std::string revision;  // 40 lower-case hex digits, or empty
    std::map<std::string, File> files;

    bool empty() const { return revision.empty() && files.empty(); }
    friend bool operator==(const LocalWorkerPins&, const LocalWorkerPins&) = default;
};

// What decides whether a running worker can take a request without loading its model again.
// Paths compare as bytes.
struct LocalWorkerLoadKey {
    LocalModelFamily family = LocalModelFamily::zImageTurbo;
    std::string modelDirectory;
    std::int64_t quantize = 0;
    std::int64_t cacheLimitMB = 0;

    static LocalWorkerLoadKey of(const LocalWorkerRequest& request);
    friend bool operator==(const LocalWorkerLoadKey&, const LocalWorkerLoadKey&) = default;
};

// A generation request: the first line of a generation worker and the payload of every "next".
struct LocalWorkerRequest {
    std::int64_t version = 2;
    std::string jobID;
    LocalModelFamily family = LocalModelFamily::zImageTurbo;
    std::string modelDirectory;
    std::int64_t quantize = 4;
    std::string prompt;
    std::int64_t seed = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t steps = 0;
    std::string outputPath;
    std::int64_t cacheLimitMB = 0;
    std::map<std::string, std::string> textChunks;
    std::optional<std::string> sourceImagePath;
    std::optional<double> imageStrength;
    std::optional<double> guidance;
    std::optional<std::string> negativePrompt;
    bool reuse = false;
    bool preview = false;
    LocalWorkerPins pins;

    friend bool operator==(const LocalWorkerRequest&, const LocalWorkerRequest&) = default;

    // The line with its line feed; throws LocalWorkerEncodingError.
    std::string encodedLine() const;
    // Writes the line to the worker's input; nothing without an input. Throws the encoding error
    // or the write's error.
    void write(SubprocessWorker& worker) const;
    // Reads a request back: optional keys may be missing or null, every other key is required.
    static std::optional<LocalWorkerRequest> decode(std::string_view json);
};

struct LocalWorkerNext {
    std::string type = "next";
    LocalWorkerRequest request;

    friend bool operator==(const LocalWorkerNext&, const LocalWorkerNext&) = default;
    std::string encodedLine() const;
    void write(SubprocessWorker& worker) const;
    static std::optional<LocalWorkerNext> decode(std::string_view json);
};

struct LocalWorkerCancel {
    std::string type = "cancel";

    friend bool operator==(const LocalWorkerCancel&, const LocalWorkerCancel&) = default;
    std::string encodedLine() const;
    void write(SubprocessWorker& worker) const;
    static std::optional<LocalWorkerCancel> decode(std::string_view json);
};

struct LocalWorkerUpscaleRequest {
    std::string type = "upscale";
    std::int64_t version = 2;
    std::string jobID;
    LocalUpscaleFamily family = LocalUpscaleFamily::seedVR2_3B;
    std::string modelDirectory;
    std::string sourceImagePath;
    double scale = 2;
    double softness = 0;
    std::int64_t seed = 0;
    std::string outputPath;
    std::int64_t cacheLimitMB = 0;
    std::map<std::string, std::string> textChunks;
    LocalWorkerPins pins;

    friend bool operator==(const LocalWorkerUpscaleRequest&, const LocalWorkerUpscaleRequest&) = default;
    std::string encodedLine() const;
    void write(SubprocessWorker& worker) const;
    static std::optional<LocalWorkerUpscaleRequest> decode(std::string_view json);
};

struct LocalWorkerConvertRequest {
    enum class Mode { validate, convert };

    std::string type = "convert";
    std::int64_t version = 2;
    std::string jobID;
    LocalModelFamily family = LocalModelFamily::flux2Klein9B;
    std::string sourceDirectory;
    std::string destinationDirectory;
    Mode mode = Mode::validate;
    LocalWorkerPins pins;

    friend bool operator==(const LocalWorkerConvertRequest&, const LocalWorkerConvertRequest&) = default;
    std::string encodedLine() const;
    void write(SubprocessWorker& worker) const;
    static std::optional<LocalWorkerConvertRequest> decode(std::string_view json);
};

std::string_view rawValue(LocalWorkerConvertRequest::Mode mode);

enum class LocalWorkerConvertErrorCode {
    invalidRequest, unsupportedFamily, sourceNotFound, notKlein, unsupportedVariant, missingFile,
    unexpectedFile, sizeMismatch, hashMismatch, invalidFile, outputExists, io, internalFailure
};

std::string_view rawValue(LocalWorkerConvertErrorCode code);
std::optional<LocalWorkerConvertErrorCode> convertErrorCodeFromRaw(std::string_view raw);

// The "code" of a generation or upscale job's error event that the application tells apart; the
// worker leaves it out for every other failure.
enum class LocalWorkerErrorCode { outOfMemory };

std::string_view rawValue(LocalWorkerErrorCode code);
std::optional<LocalWorkerErrorCode> errorCodeFromRaw(std::string_view raw);

// One event of a generation or upscale job.
struct LocalWorkerEvent {
    struct Started {
        bool metal = false;
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct Loaded {
        std::int64_t loadMS = 0;
        friend bool operator==(const Loaded&, const Loaded&) = default;
    };
    struct Progress {
        std::int64_t step = 0;
        std::int64_t total = 0;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    struct Preview {
        std::string path;
        friend bool operator==(const Preview&, const Preview&) = default;
    };
    struct Done {
        std::string outputPath;
        std::int64_t loadMS = 0;
        std::int64_t generationMS = 0;
        std::uint64_t peakFootprint = 0;
        friend bool operator==(const Done&, const Done&) = default;
    };
    struct Error {
        // The worker's own text: for an error of its libraries it can carry their native stack
        // frames, so it is logged, and shown only as localWorkerErrorText words it.
        std::string message;
        // None for a code this application does not know.
        std::optional<LocalWorkerErrorCode> code = std::nullopt;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };

    std::variant<Started, Loaded, Progress, Preview, Done, Error, Cancelled> value;

    friend bool operator==(const LocalWorkerEvent&, const LocalWorkerEvent&) = default;

    // "done", "error" and "cancelled" end a job.
    bool isTerminal() const;
    template <typename T>
    const T* as() const { return std::get_if<T>(&value); }

    // The event of one output line (without its line feed) of the job followed, or nothing.
    static std::optional<LocalWorkerEvent> decode(std::string_view line, std::string_view jobID);
};

// The sentence of a job the worker could not find the memory for.
inline constexpr std::string_view localOutOfMemoryMessage =
    "Not enough memory to make this image. Try a smaller image size or close other apps.";

// What the user is shown of a worker's error event: the memory sentence for an allocation that
// failed; otherwise the worker's text without the native stack its libraries append to theirs
// (from "Exception raised from …" or "frame #0: …" on), white space at its end trimmed.
std::string localWorkerErrorText(const LocalWorkerEvent::Error& error);

struct LocalWorkerConvertEvent {
    struct Validated {
        std::string variant;
        std::int64_t requiredBytes = 0;
        friend bool operator==(const Validated&, const Validated&) = default;
    };
    struct ConvertProgress {
        std::int64_t completedBytes = 0;
        std::int64_t totalBytes = 0;
        std::string phase;
        friend bool operator==(const ConvertProgress&, const ConvertProgress&) = default;
    };
    struct Done {
        std::string outputPath;
        std::int64_t outputBytes = 0;
        std::int64_t durationMS = 0;
        std::uint64_t peakFootprint = 0;
        friend bool operator==(const Done&, const Done&) = default;
    };
    struct Error {
        LocalWorkerConvertErrorCode code = LocalWorkerConvertErrorCode::internalFailure;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };

    std::variant<Validated, ConvertProgress, Done, Error, Cancelled> value;

    friend bool operator==(const LocalWorkerConvertEvent&, const LocalWorkerConvertEvent&) = default;
    template <typename T>
    const T* as() const { return std::get_if<T>(&value); }

    static std::optional<LocalWorkerConvertEvent> decode(std::string_view line, std::string_view jobID);
};

// How a worker process ended. `status` is the exit status, or the signal number when `signaled`.
// `fault` names what the application held against a worker it ended for misbehaving (an output
// line past the cap, a flood of output, an input it never read); empty otherwise.
struct LocalWorkerExit {
    int status = 0;
    bool signaled = false;
    std::string fault;
    friend bool operator==(const LocalWorkerExit&, const LocalWorkerExit&) = default;
};

// What the output of a generation or upscale worker delivers: events, then exactly one exit.
using LocalWorkerOutput = std::variant<LocalWorkerEvent, LocalWorkerExit>;
using LocalWorkerConvertOutput = std::variant<LocalWorkerConvertEvent, LocalWorkerExit>;

// The decoder a generation or upscale worker's reader is built with.
std::optional<LocalWorkerOutput> decodeLocalWorkerOutput(std::string_view line, std::string_view jobID);
std::optional<LocalWorkerConvertOutput> decodeLocalWorkerConvertOutput(std::string_view line, std::string_view jobID);

}  // namespace vardel
