// The value rules of templates: resolution, the form's messages, the server-list check, filling
// the graph and the job's prompt text.

#include "Vardel/generation/workflow_template.h"

#include <QString>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vardel {

namespace {

using comfyui::AnyCodableValue;
using Kind = ParameterType::Kind;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Goes through QString so that Unicode white space is trimmed as well as ASCII.
std::string trimmed(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString();
}

// An optional "+" or "-" and decimal digits only; none on overflow or any other text.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // A second sign, a decimal point or an inner space ends here, so "+-5", "3.0" and "1 000" are
    // no integers.
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        // The negative range reaches one further than the positive one. A magnitude of int64Max +
        // 1 has no positive std::int64_t to negate, so it maps straight to int64Min.
        if (magnitude > static_cast<std::uint64_t>(int64Max) + 1) return std::nullopt;
        return magnitude == static_cast<std::uint64_t>(int64Max) + 1 ? int64Min : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(int64Max)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> saturatedTruncation(double value) {
    if (std::isnan(value)) return std::nullopt;
    // The literal is 2^63, the first double above the range; int64Max itself has no exact double.
    // -2^63 is exact and still fits, so the lower test is strict. Casting a value outside these
    // limits would be undefined, and infinities end at the limits too.
    if (value >= 9223372036854775808.0) return int64Max;
    if (value < -9223372036854775808.0) return int64Min;
    return static_cast<std::int64_t>(std::trunc(value));
}

// A bound in a message: no decimals when it has no fraction, else the shortest exact text.
std::string boundText(double value) {
    // "%.0f" of the largest double takes 309 digits, so sign and terminator fit as well. A bound
    // of 1.0 reads "1" and 0.05 reads "0.05".
    char buffer[400];
    if (std::isfinite(value) && value == std::trunc(value)) {
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
        return buffer;
    }
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminating zero, so the string is made from the range.
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// Null means the key is absent, which callers treat differently from a blank value. The pointer
// leads into values and lasts only as long as that entry.
const AnyCodableValue* lookup(const GenerationValues& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

}  // namespace

// Numbers and text follow different rules: the double 3.7 is cut to 3, but the text "3.7" gives
// none. Blank text also gives none, so resolvedValue moves on to the default.
std::optional<std::int64_t> wholeNumber(const AnyCodableValue& value) {
    if (const auto* i = value.asInt()) return *i;
    if (const auto* d = value.asDouble()) return saturatedTruncation(*d);
    if (const auto* s = value.asString()) {
        const std::string text = trimmed(*s);
        if (text.empty()) return std::nullopt;
        return parseInteger(text);
    }
    return std::nullopt;
}

std::optional<double> numberValue(const AnyCodableValue& value) {
    double result = 0;
    if (const auto* i = value.asInt()) {
        result = static_cast<double>(*i);
    } else if (const auto* d = value.asDouble()) {
        result = *d;
    } else if (const auto* s = value.asString()) {
        std::string text = trimmed(*s);
        // A decimal comma is accepted, so "0,75" reads as 0.75. "1,000.5" turns into "1.000.5" and
        // fails below, since not all of it can be read.
        for (char& c : text)
            if (c == ',') c = '.';
        std::string_view view = text;
        // from_chars reads no leading "+"; a second sign after it stays an error.
        if (!view.empty() && view.front() == '+' && view.size() > 1 && view[1] != '-' && view[1] != '+')
            view.remove_prefix(1);
        if (view.empty()) return std::nullopt;
        const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), result);
        // The whole text has to be used up, so "12px" is no number.
        if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // NaN and infinity ("nan", "inf", 1e999) are no usable numbers.
    if (!std::isfinite(result)) return std::nullopt;
    return result;
}

bool isBlankText(const AnyCodableValue& value) {
    // Only text can be blank; a value of another kind gives false.
    const auto* s = value.asString();
    return s && trimmed(*s).empty();
}

bool hasDotComponent(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        // Each piece is trimmed before the test, so "a/ .b" counts as well. A dot inside a piece,
        // as in "a/b.c", does not.
        if (slash > start && trimmed(std::string(text.substr(start, slash - start))).starts_with('.')) return true;
        start = slash + 1;
    }
    return false;
}

std::optional<std::int64_t> truncatedInt(double value) { return saturatedTruncation(value); }

