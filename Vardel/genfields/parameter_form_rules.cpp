/*
 * Pure functions behind the parameter form, working on a TemplateParameter and the map of stored
 * values, which is keyed by parameter id. orderedParameters() sorts the fields into groups and its
 * result feeds parameterRows(), which pairs them. The texts and the stepping share the same
 * helpers for bounds, default and grid, so the range a label states is the one a step is clamped
 * to. Stored values are never changed here: steppedValue() returns the new value and leaves
 * storing it to the caller.
 */
#include "Vardel/genfields/parameter_form_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

namespace vardel {

namespace {

using Kind = ParameterType::Kind;

// Has static storage, so the span that allModelListKinds() returns stays valid for the whole run.
constexpr std::array<ModelListKind, 7> kKinds{ModelListKind::checkpoint, ModelListKind::diffusionModel,
                                              ModelListKind::sampler, ModelListKind::scheduler,
                                              ModelListKind::weightDtype, ModelListKind::clipModel, ModelListKind::vae};

bool isNumber(const ParameterType& type) { return type.kind() == Kind::int_ || type.kind() == Kind::double_; }
bool isSamplingField(const std::string& name) { return name == "steps" || name == "cfg" || name == "denoise"; }

// The sort key of orderedParameters(), which visits groups 0 to 3; a parameter given any other
// number would vanish from the form.
int group(const TemplateParameter& p) {
    switch (p.type.kind()) {
    case Kind::text: return 0;
    case Kind::checkpoint:
    case Kind::diffusionModel:
    case Kind::weightDtype:
    case Kind::clipModel:
    case Kind::vae: return 1;
    case Kind::string:
    case Kind::selection: return 2;
    case Kind::int_:
    // Number fields are split by name: steps, cfg and denoise join seed, sampler and scheduler,
    // while the rest, such as width, stay with the general fields.
    case Kind::double_: return isSamplingField(p.fieldName) ? 3 : 2;
    case Kind::seed:
    case Kind::sampler:
    case Kind::scheduler: return 3;
    }
    return 2;
}

// Anything that is not an int is read through the double bounds, so callers pass number parameters
// only. Int bounds beyond 2^53 may be rounded by the conversion.
double lowerBound(const TemplateParameter& p) {
    return p.type.kind() == Kind::int_ ? static_cast<double>(p.type.intMin()) : p.type.doubleMin();
}
double upperBound(const TemplateParameter& p) {
    return p.type.kind() == Kind::int_ ? static_cast<double>(p.type.intMax()) : p.type.doubleMax();
}

// std::to_chars ignores the locale, so the decimal separator is a point everywhere.
std::string shortest(double value) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc()) return {};
    return std::string(buffer.data(), end);
}

// Nearest integer, halves away from zero, of a finite double.
double nearest(double value) { return std::round(value); }

}  // namespace

std::span<const ModelListKind> allModelListKinds() { return kKinds; }

std::vector<TemplateParameter> orderedParameters(const std::vector<TemplateParameter>& parameters) {
    std::vector<TemplateParameter> ordered;
    ordered.reserve(parameters.size());
    // One pass per group keeps template order inside a group without needing a stable sort.
    for (int g = 0; g < 4; ++g)
        for (const TemplateParameter& p : parameters)
            if (group(p) == g) ordered.push_back(p);
    return ordered;
}

