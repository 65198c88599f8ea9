#include "LocalWorker/worker/convert_backend.h"

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if LUMAGEN_WITH_KLEIN_CONVERTER
#include <optional>

#include "LocalWorker/klein/convert/klein_converter.h"
#include "LocalWorker/klein/convert/klein_source_snapshot.h"
#endif
#include "LocalWorker/worker/fake_engine.h"
#include "LocalWorker/worker/klein_conversion_error.h"
#include "LocalWorker/worker/model_engines.h"
#include "LocalWorker/worker/worker_engine.h"

namespace fs = std::filesystem;

namespace lumagen {

bool entryExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string convertingFolderPrefix(const fs::path& destinationDirectory) {
    fs::path destination = destinationDirectory;
    if (!destination.has_filename()) destination = destination.parent_path();
    return "." + destination.filename().string() + ".converting-";
}

namespace {

std::int64_t wholeMilliseconds(const Environment& environment, const char* key, std::int64_t fallback) {
    // fakeDelayMicroseconds parses and clamps the same way; it counts in microseconds.
    return static_cast<std::int64_t>(fakeDelayMicroseconds(environment, key, fallback) / 1000);
}

std::string upperCaseUUID() {
    std::random_device device;
    std::uint8_t bytes[16];
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace

FakeConvertBackend::FakeConvertBackend(const Environment& environment)
    : totalMS(wholeMilliseconds(environment, "VARDEL_WORKER_FAKE_CONVERT_MS", 200)),
      stuckMS(wholeMilliseconds(environment, "VARDEL_WORKER_FAKE_CONVERT_STUCK_MS", 0)) {}

void FakeConvertBackend::requireModelIndex(const fs::path& source) {
    if (!entryExists(source / "model_index.json")) throw KleinConversionError::notKlein("model_index.json is missing");
}

std::pair<std::string, std::int64_t> FakeConvertBackend::inspect(const fs::path& source, const CancelProbe&) {
    requireModelIndex(source);
    return {"flux2-klein-9b", 2000};
}

std::int64_t FakeConvertBackend::requiredBytes(const std::string&) { return 4096; }

std::int64_t FakeConvertBackend::convert(const fs::path& source, const fs::path& destination,
                                         const ConvertProgress& progress, const CancelProbe& isCancelled) {
    requireModelIndex(source);
    if (entryExists(destination)) throw KleinConversionError::outputExists(destination.string());
    fs::create_directories(destination.parent_path());
    fs::path temporary = destination.parent_path() / (convertingFolderPrefix(destination) + upperCaseUUID());
    fs::create_directory(temporary);
    auto removeTemporary = [&] {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
    };
    try {
        {
            std::vector<char> zeros(4096, 0);
            int fd = ::open((temporary / "weights.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw KleinConversionError::io("cannot create weights.bin");
            ssize_t written = ::write(fd, zeros.data(), zeros.size());
            ::close(fd);
            if (written != static_cast<ssize_t>(zeros.size())) throw KleinConversionError::io("cannot write weights.bin");
        }
        for (int step = 1; step <= 20; ++step) {
            sleepMicroseconds(static_cast<std::uint64_t>(totalMS) * 1000 / 20);
            if (isCancelled()) {
                sleepMicroseconds(static_cast<std::uint64_t>(stuckMS) * 1000);
                removeTemporary();
                throw Cancelled();
            }
            progress(step * 100, 2000);
        }
        fs::rename(temporary, destination);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        removeTemporary();
        throw;
    }
    return 4096;
}

#if LUMAGEN_WITH_KLEIN_CONVERTER

namespace {

// The FLUX.2 klein converter. The built-in release leaves the sizes it could not pin unknown; the
// sizes measured by the last inspection stand in for them when the output size is predicted.
class KleinConvertBackend : public ConvertBackend {
public:
    // The built-in 9B release with the revision, sizes and digests the program read from the hub.
    void usePins(const ModelFilePins& pins) override {
        if (pins.empty()) {
            release_.reset();
            return;
        }
        KleinOfficialRelease release = KleinOfficialRelease::klein9B();
        if (!pins.revision.empty()) release.revision = pins.revision;
        for (auto& file : release.requiredFiles)
            if (const auto* pin = pins.file(file.path)) {
                file.byteCount = pin->size;
                file.sha256 = pin->sha256;
            }
        release_ = std::move(release);
    }

    std::pair<std::string, std::int64_t> inspect(const fs::path& source, const CancelProbe& isCancelled) override {
        const auto snapshot = KleinSourceSnapshot::inspect(source, false, release_, isCancelled);
        inspected_ = snapshot.release;
        return {snapshot.variant.rawValue(), snapshot.sourceByteCount()};
    }

    std::int64_t requiredBytes(const std::string& family) override {
        const auto variant = KleinVariant::fromRawValue(family);
        if (!variant) throw KleinConversionError::unsupportedVariant(family);
        if (inspected_ && inspected_->variant == *variant) return KleinConverter::outputByteCount(*inspected_);
        return KleinConverter::outputByteCount(*variant);
    }

    std::int64_t convert(const fs::path& source, const fs::path& destination, const ConvertProgress& progress,
                         const CancelProbe& isCancelled) override {
        KleinProgressFunction report;
        if (progress)
            report = [progress](const KleinConversionProgress& p) { progress(p.completedBytes, p.totalBytes); };
        KleinConverter::Options options;
        options.release = release_;
        options.progress = report;
        options.isCancelled = isCancelled;
        return KleinConverter::convert(source, destination, options).outputByteCount;
    }

private:
    std::optional<KleinOfficialRelease> release_;
    std::optional<KleinOfficialRelease> inspected_;
};

}  // namespace

std::unique_ptr<ConvertBackend> makeKleinConvertBackend() { return std::make_unique<KleinConvertBackend>(); }

#else

namespace {

class UnavailableConvertBackend : public ConvertBackend {
public:
    [[noreturn]] static void unavailable() {
        throw EngineUnavailable("the FLUX.2 klein converter is not built into this worker");
    }
    std::pair<std::string, std::int64_t> inspect(const fs::path&, const CancelProbe&) override { unavailable(); }
    std::int64_t requiredBytes(const std::string&) override { unavailable(); }
    std::int64_t convert(const fs::path&, const fs::path&, const ConvertProgress&, const CancelProbe&) override {
        unavailable();
    }
};

}  // namespace

std::unique_ptr<ConvertBackend> makeKleinConvertBackend() { return std::make_unique<UnavailableConvertBackend>(); }

#endif

}  // namespace lumagen