// ---- TemplateParameter ----

AnyCodableValue TemplateParameter::resolvedValue(const AnyCodableValue* value) const {
    switch (type.kind()) {
    case Kind::int_: {
        // Tries the value, then the default, then the minimum. The clamp comes after that, so a
        // default outside the range is corrected too. With a default of 20 and a range of 1 to
        // 100, "abc" gives 20 and "500" gives 100.
        std::optional<std::int64_t> n;
        if (value) n = wholeNumber(*value);
        if (!n) n = wholeNumber(defaultValue);
        std::int64_t result = n.value_or(type.intMin());
        result = std::min(result, type.intMax());
        // The minimum is applied last and therefore wins if the two bounds ever cross.
        result = std::max(result, type.intMin());
        return result;
    }
    case Kind::double_: {
        std::optional<double> x;
        if (value) x = numberValue(*value);
        if (!x) x = numberValue(defaultValue);
        double result = x.value_or(type.doubleMin());
        // numberValue never returns NaN, so a NaN here can only be a doubleMin() used for lack of
        // any number; the maximum then takes its place. Comparisons with a NaN bound are false, so
        // such a bound changes nothing.
        result = std::isnan(result) ? type.doubleMax() : std::min(result, type.doubleMax());
        if (type.doubleMin() > result) result = type.doubleMin();
        return result;
    }
    case Kind::seed: {
        std::optional<std::int64_t> n;
        if (value) n = wholeNumber(*value);
        if (!n) n = wholeNumber(defaultValue);
        // A seed has only a lower limit: "-5" becomes 0, as does a seed when neither value nor
        // default can be read.
        return std::max<std::int64_t>(n.value_or(0), 0);
    }
    case Kind::string:
        if (isFilenamePrefix()) {
            const AnyCodableValue& chosen = value ? *value : defaultValue;
            // A prefix is never repaired, only replaced as a whole: ".x" with the default "out"
            // gives "out", and the fixed name is used when the default is refused too. A value
            // that is not text passes unchanged.
            if (!filenamePrefixError(chosen)) return chosen;
            if (defaultValue.isString() && !filenamePrefixError(defaultValue)) return defaultValue;
            return AnyCodableValue("Vardel");
        }
        [[fallthrough]];
    default: return value ? *value : defaultValue;
    }
}

std::optional<std::string> TemplateParameter::valueError(const AnyCodableValue* value) const {
    // A missing value is no error, because resolvedValue puts the default in its place.
    if (!value) return std::nullopt;
    switch (type.kind()) {
    case Kind::int_: {
        const auto n = wholeNumber(*value);
        if (!n) return label + (isBlankText(*value) ? " is required" : " must be a whole number");
        // Tests the number as entered. resolvedValue would quietly clamp it, so this message is
        // how the form learns that it is out of range.
        if (*n < type.intMin() || *n > type.intMax())
            return label + " must be between " + std::to_string(type.intMin()) + " and " +
                   std::to_string(type.intMax());
        return std::nullopt;
    }
    case Kind::double_: {
        const auto x = numberValue(*value);
        if (!x) return label + (isBlankText(*value) ? " is required" : " must be a number");
        if (*x < type.doubleMin() || *x > type.doubleMax())
            return label + " must be between " + boundText(type.doubleMin()) + " and " + boundText(type.doubleMax());
        return std::nullopt;
    }
    // Seeds have their own rule, because blank text is allowed for them.
    case Kind::seed: return seedError(*value);
    case Kind::string: return isFilenamePrefix() ? filenamePrefixError(*value) : std::nullopt;
    default: return std::nullopt;
    }
}

std::optional<std::string> TemplateParameter::seedError(const AnyCodableValue& value) const {
    const auto* s = value.asString();
    // Only text is checked. A negative number stored as a number gets no message and is raised to
    // 0 by resolvedValue.
    if (!s) return std::nullopt;
    const std::string text = trimmed(*s);
    // Blank is accepted, since the seed then comes from the default.
    if (text.empty()) return std::nullopt;
    const auto n = parseInteger(text);
    if (n && *n >= 0) return std::nullopt;
    return label + " must be a whole number from 0 to 9223372036854775807";
}

