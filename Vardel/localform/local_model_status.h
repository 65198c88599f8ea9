#pragma once

// What a local model's install state looks like wherever it is shown: the status row (a label or
// a progress bar, byte counts, the buttons of the state) and the status icon (one small symbol
// with its help text), as plain records that the views render. A model without a recorded state
// is not installed with nothing to resume.

#include "Vardel/local/local_model_catalog.h"
#include "Vardel/modelstore/local_model_state.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vardel {

// Why an installed catalogue model carries the note that the model hub has not checked its files.
inline constexpr const char* uncheckedModelHint =
    "The model hub could not be asked when these files were imported, so they were checked only against their own "
    "headers. They are checked against the hub's listing when Vardel can reach it.";

enum class LocalModelStatusTone { secondary, tertiary, red, green };
// downloadLatest: the model's main branch, after the user agrees (its pinned version is gone).
enum class LocalModelStatusAction { none, download, cancel, downloadLatest };

struct LocalModelStatusProgress {
    std::int64_t value = 0;
    std::int64_t total = 1;  // never below 1
    bool indeterminate = false;
    friend bool operator==(const LocalModelStatusProgress&, const LocalModelStatusProgress&) = default;
};

struct LocalModelStatusRowRecord {
    // The first line: a label (with its symbol) or a small button.
    std::optional<std::string> label;
    std::optional<std::string> symbol;
    LocalModelStatusTone tone = LocalModelStatusTone::secondary;
    // An error hint beside the label.
    std::optional<std::string> errorHint;
    // Why the last download failed, shown on the row under the label.
    std::optional<std::string> reason;
    std::optional<std::string> buttonTitle;
    std::optional<std::string> buttonHelp;
    LocalModelStatusAction buttonAction = LocalModelStatusAction::none;
    std::optional<LocalModelStatusProgress> progress;
    // The detail under the bar; for a download the live detail instead (downloadDetail).
    std::optional<std::string> detail;
    bool downloadDetail = false;
    std::int64_t completed = 0;
    std::int64_t total = 0;
    // Under an installed model whose later import failed (red), or whose files the model hub has
    // not checked (secondary).
    std::optional<std::string> warningLine;
    std::optional<std::string> warningHint;
    LocalModelStatusTone warningTone = LocalModelStatusTone::red;

    friend bool operator==(const LocalModelStatusRowRecord&, const LocalModelStatusRowRecord&) = default;
};

struct LocalModelStatusIconRecord {
    // None: nothing is shown (a ready model).
    std::optional<std::string> symbol;
    std::optional<LocalModelStatusProgress> ring;
    LocalModelStatusTone tone = LocalModelStatusTone::secondary;
    std::string help;
    std::string accessibilityLabel;
    LocalModelStatusAction action = LocalModelStatusAction::none;
    bool isVisible() const { return symbol.has_value() || ring.has_value(); }

    friend bool operator==(const LocalModelStatusIconRecord&, const LocalModelStatusIconRecord&) = default;
};

// listingRefusal: the hub refused to list the files of a model whose size is not known; it is
// said where the size would be (the row's reason, the icon's help).
LocalModelStatusRowRecord localModelStatusRow(const LocalModelDescriptor& model, const LocalModelState& state,
                                              const std::optional<std::string>& conversionError, bool actionsBeside,
                                              const std::optional<std::string>& listingRefusal = std::nullopt);
LocalModelStatusIconRecord localModelStatusIcon(const LocalModelDescriptor& model, const LocalModelState& state,
                                                const std::optional<std::string>& conversionError,
                                                const std::optional<std::string>& listingRefusal = std::nullopt);

// "Downloading <c> of <t>"; "Downloading <c> (size not yet known)" while the total is not known.
std::string downloadDetailText(std::int64_t completed, std::int64_t total);
// The model's size, or "size not yet known" for a catalogue model whose files have not been listed.
std::string modelSizeText(const LocalModelDescriptor& model);

}  // namespace vardel
