/*
 * Chooses an error's user-facing text from its case and payload once, at construction. The
 * constructors pass their arguments through a static text function into std::runtime_error and
 * then keep case and payload in members, so a caller can branch on errorCase() and still show
 * what(). Cases that carry a payload come from named factories, which reach the private
 * constructors; the one-argument constructors leave the payload zero or empty. Equality compares
 * case and payload, from which the text follows.
 */
#include "Vardel/modelstore/local_model_store_error.h"

#include "Vardel/support/byte_count_text.h"

namespace vardel {

namespace {
// Both error classes return these two texts, so a store operation and a transfer report the same
// platform problem in the same words.
const char* const platformProcessorText =
    "Local generation requires a 64-bit processor with the vector extensions that lumagen was built for.";
const char* const platformWorkerText = "Local generation requires the lumagen worker, which is missing or cannot start.";
}  // namespace

// Only insufficientDiskSpace reads the two byte counts; every other case ignores them. Being
// static, it can run before the object's members exist, and callers can get the text without
// building an error.
std::string LocalModelStoreError::description(Case c, std::int64_t needed, std::int64_t available)
{
    switch (c) {
    case Case::insufficientDiskSpace:
        return "Not enough disk space: " + fileSizeText(needed) + " needed, " + fileSizeText(available) +
               " available";
    case Case::requiresAppleSilicon: return platformProcessorText;
    case Case::requiresNewerMacOS: return platformWorkerText;
    case Case::unknownModel: return "Unknown model";
    case Case::anotherDownloadInProgress: return "Another model is downloading";
    case Case::anotherImportInProgress: return "Another model is being imported";
    case Case::anotherVerificationInProgress: return "Another model is being verified";
    // Shares its wording with anotherImportInProgress, so only errorCase() tells the two apart.
    case Case::anotherConversionInProgress: return "Another model is being imported";
    case Case::modelInUse: return "The model is being used for a generation";
    case Case::downloadInProgress: return "The model is downloading";
    case Case::verificationInProgress: return "The model is being verified";
    case Case::conversionInProgress: return "The model is being imported";
    case Case::exportInProgress: return "The model is being exported";
    case Case::storageBusy: return "Model storage is busy; try again in a moment";
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new case lacks its text.
    return {};
}

LocalModelStoreError::LocalModelStoreError(Case c) : LocalModelStoreError(c, 0, 0) {}

LocalModelStoreError::LocalModelStoreError(Case c, std::int64_t needed, std::int64_t available)
    : std::runtime_error(description(c, needed, available)), case_(c), needed_(needed), available_(available)
{
}

LocalModelStoreError LocalModelStoreError::insufficientDiskSpace(std::int64_t needed, std::int64_t available)
{
    return LocalModelStoreError(Case::insufficientDiskSpace, needed, available);
}

LocalModelTransferError::LocalModelTransferError(Case c) : LocalModelTransferError(c, {}, {}) {}

// The base class is initialised before the members, so describe() reads model and paths while they
// are still whole; only afterwards are they moved into the members.
LocalModelTransferError::LocalModelTransferError(Case c, std::string model, std::vector<std::string> paths)
    : std::runtime_error(describe(c, model, paths)), case_(c), model_(std::move(model)), paths_(std::move(paths))
{
}

LocalModelTransferError LocalModelTransferError::incomplete(std::string model, std::vector<std::string> missing)
{
    return LocalModelTransferError(Case::incomplete, std::move(model), std::move(missing));
}

LocalModelTransferError LocalModelTransferError::mismatched(std::string model, std::vector<std::string> files)
{
    return LocalModelTransferError(Case::mismatched, std::move(model), std::move(files));
}

// The problem travels in the model slot, so for this case model() returns a sentence and not a
// model's name.
LocalModelTransferError LocalModelTransferError::unrecognized(std::string problem)
{
    return LocalModelTransferError(Case::unrecognized, std::move(problem), {});
}

// The candidates' names travel in the paths slot, so paths() returns model names here.
LocalModelTransferError LocalModelTransferError::ambiguous(std::vector<std::string> models)
{
    return LocalModelTransferError(Case::ambiguous, {}, std::move(models));
}

std::string LocalModelTransferError::describe(Case c, const std::string& model, const std::vector<std::string>& paths)
{
    std::string joined;
    for (const auto& path : paths) {
        if (!joined.empty()) joined += ", ";
        joined += path;
    }
    switch (c) {
    case Case::incomplete: return model + " is incomplete. Missing: " + joined;
    case Case::mismatched: return model + " has files that differ from the supported version: " + joined;
    case Case::requiresAppleSilicon: return platformProcessorText;
    case Case::requiresNewerMacOS: return platformWorkerText;
    case Case::busy: return "Another model operation is in progress";
    case Case::storageBusy: return "Model storage is busy; try again in a moment";
    case Case::noSupportedModel:
        return "The folder does not contain a supported model. Choose the folder with the model's files (for example "
               "from `hf download … --local-dir`, or a snapshot folder of a Hugging Face cache); a linked file counts "
               "only when the file it links to can be read.";
    case Case::notInstalled: return "The model is not installed";
    case Case::exportNotAllowed:
        return "This model's licence does not allow redistributing its files, so it cannot be exported";
    case Case::unrecognized:
        // Another sentence follows the payload directly, so the payload has to bring its own full
        // stop.
        return "The folder is laid out like a supported model, but its files are not one: " + model +
               " The model hub could not be asked to check them. Choose the folder with the model's files as the "
               "hub serves them.";
    case Case::ambiguous: {
        std::string names;
        // The separator depends on the position: one name gives "A", two give "A and B", three
        // give "A, B and C".
        for (std::size_t i = 0; i < paths.size(); ++i)
            names += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
        return "The folder's files fit " + names +
               " alike, and only the model hub's listing tells them apart, but the hub could not be asked. Import "
               "the folder again when the model hub can be reached.";
    }
    }
    return {};
}

}  // namespace vardel