std::optional<std::string> TemplateParameter::filenamePrefixError(const AnyCodableValue& value) const {
    const auto* s = value.asString();
    if (!s) return std::nullopt;
    if (trimmed(*s).empty()) return label + " is required";
    if (hasDotComponent(*s)) return label + " must not start with a dot";
    return std::nullopt;
}

std::optional<std::string> TemplateParameter::promptTarget() const {
    // An explicit role wins over the id, and any role other than positivePrompt counts as
    // negative.
    if (role) return role == PromptRole::positivePrompt ? "positive" : "negative";
    const std::string lowered = QString::fromStdString(id).toLower().toStdString();
    // "negative" has to be looked for first: "negative_prompt" contains "prompt" too and would
    // otherwise be taken as positive.
    if (lowered.find("negative") != std::string::npos) return "negative";
    if (lowered.find("prompt") != std::string::npos) return "positive";
    return std::nullopt;
}

// ---- WorkflowTemplate ----

GenerationValues WorkflowTemplate::resolvedValues(const GenerationValues& values) const {
    // Starting from a copy keeps entries that belong to no parameter. Lookups read the original
    // values, so one parameter's result cannot affect another's.
    GenerationValues result = values;
    for (const auto& p : parameters) result.insert_or_assign(p.id, p.resolvedValue(lookup(values, p.id)));
    return result;
}

TemplateMessages WorkflowTemplate::valueErrors(const GenerationValues& values) const {
    TemplateMessages messages;
    for (const auto& p : parameters)
        if (auto message = p.valueError(lookup(values, p.id))) messages.insert_or_assign(p.id, std::move(*message));
    return messages;
}

TemplateMessages WorkflowTemplate::validationErrors(const GenerationValues& values,
                                                    const ServerModelLists& lists) const {
    TemplateMessages messages;
    for (const auto& p : parameters) {
        const auto& names = lists.names(p.type);
        // Without any names there is nothing to check against, so a parameter whose list is empty
        // gets no message.
        if (names.empty()) continue;
        // Checks the resolved value, so a default that the server does not offer is reported even
        // when the form holds no value.
        const AnyCodableValue resolved = p.resolvedValue(lookup(values, p.id));
        const auto* name = resolved.asString();
        if (!name || lists.offers(p.type, *name)) continue;
        messages.insert_or_assign(p.id, name->empty() ? "Choose a " + p.label
                                                      : p.label + " " + *name + " isn\u2019t on the server");
    }
    return messages;
}

comfyui::ComfyUIGraph WorkflowTemplate::resolvedWorkflow(const GenerationValues& values) const {
    const GenerationValues resolved = resolvedValues(values);
    // Fills a copy; the template's own graph stays as it was and can be used for the next job.
    comfyui::ComfyUIGraph graph = workflow;
    for (const auto& p : parameters) {
        const auto node = graph.find(p.nodeID);
        // A parameter whose node is not in the graph is skipped, so no node is ever added. A field
        // the node lacks is added to its inputs.
        if (node == graph.end()) continue;
        const auto* value = lookup(resolved, p.id);
        node->second.inputs.insert_or_assign(p.fieldName, value ? *value : p.defaultValue);
    }
    return graph;
}

std::string WorkflowTemplate::promptText(const GenerationValues& values) const {
    struct Collected {
        const std::string* text;
        std::optional<std::string> target;
    };
    // Holds pointers into values, which outlives this local list. The values are read as given, so
    // a prompt that exists only as a default is not collected.
    std::vector<Collected> collected;
    for (const auto& p : parameters) {
        if (p.type.kind() != Kind::text) continue;
        const auto* value = lookup(values, p.id);
        const auto* text = value ? value->asString() : nullptr;
        if (text && !text->empty()) collected.push_back({text, p.promptTarget()});
    }
    for (const auto& c : collected)
        if (c.target == std::optional<std::string>("positive")) return *c.text;
    // Negative prompts are never used: if "negative_prompt" is the only one filled in, the
    // template's name is returned.
    for (const auto& c : collected)
        if (!c.target) return *c.text;
    return name;
}

// Gives the first match, or null. The pointer leads into parameters and becomes invalid when that
// list changes or the template is destroyed.
const TemplateParameter* WorkflowTemplate::denoiseParameter() const {
    for (const auto& p : parameters)
        if (p.fieldName == "denoise") return &p;
    return nullptr;
}

}  // namespace vardel
