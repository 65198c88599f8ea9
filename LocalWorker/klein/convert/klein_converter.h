#pragma once
// Converts an official FLUX.2 klein release folder into the worker's 4-bit pre-quantised model folder
// in one parallel pass: the source is inspected, every output file is created at its final size in a
// hidden temporary folder beside the destination, every weight file is read once (hashed and turned
// into its output tensors by positioned writes), the tokenizer files are derived, the shards synced,
// the result passes the klein loaders' checks, and one no-replace rename publishes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LocalWorker/klein/convert/klein_conversion_progress.h"
#include "LocalWorker/klein/convert/klein_convert_plan.h"
#include "LocalWorker/klein/convert/klein_official_release.h"
#include "LocalWorker/klein/convert/klein_shard_layout.h"

namespace lumagen {

struct KleinConversionResult {
  KleinVariant variant = KleinVariant::klein9B;
  std::filesystem::path outputDirectory;
  int64_t outputByteCount = 0;  // shards, indexes and tokenizer files
  std::string sourceRepository;
  std::string sourceRevision;
  double duration = 0;  // seconds
};

// A shard file open for positioned writes from many threads.
class KleinOutputFile {
public:
  // Creates the file exclusively (mode 0644) and sizes it; io errors "cannot create/size <name>: ...".
  KleinOutputFile(const std::filesystem::path& path, int64_t byteCount);
  ~KleinOutputFile();
  KleinOutputFile(const KleinOutputFile&) = delete;
  KleinOutputFile& operator=(const KleinOutputFile&) = delete;

  // All bytes at the offset (interrupted calls repeated); io "cannot write <name>: <errno text>".
  void write(int64_t offset, const void* bytes, int64_t count) const;
  // io "cannot sync <name>: <errno text>".
  void sync() const;
  void close();
  const std::filesystem::path& path() const { return path_; }

  // Test hook: returns an errno value to make a write fail as the system would, 0 to let it run.
  std::function<int(const std::string& name, int64_t offset)> writeFault;

private:
  std::filesystem::path path_;
  int descriptor_ = -1;
};

struct KleinConverter {
  static constexpr int64_t shardDataLimit = int64_t{1} << 31;
  static constexpr int64_t hashStep = int64_t{8} << 20;
  static constexpr int64_t quantizationChunk = int64_t{8} << 20;

  struct ComponentLayout {
    KleinComponentPlan plan;
    std::vector<KleinShardLayout> shards;
    std::map<std::string, size_t> shardOf;
    std::string index;
  };

  struct Target {
    KleinPlannedTensor tensor;
    KleinOutputFile* file = nullptr;
    int64_t offset = 0;
  };

  struct Options {
    // The release to check against in place of the built-in one of the variant found.
    std::optional<KleinOfficialRelease> release;
    KleinProgressFunction progress;
    KleinCancellationTest isCancelled;
    // Source bytes per quantisation chunk (whole rows; at least one row).
    int64_t quantizationChunkBytes = quantizationChunk;
    // Handed to every output file (tests).
    std::function<int(const std::string& name, int64_t offset)> writeFault;
    // The bytes free for the output in a folder; the file system's figure when empty (tests).
    std::function<int64_t(const std::filesystem::path& folder)> freeBytes;
  };

  static std::vector<ComponentLayout> makeComponentLayouts(const std::vector<KleinComponentPlan>& plans,
                                                           const KleinVariant& variant);
  // The exact bytes a conversion of a source matching the release writes. Throws io when a size it
  // needs is unknown.
  static int64_t outputByteCount(const KleinOfficialRelease& release);
  // The same, from the release's layouts already made.
  static int64_t outputByteCount(const KleinOfficialRelease& release, const std::vector<ComponentLayout>& layouts);
  // klein 4B: unsupportedVariant; klein 9B: the built-in release.
  static int64_t outputByteCount(const KleinVariant& variant);

  static KleinConversionResult convert(const std::filesystem::path& sourceDirectory,
                                       const std::filesystem::path& outputDirectory, const Options& options);
  static KleinConversionResult convert(const std::filesystem::path& sourceDirectory,
                                       const std::filesystem::path& outputDirectory,
                                       const KleinProgressFunction& progress = {},
                                       const KleinCancellationTest& isCancelled = {});

  // "." + name + ".converting-" + an upper-case UUID: whether a folder name is one of ours for the
  // destination name.
  static bool isTemporaryFolderName(const std::string& folderName, const std::string& destinationName);
  // Removes the temporary folders of earlier conversions to this destination that no running
  // conversion holds (each conversion keeps a lock on its own) and that belong to this user.
  static void removeStaleTemporaryFolders(const std::filesystem::path& outputDirectory);

  // The source elements [d0, d1, d2, d3] of 2 bytes each reordered as [d0, d2, d3, d1].
  static std::vector<uint16_t> transposedConv(const uint16_t* source, const std::vector<int64_t>& shape);
};

}  // namespace lumagen
