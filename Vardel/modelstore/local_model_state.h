#pragma once

// The published state of one local model, as the interface shows it.

#include <cstdint>
#include <string>

namespace vardel {

struct LocalModelState {
    enum class Kind { notInstalled, downloading, importing, verifying, converting, failed, validating, ready };

    Kind kind = Kind::notInstalled;
    // notInstalled and failed: resumableBytes (what a download left on disk); the progress kinds: completedBytes and totalBytes.
    std::int64_t resumableBytes = 0;
    std::int64_t completedBytes = 0;
    std::int64_t totalBytes = 0;
    // failed: the description of the failure.
    std::string message;
    // failed: the version of the model this build pins is no longer on the hub; the model's main
    // branch can be downloaded instead once the user agrees (LocalModelStore::downloadLatestVersion).
    bool pinnedVersionGone = false;

    static LocalModelState notInstalled(std::int64_t resumableBytes);
    static LocalModelState downloading(std::int64_t completed, std::int64_t total);
    static LocalModelState importing(std::int64_t completed, std::int64_t total);
    static LocalModelState verifying(std::int64_t completed, std::int64_t total);
    static LocalModelState converting(std::int64_t completed, std::int64_t total);
    // resumableBytes: what the failed download keeps on disk for the next try to go on from.
    static LocalModelState failed(std::string message, std::int64_t resumableBytes = 0);
    static LocalModelState validating();
    static LocalModelState ready();

    // A download, import, verification, conversion or validation is under way.
    bool isBusy() const;

    bool operator==(const LocalModelState&) const = default;
};

}  // namespace vardel
