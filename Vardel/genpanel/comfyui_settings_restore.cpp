/*
 * Moves recorded media settings onto the values of one ComfyUI template and reports what could not
 * be moved. restoreComfyUISettings fills a ComfyUISettingsRestorer and applyMediaSettings runs the
 * steps over it. A step looks up its parameter in the template, then writes the value into
 * r.values, records the field as kept with or without a note, or adds its label to r.unused when
 * the template has no such field. The last note is built from r.unused, so it has to follow the
 * steps. settingsReuseSummary then turns the notes into the text the user reads.
 */
#include "Vardel/genpanel/comfyui_settings_restore.h"

#include "Vardel/support/text_folding.h"

#include <charconv>
#include <cmath>

namespace vardel {

namespace {

using Kind = ParameterType::Kind;
using comfyui::AnyCodableValue;

// Template order decides when several parameters match. The pointer refers into t.parameters, so
// it is good only while the template stays in place and unchanged.
const TemplateParameter* firstWhere(const WorkflowTemplate& t, auto predicate) {
    for (const TemplateParameter& p : t.parameters)
        if (predicate(p)) return &p;
    return nullptr;
}

// The separator depends on the text so far, not on the position: {"a", "b"} gives "a, b", while an
// empty first item leaves no leading separator.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// The value a field keeps, as the form shows it; the template's default when the form has none.
std::string keptValue(const ComfyUISettingsRestorer& r, const TemplateParameter& p) {
    // Read from r.values, so the text reflects what earlier steps have already written. It goes
    // into the "kept" notes, which is why an empty string is spelled "empty" and a boolean "on" or
    // "off".
    const auto it = r.values.find(p.id);
    const AnyCodableValue& v = it != r.values.end() ? it->second : p.defaultValue;
    if (const auto* i = v.asInt()) return std::to_string(*i);
    if (const auto* d = v.asDouble()) return decimalText(*d);
    if (const auto* t = v.asString()) return t->empty() ? std::string("empty") : *t;
    if (const auto* b = v.asBool()) return *b ? "on" : "off";
    return "its value";
}

void applyText(ComfyUISettingsRestorer& r, const std::optional<std::string>& text, std::string_view role,
               const std::string& label) {
    // One matching field takes the text, even an empty text, which clears it. With several fields
    // there is no telling which one is meant, so none is touched and a note says so.
    const auto found = promptParameters(*r.workflowTemplate, role);
    if (!text) {
        // Without a recorded text, only a single clear field is listed as kept; with none or
        // several there is nothing definite to name.
        if (found.size() == 1) r.record(found.front(), label, std::nullopt);
        return;
    }
    if (found.size() == 1) {
        r.values[found.front()->id] = AnyCodableValue(*text);
    } else if (found.size() > 1) {
        r.report.notes.push_back("The template has several " + lowercased(label) + " fields, so it was not applied.");
    } else {
        r.unused.push_back(lowercased(label));
    }
}

// The recorded seed as a whole number: base 10 with an optional sign, nothing else, no overflow,
// not negative.
std::optional<std::int64_t> wholeSeed(std::string_view text) {
    // std::from_chars accepts a minus sign but not a plus, so a plus is taken off first: "+42"
    // gives 42.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "42.0", the error check refuses
    // 9223372036854775808, one above the int64 maximum, and the last test refuses "-5". Leading
    // spaces fail too, as from_chars does not skip them.
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

void applySeed(ComfyUISettingsRestorer& r, const MediaGenerationSettings& settings) {
    // Found by kind and not by field name, so the first seed parameter of the template is used
    // whatever it is called.
    const TemplateParameter* p = firstWhere(*r.workflowTemplate, [](const auto& p) { return p.type.kind() == Kind::seed; });
    if (!p) {
        if (settings.seed) r.unused.push_back("seed");
        return;
    }
    const std::optional<std::int64_t> seed = settings.seed ? wholeSeed(*settings.seed) : std::nullopt;
    if (seed) {
        // A reused seed is locked, so the next image uses exactly this one.
        r.values[p->id] = AnyCodableValue(*seed);
        r.values[p->id + "_mode"] = AnyCodableValue("fixed");
        return;
    }
    // Stays empty when the file has no seed; a note is written only for a seed that is there but
    // cannot be read, such as "12abc".
    std::optional<std::string> note;
    if (settings.seed)
        note = "Seed: " + *settings.seed + " is not a whole number Vardel can use; kept " + keptValue(r, *p) + ".";
    r.record(p, "Seed", note);
}

void applyInteger(ComfyUISettingsRestorer& r, std::optional<std::int64_t> value, std::string_view fieldName,
                  const std::string& label) {
    // Both the field name and the kind have to match: a "steps" parameter that is not an integer
    // counts as no field at all.
    const TemplateParameter* p = firstWhere(*r.workflowTemplate, [&](const auto& p) {
        return p.fieldName == fieldName && p.type.kind() == Kind::int_;
    });
    if (!p) {
        if (value) r.unused.push_back(lowercased(label));
        return;
    }
    if (!value) {
        r.record(p, label, std::nullopt);
        return;
    }
    // Both bounds are inclusive: with a range of 1 to 150, a value of 150 is applied and 151 is
    // kept out with a note.
    const std::int64_t min = p->type.intMin(), max = p->type.intMax();
    const std::string range = std::to_string(min) + "\u2013" + std::to_string(max);
    const std::string kept = "; kept " + keptValue(r, *p) + ".";
    // Tested before the range itself, since no value fits an inverted range and the note would
    // otherwise blame the value instead of the template.
    if (min > max) {
        r.record(p, label, label + ": " + std::to_string(*value) + " could not be checked, as this template's range " +
                               range + " has its minimum above its maximum" + kept);
    } else if (min <= *value && *value <= max) {
        r.values[p->id] = AnyCodableValue(*value);
    } else {
        r.record(p, label, label + ": " + std::to_string(*value) + " is outside this template's " + range + kept);
    }
}

void applyDecimal(ComfyUISettingsRestorer& r, std::optional<double> value, std::string_view fieldName,
                  const std::string& label) {
    const TemplateParameter* p = firstWhere(*r.workflowTemplate, [&](const auto& p) {
        return p.fieldName == fieldName && p.type.kind() == Kind::double_;
    });
    if (!p) {
        if (value) r.unused.push_back(lowercased(label));
        return;
    }
    if (!value) {
        r.record(p, label, std::nullopt);
        return;
    }
    const double min = p->type.doubleMin(), max = p->type.doubleMax();
    const std::string range = decimalText(min) + "\u2013" + decimalText(max);
    const std::string kept = "; kept " + keptValue(r, *p) + ".";
    // NaN and the infinities are turned away first, so the range tests below compare finite values
    // only.
    if (!std::isfinite(*value)) {
        r.record(p, label, label + ": " + decimalText(*value) + " is not a number Vardel can use" + kept);
    } else if (!(min <= max)) {
        // The condition is written as !(min <= max) and not min > max, so a NaN bound also ends
        // here: comparisons with NaN are false.
        r.record(p, label, label + ": " + decimalText(*value) + " could not be checked, as this template's range " +
                               range + " has its minimum above its maximum" + kept);
    } else if (min <= *value && *value <= max) {
        r.values[p->id] = AnyCodableValue(*value);
    } else {
        r.record(p, label, label + ": " + decimalText(*value) + " is outside this template's " + range + kept);
    }
}

void applyDenoise(ComfyUISettingsRestorer& r, std::optional<double> denoise) {
    // A LoadImage node is the sign that the template works from an input image, where a denoise
    // below 1 has something to keep.
    const bool loadsImage = std::any_of(r.workflowTemplate->workflow.begin(), r.workflowTemplate->workflow.end(),
                                        [](const auto& node) { return node.second.classType == "LoadImage"; });
    // A recorded 0.4 on a template without LoadImage is therefore explained and kept out. A
    // denoise of 1, or a missing one, goes through applyDecimal like other decimals, as does a
    // template without a denoise field, so that it is listed as unused.
    if (denoise && *denoise < 1 && !loadsImage) {
        if (const TemplateParameter* p = firstWhere(*r.workflowTemplate, [](const auto& p) { return p.fieldName == "denoise"; })) {
            r.record(p, "Denoise",
                     "Denoise: " + decimalText(*denoise) +
                         " applies to an input or upscaled image, which Reuse Settings does not carry; kept " +
                         keptValue(r, *p) + ".");
            return;
        }
    }
    applyDecimal(r, denoise, "denoise", "Denoise");
}

// An inverted range, such as 2048 to 512, admits no value, so applySize then reports the size as
// outside and keeps the current one.
bool within(const TemplateParameter& p, std::int64_t value) {
    return p.type.intMin() <= value && value <= p.type.intMax();
}

void applySize(ComfyUISettingsRestorer& r, const MediaGenerationSettings& settings) {
    const auto intField = [&](std::string_view name) {
        return firstWhere(*r.workflowTemplate, [&](const auto& p) { return p.fieldName == name && p.type.kind() == Kind::int_; });
    };
    const TemplateParameter* widthParameter = intField("width");
    const TemplateParameter* heightParameter = intField("height");
    // Width and height are treated as one setting: a template with just one of the two fields
    // takes neither and lists "size" as unused.
    if (!widthParameter || !heightParameter) {
        if (settings.width || settings.height) r.unused.push_back("size");
        return;
    }
    // Half a size is not applied either. Both fields are recorded as kept, even if the file does
    // hold one of the numbers.
    if (!settings.width || !settings.height) {
        r.record(widthParameter, "Width", std::nullopt);
        r.record(heightParameter, "Height", std::nullopt);
        return;
    }
    const std::int64_t width = *settings.width, height = *settings.height;
    // Both have to fit before either is written, so a new width is not paired with an old height.
    // With ranges up to 2048, a recorded 1024 × 4096 changes nothing.
    if (within(*widthParameter, width) && within(*heightParameter, height)) {
        r.values[widthParameter->id] = AnyCodableValue(width);
        r.values[heightParameter->id] = AnyCodableValue(height);
        r.report.notes.push_back(upscaledSizeNote(width, height));
        return;
    }
    // One record under "Width" speaks for the pair, since its text names both kept values; a
    // second for the height would repeat it.
    r.record(widthParameter, "Width",
             "Size: " + std::to_string(width) + " \u00d7 " + std::to_string(height) +
                 " is outside this template's width and height ranges; kept " + keptValue(r, *widthParameter) +
                 " \u00d7 " + keptValue(r, *heightParameter) + ".");
}

void applyListed(ComfyUISettingsRestorer& r, const std::optional<std::string>& name, Kind kind,
                 const std::vector<std::string>& list, const std::string& label) {
    const TemplateParameter* p = firstWhere(*r.workflowTemplate, [&](const auto& p) { return p.type.kind() == kind; });
    if (!p) {
        if (name) r.unused.push_back(lowercased(label));
        return;
    }
    if (!name) {
        r.record(p, label, std::nullopt);
        return;
    }
    // The matched list entry is stored, not the name as the file spells it, so the field holds a
    // name taken from the server's list.
    if (const auto match = matchingModelName(*name, list)) {
        r.values[p->id] = AnyCodableValue(*match);
        return;
    }
    const std::string kept = "; kept " + keptValue(r, *p) + ".";
    // An empty list means there was nothing to compare with, so the note says the name could not
    // be checked and does not call it unknown.
    if (!list.empty())
        r.record(p, label, label + ": " + *name + " is not one ComfyUI lists" + kept);
    else
        r.record(p, label, label + ": " + *name + " could not be checked, as ComfyUI is not connected" + kept);
}

}  // namespace

std::vector<const TemplateParameter*> promptParameters(const WorkflowTemplate& workflowTemplate, std::string_view role) {
    std::vector<const TemplateParameter*> found;
    for (const TemplateParameter& p : workflowTemplate.parameters) {
        if (p.type.kind() != Kind::text && p.type.kind() != Kind::string) continue;
        // An id with neither word leaves this empty, which equals neither "positive" nor
        // "negative", so applyText does not find such a field.
        std::string_view parameterRole;
        if (p.role) {
            parameterRole = *p.role == PromptRole::positivePrompt ? "positive" : "negative";
        } else {
            const std::string id = lowercased(p.id);
            // "negative" has to be tested first: an id like "negative_prompt" contains both words
            // and would otherwise count as positive.
            if (id.find("negative") != std::string::npos) parameterRole = "negative";
            else if (id.find("prompt") != std::string::npos) parameterRole = "positive";
        }
        if (parameterRole == role) found.push_back(&p);
    }
    return found;
}

std::string decimalText(double value) {
    // Non-finite values get fixed words here because std::to_chars would write its own "nan" and
    // "inf" into the user's notes.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "infinity" : "-infinity";
    // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
    // the result's error code is not looked at.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void applyMediaSettings(ComfyUISettingsRestorer& r, const MediaGenerationSettings& settings) {
    if (!r.workflowTemplate) return;
    applyText(r, settings.prompt, "positive", "Prompt");
    applyText(r, settings.negativePrompt, "negative", "Negative prompt");
    applySeed(r, settings);
    applyInteger(r, settings.steps ? std::optional<std::int64_t>(*settings.steps) : std::nullopt, "steps", "Steps");
    applyDecimal(r, settings.guidanceScale, "cfg", "CFG scale");
    applyDenoise(r, settings.denoise);
    applySize(r, settings);
    // Worked out before restoreModel, which gets a pointer to this local and both model lists, so
    // that it can consider either kind of model.
    const ComfyUISettingsRestorer::OtherKind other =
        ComfyUISettingsRestorer::otherModelKind(r.lists.checkpoints, r.lists.diffusionModels);
    r.restoreModel(settings.model, "Model", &other, r.lists.checkpoints, r.lists.diffusionModels);
    applyListed(r, settings.sampler, Kind::sampler, r.lists.samplers, "Sampler");
    applyListed(r, settings.scheduler, Kind::scheduler, r.lists.schedulers, "Scheduler");
    // Gathers the labels the steps left behind into one sentence. For a template named Portrait it
    // could read "Portrait has no setting for: negative prompt, cfg scale."
    if (!r.unused.empty())
        r.report.notes.push_back(r.workflowTemplate->name + " has no setting for: " + joined(r.unused, ", ") + ".");
}

ComfyUISettingsRestorer restoreComfyUISettings(const MediaGenerationSettings& settings,
                                               const WorkflowTemplate& workflowTemplate, GenerationValues current,
                                               ComfyUISettingsRestorer::Lists lists) {
    ComfyUISettingsRestorer restorer;
    // The returned restorer keeps this address, so the template has to outlive it. The values and
    // lists are taken by value: the form is unchanged until the caller puts restorer.values back.
    restorer.workflowTemplate = &workflowTemplate;
    restorer.values = std::move(current);
    restorer.lists = std::move(lists);
    restorer.report.notes = {noTemplateInFileNote};
    applyMediaSettings(restorer, settings);
    return restorer;
}

std::string settingsReuseSummary(const std::string& fileName, const std::string& destination,
                                 const std::vector<std::string>& notes, const std::vector<std::string>& kept) {
    std::vector<std::string> sentences;
    sentences.push_back("Settings from " + fileName + " are in " + destination + ". Nothing has been generated.");
    for (const std::string& note : notes) sentences.push_back(note);
    // Fields without a recorded value share one sentence, as in "Not in the file, so kept as they
    // were: Seed, Steps."
    if (!kept.empty()) sentences.push_back("Not in the file, so kept as they were: " + joined(kept, ", ") + ".");
    sentences.push_back("Review before you generate: the file may not record every setting, model version or workflow.");
    return joined(sentences, " ");
}

}  // namespace vardel
