#pragma once
// The inspection of a release folder before anything is converted: it is a distilled FLUX.2 klein
// pipeline of a variant that has a pinned release, every required file is there at its pinned size
// and digest, no stray file lies in the component folders, and every weight file's header holds
// exactly the tensors the component plans read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "LocalWorker/klein/convert/klein_conversion_progress.h"
#include "LocalWorker/klein/convert/klein_convert_plan.h"
#include "LocalWorker/klein/convert/klein_official_release.h"

namespace lumagen {

struct KleinSourceSnapshot {
  std::filesystem::path directory;
  KleinVariant variant = KleinVariant::klein9B;
  // The release checked against, its unknown byte counts replaced by the sizes found.
  KleinOfficialRelease release;
  bool weightHashesVerified = false;

  // `release` absent: the built-in release of the variant found. Throws KleinConversionError.
  static KleinSourceSnapshot inspect(const std::filesystem::path& directory, bool verifyWeightHashes,
                                     const std::optional<KleinOfficialRelease>& release = std::nullopt,
                                     const KleinCancellationTest& isCancelled = {});

  // The bytes of the weight files: the pass's progress total.
  int64_t sourceByteCount() const { return release.weightByteCount(); }

  // The variant the configuration files describe: the released 9B and 4B numbers, or the given
  // release's architecture when one is given.
  static KleinVariant detectVariant(const std::filesystem::path& directory, const KleinOfficialRelease* release);
  static void checkFiles(const std::filesystem::path& directory, const KleinOfficialRelease& release);
  static void checkTensorHeaders(const std::filesystem::path& directory, const KleinOfficialRelease& release,
                                 const std::vector<KleinComponentPlan>& plans);
  // -1 when the size cannot be read.
  static int64_t fileSize(const std::filesystem::path& file);
};

}  // namespace lumagen
