#pragma once

// The errors of the local model store's operations. Each carries its case and the text the user
// reads (what()).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardel {

class LocalModelStoreError : public std::runtime_error {
public:
    enum class Case {
        insufficientDiskSpace,
        requiresAppleSilicon,  // on Linux: the processor lacks what the worker was built for
        requiresNewerMacOS,    // on Linux: the worker is missing or cannot start
        unknownModel,
        anotherDownloadInProgress,
        anotherImportInProgress,
        anotherVerificationInProgress,
        anotherConversionInProgress,
        modelInUse,
        downloadInProgress,
        verificationInProgress,
        conversionInProgress,
        exportInProgress,
        storageBusy,
    };

    explicit LocalModelStoreError(Case c);
    static LocalModelStoreError insufficientDiskSpace(std::int64_t needed, std::int64_t available);

    Case errorCase() const { return case_; }
    std::int64_t needed() const { return needed_; }
    std::int64_t available() const { return available_; }

    bool operator==(const LocalModelStoreError& other) const
    {
        return case_ == other.case_ && needed_ == other.needed_ && available_ == other.available_;
    }

    static std::string description(Case c, std::int64_t needed = 0, std::int64_t available = 0);

private:
    LocalModelStoreError(Case c, std::int64_t needed, std::int64_t available);
    Case case_;
    std::int64_t needed_ = 0;
    std::int64_t available_ = 0;
};

// The errors of an import from a folder and of an export.
class LocalModelTransferError : public std::runtime_error {
public:
    enum class Case {
        incomplete,
        mismatched,
        requiresAppleSilicon,
        requiresNewerMacOS,
        busy,
        storageBusy,
        noSupportedModel,
        notInstalled,
        exportNotAllowed,
        // Laid out as a catalogue model, but its files' own headers fit none (the hub could not
        // be asked): the payload is what is wrong, as a sentence.
        unrecognized,
        // Its files' headers fit more than one catalogue model and the hub could not be asked:
        // the payload lists the models' names.
        ambiguous,
    };

    explicit LocalModelTransferError(Case c);
    static LocalModelTransferError incomplete(std::string model, std::vector<std::string> missing);
    static LocalModelTransferError mismatched(std::string model, std::vector<std::string> files);
    static LocalModelTransferError unrecognized(std::string problem);
    static LocalModelTransferError ambiguous(std::vector<std::string> models);

    Case errorCase() const { return case_; }
    const std::string& model() const { return model_; }
    const std::vector<std::string>& paths() const { return paths_; }

    bool operator==(const LocalModelTransferError& other) const
    {
        return case_ == other.case_ && model_ == other.model_ && paths_ == other.paths_;
    }

private:
    LocalModelTransferError(Case c, std::string model, std::vector<std::string> paths);
    static std::string describe(Case c, const std::string& model, const std::vector<std::string>& paths);
    Case case_;
    std::string model_;
    std::vector<std::string> paths_;
};

}  // namespace vardel
