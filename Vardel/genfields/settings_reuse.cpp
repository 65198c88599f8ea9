/*
 * Carries a recorded model name over to a template's model field and words the messages for what
 * could not be carried over. restoreModel finds the field, looks the name up through
 * matchingModelName, and then either writes the matched entry into values or leaves the field
 * alone and reports through record. A setting without a field goes into unused instead. The
 * results gather in the restorer's members, so one restorer serves one pass and is read
 * afterwards.
 */
#include "Vardel/genfields/settings_reuse.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vardel {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values, which bytes outside ASCII can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string normalizedModelName(std::string_view name) {
    std::string_view last;
    std::size_t start = 0;
    // Runs one step past the end so that the last segment is closed like the others. Empty
    // segments are skipped: "models/Base/" gives "Base".
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (i > start) last = name.substr(start, i - start);
            start = i + 1;
        }
    }
    // A name made only of separators has no segment and stands for itself.
    if (last.empty()) last = name;
    static constexpr std::array<std::string_view, 6> kExtensions{"safetensors", "ckpt", "pt", "pth", "gguf", "bin"};
    if (const auto dot = last.rfind('.'); dot != std::string_view::npos) {
        const std::string extension = lowered(last.substr(dot + 1));
        // Just a known extension is cut, so the version in "base.v1" stays.
        // "SDXL\Base.v1.safetensors" ends as "base.v1", and "a.ckpt.pt" loses only ".pt".
        if (std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end()) last = last.substr(0, dot);
    }
    return lowered(last);
}

std::optional<std::string> matchingModelName(std::string_view name, const std::vector<std::string>& list) {
    // An exact hit wins before names are normalized, so it is found even when other entries would
    // agree with it loosely.
    if (std::find(list.begin(), list.end(), name) != list.end()) return std::string(name);
    const std::string wanted = normalizedModelName(name);
    std::optional<std::string> found;
    for (const std::string& entry : list) {
        if (normalizedModelName(entry) != wanted) continue;
        // Two different entries leave no way to choose: "x.ckpt" against "a/x.ckpt" and "b/x.ckpt"
        // gives none. The same entry listed twice is no conflict.
        if (found && *found != entry) return std::nullopt;
        found = entry;
    }
    return found;
}

std::string upscaledSizeNote(std::int64_t width, std::int64_t height) {
    return "Size " + std::to_string(width) + " \u00d7 " + std::to_string(height) +
           " is the image\u2019s pixel size; if it was upscaled, set the size it was made at yourself.";
}

void ComfyUISettingsRestorer::record(const TemplateParameter* parameter, const std::string& label,
                                     const std::optional<std::string>& note) {
    // A note says what happened to the file's value and what the field kept; only fields the file
    // has no value for are listed as kept.
    if (note) report.notes.push_back(*note);
    else report.kept.push_back(parameter ? parameter->label : label);
}

ComfyUISettingsRestorer::OtherKind ComfyUISettingsRestorer::otherModelKind(const std::vector<std::string>& checkpoints,
                                                                          const std::vector<std::string>& diffusionModels) {
    // The lists are captured by copy, so the returned function can outlive the arguments.
    return [checkpoints, diffusionModels](const ParameterType& type) -> std::pair<std::string, std::vector<std::string>> {
        if (type.kind() == ParameterType::Kind::checkpoint) return {"diffusion model", diffusionModels};
        return {"checkpoint", checkpoints};
    };
}

void ComfyUISettingsRestorer::restoreModel(const std::optional<std::string>& model, const std::string& label,
                                           const OtherKind* otherKind, const std::vector<std::string>& checkpoints,
                                           const std::vector<std::string>& diffusionModels) {
    const TemplateParameter* parameter = nullptr;
    if (workflowTemplate) {
        // The first model field in template order is the only one restored; later ones are left as
        // they are.
        for (const TemplateParameter& p : workflowTemplate->parameters) {
            if (p.type.kind() == ParameterType::Kind::checkpoint || p.type.kind() == ParameterType::Kind::diffusionModel) {
                parameter = &p;
                break;
            }
        }
    }
    if (!parameter) {
        // With neither a field nor a recorded model there is nothing to report.
        if (model) unused.push_back(lowered(label));
        return;
    }
    if (!model) {
        record(parameter, label, std::nullopt);
        return;
    }
    const bool isCheckpoint = parameter->type.kind() == ParameterType::Kind::checkpoint;
    const std::vector<std::string>& own = isCheckpoint ? checkpoints : diffusionModels;
    if (const auto match = matchingModelName(*model, own)) {
        // Stores the list's spelling, not the file's, so the value is one the server listed. A
        // success adds no note.
        values[parameter->id] = *match;
        return;
    }
    const auto current = values.find(parameter->id);
    const comfyui::AnyCodableValue& shown = current != values.end() ? current->second : parameter->defaultValue;
    const std::string* shownName = shown.asString();
    // Names what the field goes on showing: its current value, or the parameter's default when
    // none is set. It is joined to the end of either kind of note, as in "Model: a is not one
    // ComfyUI lists; kept b."
    const std::string kept = "; kept " + (shownName && !shownName->empty() ? *shownName : std::string("empty")) + ".";
    // Both the pointer and the function behind it may be empty; the check for the other kind is
    // then skipped.
    if (otherKind && *otherKind) {
        const auto [kind, otherList] = (*otherKind)(parameter->type);
        if (matchingModelName(*model, otherList)) {
            const std::string templateName = workflowTemplate ? workflowTemplate->name : std::string();
            record(parameter, label,
                   label + ": " + *model + " is a " + kind + " in ComfyUI, which " + templateName + " does not load" +
                       kept + " Choose a template with a " + kind + " setting and use the settings again.");
            return;
        }
    }
    // An empty list is taken to mean that no server has answered, so the name is called unchecked
    // and not unknown.
    if (!own.empty())
        record(parameter, label, label + ": " + *model + " is not one ComfyUI lists" + kept);
    else
        record(parameter, label, label + ": " + *model + " could not be checked, as ComfyUI is not connected" + kept);
}

}  // namespace vardel