std::vector<ParameterRow> parameterRows(const std::vector<TemplateParameter>& ordered) {
    std::vector<ParameterRow> rows;
    std::set<std::string> shown;
    for (const TemplateParameter& p : ordered) {
        // Skips a partner already placed in an earlier row, and also a repeated id.
        if (shown.count(p.id)) continue;
        std::string partnerName;
        // Only the leading field looks for a partner. A scheduler reached before its sampler
        // therefore takes a row of its own, and the sampler then finds it already shown.
        if (p.fieldName == "width") partnerName = "height";
        else if (p.fieldName == "steps") partnerName = "cfg";
        // ComfyUI's sampler nodes call the input "sampler_name": the leader answers to both names,
        // or no template made from a ComfyUI graph would ever pair its sampler.
        else if (p.fieldName == "sampler" || p.fieldName == "sampler_name") partnerName = "scheduler";
        ParameterRow row{p, std::nullopt};
        if (!partnerName.empty()) {
            for (const TemplateParameter& candidate : ordered) {
                // p is not in shown yet at this point, so its own id has to be excluded
                // separately.
                if (candidate.fieldName == partnerName && !shown.count(candidate.id) && candidate.id != p.id) {
                    row.second = candidate;
                    break;
                }
            }
        }
        shown.insert(row.first.id);
        if (row.second) shown.insert(row.second->id);
        rows.push_back(std::move(row));
    }
    return rows;
}

double numberStep(const TemplateParameter& p) {
    if (p.type.kind() == Kind::int_) return (p.fieldName == "width" || p.fieldName == "height") ? 8 : 1;
    // A denoise from 0 to 1 steps by 0.05, a cfg from 1 to 30 by 0.5.
    return upperBound(p) - lowerBound(p) <= 1 ? 0.05 : 0.5;
}

double numberDefault(const TemplateParameter& p) {
    const auto& v = p.defaultValue;
    // Stays empty for a default that is no number, or for a text that numberValue() cannot read;
    // the lower bound then stands in, as it does for a default that is not finite.
    std::optional<double> number;
    if (const auto* d = v.asDouble()) number = *d;
    else if (const auto* i = v.asInt()) number = static_cast<double>(*i);
    else if (v.isString()) number = numberValue(v);
    if (number && std::isfinite(*number)) return *number;
    return lowerBound(p);
}

std::string formNumberText(double value) {
    if (!std::isfinite(value)) return shortest(value);
    // Whole numbers avoid shortest(), which picks an exponent when that is shorter: 100000 would
    // come out as "1e+05". The buffer holds the longest case, since the largest double has 309
    // digits.
    if (value == std::trunc(value)) {
        std::array<char, 400> buffer{};
        std::snprintf(buffer.data(), buffer.size(), "%.0f", value);
        return buffer.data();
    }
    return shortest(value);
}

std::string rangeText(const TemplateParameter& p) {
    return "Range " + formNumberText(lowerBound(p)) + "\u2013" + formNumberText(upperBound(p)) + " \u00b7 default " +
           formNumberText(numberDefault(p));
}

std::optional<std::string> parameterHelp(const TemplateParameter& p) {
    // Number fields are explained by field name, all others by type, so a text parameter that
    // happens to be called "steps" gets no help.
    if (isNumber(p.type)) {
        if (p.fieldName == "steps") return "Recommended steps; more steps take longer.";
        if (p.fieldName == "cfg")
            return "How closely the image follows the prompt. Higher is more literal, lower is looser and more varied.";
        if (p.fieldName == "denoise")
            return "How much of the starting image is repainted. 1 replaces everything, lower keeps more of the original.";
        return std::nullopt;
    }
    switch (p.type.kind()) {
    case Kind::sampler:
        return "The algorithm that turns noise into the image. Different samplers give different detail and speed.";
    case Kind::scheduler:
        return "How the noise is spread across the steps. It changes the look and how many steps are needed.";
    case Kind::weightDtype:
        return "Numeric precision the model loads in. Default is safe; fp8 uses less memory but may lose some quality.";
    default: return std::nullopt;
    }
}

std::string numberLabelInfo(const TemplateParameter& p) {
    std::string info = rangeText(p);
    if (const auto help = parameterHelp(p)) info += "\n\n" + *help;
    return info;
}

// Guards the std::clamp calls in steppedValue(), whose behaviour is undefined when the lower bound
// exceeds the upper. Equal bounds pass, and each step then gives that one value.
bool hasSteppableRange(const TemplateParameter& p) {
    const double lo = lowerBound(p), hi = upperBound(p);
    return std::isfinite(lo) && std::isfinite(hi) && lo <= hi;
}

