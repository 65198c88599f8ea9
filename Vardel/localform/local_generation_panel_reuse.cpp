// The panel's reuse of settings: a file's settings (its model matched by name, each value taken
// where the model accepts it, a note for each one it does not), a history entry's settings, and
// the reset to the model's defaults.

#include "Vardel/localform/local_generation_panel_model.h"

#include "Vardel/genfields/settings_reuse.h"

#include "Vardel/localform/local_form_sizes.h"
#include "Vardel/localform/local_generation_panel_model_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace vardel {

using namespace local_panel_internal;

namespace {

using comfyui::AnyCodableValue;

// A whole double without decimals, any other in the shortest form that reads back the same.
std::string numberText(double value) {
    // The finite test comes first so that infinity and NaN go to the general branch, and the limit
    // of 1e15 keeps the digits well within the buffer. 7.0 gives "7", and 3.5 falls through to
    // give "3.5".
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Guidance may be stored as a floating-point number or as an integer, so 4 and 4.0 both give 4.0.
// Any other type counts as no guidance.
std::optional<double> guidanceOf(const GenerationValues& values) {
    const auto it = values.find("guidance");
    if (it == values.end()) return std::nullopt;
    if (const double* d = it->second.asDouble()) return *d;
    if (const std::int64_t* i = it->second.asInt()) return static_cast<double>(*i);
    return std::nullopt;
}

std::string lowered(std::string text) {
    // tolower is only defined for values of unsigned char and EOF, hence the cast before the call:
    // bytes of UTF-8 text can be negative as plain char.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    // Text of nothing but whitespace ends here as an empty string. Without this, substr would be
    // given npos as its start and throw.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

// Gives the repository that appears in brackets in a model's longer spellings. A catalog model has
// its own, a model of an importable family takes the family's official one, and the id stands in
// for the rest.
std::string repositoryOf(const LocalModelDescriptor& model) {
    if (const auto* c = model.catalogOrigin()) return c->source.repository;
    if (const auto* f = ImportableModelFamily::familyWithID(model.id)) return f->officialRepository;
    return model.id;
}

// A signed decimal 64-bit integer: an optional sign and digits, nothing else.
std::optional<std::int64_t> wholeSeed(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars accepts a minus but not a plus, so "+42" is parsed as "42" and "-42" gets its
    // sign back. Keeping the minus in the parsed text also lets the lowest 64-bit value through,
    // whose digits alone would overflow.
    std::string signedText = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto r = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // Digits that do not fit 64 bits end here: 9223372036854775808 is one above the maximum and
    // gives no seed.
    if (r.ec != std::errc() || r.ptr != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

}  // namespace

// Finds the one model that a file's free-text name can mean. The result is empty for a missing or
// blank name, for no match and for several matches, so an ambiguous name never selects a model by
// list order.
std::optional<LocalModelDescriptor> LocalGenerationPanelModel::matchingModel(
    const std::optional<std::string>& name, const std::vector<LocalModelDescriptor>& models) {
    if (!name) return std::nullopt;
    const std::string wanted = lowered(trimmed(*name));
    if (wanted.empty()) return std::nullopt;
    const std::string wantedFile = normalizedModelName(wanted);
    const std::string emDash = "\xE2\x80\x94";
    std::optional<LocalModelDescriptor> found;
    int matches = 0;
    for (const auto& m : models) {
        const std::string repository = repositoryOf(m);
        // Two models with the same display name are told apart by the spelling with the
        // repository, provided their repositories differ. The name is already trimmed and in lower
        // case, so each spelling is lowered before it is compared.
        std::vector<std::string> spellings{m.id, m.displayName, m.displayName + " (" + repository + ")"};
        if (m.isImported()) {
            spellings.push_back(m.displayName + " " + emDash + " Imported");
            spellings.push_back(m.displayName + " (" + repository + ") (Imported)");
        }
        // A file name of the model matches too: a ComfyUI or Automatic1111 file names its checkpoint
        // so, with a folder before it and a model extension.
        const bool byFileName = normalizedModelName(m.id) == wantedFile || normalizedModelName(m.displayName) == wantedFile;
        if (byFileName ||
            std::any_of(spellings.begin(), spellings.end(), [&](const auto& s) { return lowered(s) == wanted; })) {
            // Counted once per model, however many of its spellings fit, so a model whose id
            // equals its display name still has a single match.
            ++matches;
            found = m;
        }
    }
    // found holds the last match, which is meaningful only when it is also the only one.
    return matches == 1 ? found : std::nullopt;
}

// Lays a file's settings over the form as it stands and returns what could not be taken. A value
// that is missing from the file goes to kept by its label, and one that is refused goes to notes
// with the reason. The matched model comes from the caller, and without one the current selection
// stays.
LocalSettingsReport LocalGenerationPanelModel::reuseReport(const LocalFileSettings& s,
                                                           const std::optional<LocalModelDescriptor>& matched) {
    LocalSettingsReport report;
    if (matched) {
        setSelectedModelID(matched->id);
    } else if (s.model) {
        report.notes.push_back("Its model (" + *s.model + ") is not one of the models on this computer, so " +
                               selectedModel().displayName + " stays selected.");
    } else {
        report.notes.push_back("It does not name a model, so " + selectedModel().displayName + " stays selected.");
    }
    // Read after the selection above, so that every range check and note below refers to the model
    // that is now selected.
    const LocalModelDescriptor model = selectedModel();
    GenerationValues v = parameterValues_;
    if (s.prompt) v["prompt"] = AnyCodableValue(*s.prompt);
    else report.kept.push_back("prompt");

    // A file's value the form cannot take is named with the value the form keeps; a field the
    // file has no value for is only listed as kept.
    const auto seed = s.seed ? wholeSeed(*s.seed) : std::nullopt;
    if (seed) {
        // The mode goes to fixed together with the seed, because advanceSeed leaves a fixed seed
        // alone after a submission. In any other mode the reused seed could be replaced.
        v["seed"] = AnyCodableValue(*seed);
        v["seed_mode"] = AnyCodableValue("fixed");
    } else if (s.seed) {
        const std::int64_t* current = intValue(v, "seed");
        report.notes.push_back("Seed: " + *s.seed + " is not a whole number Vardel can use; kept " +
                               (current ? std::to_string(*current) : std::string("a random seed")) + ".");
    } else {
        report.kept.push_back("seed");
    }

    std::optional<ImageSize> size;
    // A size needs both sides. A file with only a width leaves size empty, and the field is then
    // listed as kept.
    if (s.width && s.height) size = ImageSize{*s.width, *s.height};
    // No guidance is passed here, since it is checked separately further down. The notes on size
    // read the size variable, which relies on the check reporting an accepted or rejected size
    // only if one was given.
    const auto check = LocalRangeCheck::of(model, s.steps, size, std::nullopt);
    const std::string enDash = "\xE2\x80\x93";
    if (check.acceptedSteps) {
        v["steps"] = AnyCodableValue(*check.acceptedSteps);
    } else if (s.steps) {
        // The note names the value that stays in effect: the form's own steps, or the model's
        // default when the form has none.
        const std::int64_t* current = intValue(v, "steps");
        report.notes.push_back("Steps: " + std::to_string(*s.steps) + " is outside " + model.displayName + "'s " +
                               std::to_string(model.controls.minimumSteps) + enDash +
                               std::to_string(model.controls.maximumSteps) + "; kept " +
                               std::to_string(current ? *current : model.controls.defaultSteps) + ".");
    } else {
        report.kept.push_back("steps");
    }
    if (check.acceptedSize) {
        v["size"] = AnyCodableValue(sizeText(*check.acceptedSize));
        report.notes.push_back("Size " + std::to_string(size->width) + " \xC3\x97 " + std::to_string(size->height) +
                               " is the image's pixel size; if it was upscaled, set the size it was made at yourself.");
    } else if (check.rejectedSize) {
        const std::string* current = stringValue(v, "size");
        std::string kept = current ? *current : sizeText(model.controls.defaultSize);
        // The multiplication sign takes two bytes in UTF-8, which is why two are replaced. A kept
        // size of 1024×768 is shown as 1024 × 768, like the refused size in the same note.
        if (const auto x = kept.find("\xC3\x97"); x != std::string::npos) kept.replace(x, 2, " \xC3\x97 ");
        report.notes.push_back("Size: " + std::to_string(size->width) + " \xC3\x97 " + std::to_string(size->height) +
                               " is not a size " + model.displayName + " offers; kept " + kept + ".");
    } else {
        report.kept.push_back("size");
    }
    if (const auto& g = model.controls.guidance) {
        // When the file's model was matched, a missing negative prompt means an empty one, so text
        // left in the form does not affect the reused settings. Without a match the form's text
        // stays and is reported as kept.
        if (s.negativePrompt) v["negativePrompt"] = AnyCodableValue(*s.negativePrompt);
        else if (matched) v["negativePrompt"] = AnyCodableValue("");
        else report.kept.push_back("negative prompt");
        // Both ends of the range are accepted. With a range of 1 to 10, a guidance of 10 is taken
        // and 10.5 produces a note.
        const auto inRange = s.guidanceScale && std::isfinite(*s.guidanceScale) && *s.guidanceScale >= g->minimum &&
                             *s.guidanceScale <= g->maximum;
        if (inRange) {
            v["guidance"] = AnyCodableValue(*s.guidanceScale);
        } else if (s.guidanceScale) {
            const double* current = doubleValue(v, "guidance");
            report.notes.push_back("Guidance: " + numberText(*s.guidanceScale) + " is outside " + model.displayName +
                                   "'s " + numberText(g->minimum) + enDash + numberText(g->maximum) + "; kept " +
                                   numberText(current ? *current : g->defaultValue) + ".");
        } else {
            report.kept.push_back("guidance");
        }
    }
    // Collects the values that the file has but the form has no field for, to be named in a single
    // note. Negative prompt and guidance belong here only when the model has no guidance control,
    // as the block above handles them otherwise.
    std::vector<std::string> unused;
    if (s.negativePrompt && !model.controls.guidance) unused.push_back("negative prompt");
    // For a matched model, the sampler "euler" in any letter case goes unmentioned. Every other
    // sampler is listed, and so is euler when the model was not matched.
    if (s.sampler && (!matched || lowered(*s.sampler) != "euler")) unused.push_back("sampler");
    if (s.scheduler) unused.push_back("scheduler");
    if (s.guidanceScale && !model.controls.guidance) unused.push_back("guidance");
    if (s.denoise) unused.push_back("denoise");
    if (!unused.empty()) {
        std::string joined;
        for (const auto& label : unused) joined += (joined.empty() ? "" : ", ") + label;
        report.notes.push_back(model.displayName + " has no setting for: " + joined + ".");
    }
    setParameterValues(std::move(v));
    return report;
}

// Reuse and reset.

LocalReuseResult LocalGenerationPanelModel::applyReusedSettings(const std::optional<std::string>& modelID,
                                                                const std::string& modelName,
                                                                const GenerationValues& values) {
    // Unlike reuseReport, this builds a new set of values from nothing, so a value the model
    // refuses is simply left out and its default applies. The form is not touched until the end,
    // so a failure leaves the panel as it was.
    LocalReuseResult result;
    const auto model = modelID ? store_->descriptor(*modelID) : std::nullopt;
    if (!model) {
        result.failure = "The model it used (" + modelName + ") is no longer available.";
        return result;
    }
    GenerationValues v;
    // Set whether or not the entry has a seed, so that a reused seed is not moved on by the next
    // submission.
    v["seed_mode"] = AnyCodableValue("fixed");
    if (auto it = values.find("prompt"); it != values.end()) v["prompt"] = it->second;
    if (const double* d = doubleValue(values, "denoise")) v["denoise"] = AnyCodableValue(*d);
    if (const std::int64_t* s = intValue(values, "seed")) v["seed"] = AnyCodableValue(*s);

    std::optional<std::int64_t> steps;
    if (const std::int64_t* s = intValue(values, "steps")) steps = *s;
    std::optional<ImageSize> imageSize;
    const std::int64_t* width = intValue(values, "width");
    const std::int64_t* height = intValue(values, "height");
    // The entry holds width and height as separate integers, while the form holds one size text.
    // They are joined for the range check and written through sizeText afterwards.
    if (width && height) imageSize = ImageSize{*width, *height};
    const std::optional<double> guidance = guidanceOf(values);
    const auto check = LocalRangeCheck::of(*model, steps, imageSize, guidance);

    if (check.acceptedSteps) v["steps"] = AnyCodableValue(*check.acceptedSteps);
    if (check.acceptedSize) v["size"] = AnyCodableValue(sizeText(*check.acceptedSize));
    if (model->controls.guidance) {
        // An entry that has guidance but no negative prompt gets an empty one. This holds even if
        // that guidance is then refused as out of range.
        if (const std::string* n = stringValue(values, "negativePrompt")) v["negativePrompt"] = AnyCodableValue(*n);
        else if (guidance) v["negativePrompt"] = AnyCodableValue("");
        if (check.acceptedGuidance) v["guidance"] = AnyCodableValue(*check.acceptedGuidance);
        if (check.rejectedGuidance)
            result.notes.push_back("A guidance of " + numberText(*check.rejectedGuidance) + " is outside " +
                                   model->displayName + "'s range, so its default is used.");
    }
    if (check.rejectedSteps)
        result.notes.push_back(std::to_string(*check.rejectedSteps) + " steps is outside " + model->displayName +
                               "'s range, so its default is used.");
    if (check.rejectedSize)
        result.notes.push_back(std::to_string(check.rejectedSize->width) + " \xC3\x97 " +
                               std::to_string(check.rejectedSize->height) +
                               " is no longer offered, so the default size is used.");
    // The model is selected before the values are stored, because they were checked against this
    // model's limits and not those of the previous selection.
    setSelectedModelID(model->id);
    setParameterValues(std::move(v));
    result.succeeded = true;
    return result;
}

void LocalGenerationPanelModel::resetToModelDefaults() {
    GenerationValues values = defaultValues();
    // Only the prompt survives a reset. Steps, size and the rest are left out of the map, and a
    // missing entry means the model's default, as in effectiveSteps.
    if (auto it = parameterValues_.find("prompt"); it != parameterValues_.end()) values["prompt"] = it->second;
    setParameterValues(std::move(values));
}

}  // namespace vardel