// Returns a reference into p or values, so both must outlive its use.
const comfyui::AnyCodableValue& shownValue(const TemplateParameter& p, const GenerationValues& values) {
    const auto found = values.find(p.id);
    return found == values.end() ? p.defaultValue : found->second;
}

std::string fieldText(const TemplateParameter& p, const GenerationValues& values) {
    if (const auto* s = shownValue(p, values).asString()) return *s;
    return {};
}

std::string numberFieldText(const TemplateParameter& p, const GenerationValues& values) {
    const auto& v = shownValue(p, values);
    if (const auto* d = v.asDouble()) {
        if (!std::isfinite(*d)) return {};
        // The ".0" marks a double field even when its value is whole: 7 shows as "7.0" and 7.25 as
        // "7.25".
        if (*d == std::trunc(*d)) {
            std::array<char, 400> buffer{};
            std::snprintf(buffer.data(), buffer.size(), "%.1f", *d);
            return buffer.data();
        }
        return shortest(*d);
    }
    if (const auto* i = v.asInt()) return std::to_string(*i);
    if (const auto* s = v.asString()) return *s;
    return {};
}

// Picks a starting number, rounds it to the nearest grid point, moves delta points on, clamps, and
// converts back to the field's own type. The grid counts from zero, not from the lower bound.
std::optional<comfyui::AnyCodableValue> steppedValue(const TemplateParameter& p, const GenerationValues& values,
                                                     int delta) {
    if (!isNumber(p.type) || !hasSteppableRange(p)) return std::nullopt;
    // The default is the start unless a finite number is stored, so a half-typed text such as
    // "abc" does not block stepping.
    double current = numberDefault(p);
    if (const auto found = values.find(p.id); found != values.end()) {
        const auto& v = found->second;
        std::optional<double> stored;
        if (const auto* i = v.asInt()) stored = static_cast<double>(*i);
        else if (const auto* d = v.asDouble()) stored = *d;
        else if (v.isString()) stored = numberValue(v);
        if (stored && std::isfinite(*stored)) current = *stored;
    }
    const double lo = lowerBound(p), hi = upperBound(p);
    // Far outside the range the grid arithmetic loses meaning (and 9e30 ÷ 8 has no integer
    // neighbour to snap to): the value is clamped first, which a step would end at anyway.
    current = std::clamp(current, lo - 1e6, hi + 1e6);
    const double s = numberStep(p);
    double next;
    if (s >= 1) {
        // With a grid of 8, a stored 100 is 12.5 steps, which rounds to 13; one step up gives 14 *
        // 8 = 112.
        next = (delta + nearest(current / s)) * s;
    } else {
        // For steps below 1 the grid is counted in whole parts per unit, here 20 for 0.05.
        // Dividing at the end gives the double nearest to the decimal: 3 / 20 is 0.15, whereas 3 *
        // 0.05 is 0.15000000000000002 and would show like that in the field. A stored 0.33 becomes
        // 6.6, rounds to 7, and one step up gives 8 / 20 = 0.4.
        const double k = nearest(1 / s);
        next = (delta + nearest(current * k)) / k;
    }
    // A bound need not lie on the grid: with a maximum of 2050, a step up from 2048 reaches 2056
    // and ends at 2050.
    next = std::clamp(next, lo, hi);
    if (p.type.kind() == Kind::int_) {
        // The bounds as doubles may round past what an int64 holds: the ends are the bounds themselves.
        if (next >= static_cast<double>(p.type.intMax())) return comfyui::AnyCodableValue(p.type.intMax());
        if (next <= static_cast<double>(p.type.intMin())) return comfyui::AnyCodableValue(p.type.intMin());
        return comfyui::AnyCodableValue(static_cast<std::int64_t>(nearest(next)));
    }
    return comfyui::AnyCodableValue(next);
}

}  // namespace vardel
