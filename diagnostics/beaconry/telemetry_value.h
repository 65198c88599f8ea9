#pragma once

// The vocabulary of usage signals: the event interface, the value type of event parameters, the
// rule that turns a count into a coarse bucket label, and the validation that turns an event into
// the name and string parameters actually sent. Everything here is pure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

class TelemetryValue {
public:
    enum class Kind { label, flag, range };

    static TelemetryValue label(std::string text) { return TelemetryValue(Kind::label, std::move(text), false); }
    static TelemetryValue flag(bool on) { return TelemetryValue(Kind::flag, {}, on); }
    static TelemetryValue range(std::string text) { return TelemetryValue(Kind::range, std::move(text), false); }
    // The range value holding bucketLabel(value, buckets).
    static TelemetryValue range(std::int64_t value, const std::vector<std::int64_t>& buckets);

    // The bucket label of value over the bounds (any order, duplicates allowed): "any" without
    // bounds, b0 or "0–b0" at or below the lowest, "lo–hi" (or hi alone) in between, "bn+" above.
    static std::string bucketLabel(std::int64_t value, const std::vector<std::int64_t>& buckets);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    bool isOn() const { return on_; }

    // The string sent for this value, or nothing when it is not valid.
    std::optional<std::string> wireValue() const;

    bool operator==(const TelemetryValue& other) const {
        return kind_ == other.kind_ && (kind_ == Kind::flag ? on_ == other.on_ : text_ == other.text_);
    }

private:
    TelemetryValue(Kind kind, std::string text, bool on) : kind_(kind), text_(std::move(text)), on_(on) {}
    Kind kind_;
    std::string text_;
    bool on_;
};

using TelemetryParameters = std::map<std::string, TelemetryValue>;

// What every usage event offers: a fixed name and parameters computed from its fields.
class TelemetryEvent {
public:
    virtual ~TelemetryEvent() = default;
    virtual std::string name() const = 0;
    virtual TelemetryParameters parameters() const = 0;
};

struct ValidatedSignal {
    std::string name;
    std::map<std::string, std::string> parameters;
    bool operator==(const ValidatedSignal&) const = default;
};

// At most this many parameters leave with a signal.
inline constexpr std::size_t maxSignalParameters = 20;

// Nothing when the name is refused; otherwise the name and at most 20 valid pairs, taken from the
// keys in ascending order, skipping invalid keys and values.
std::optional<ValidatedSignal> validatedSignal(std::string_view name, const TelemetryParameters& parameters);

// A signal name or parameter key: 1 to 40 ASCII letters and digits, a lower-case letter first,
// none of the names the sender reports facts of its own under (in any letter case).
bool isValidTelemetryIdentifier(std::string_view identifier);

// The number of user-perceived characters of valid UTF-8 text; nothing for invalid UTF-8.
std::optional<std::size_t> graphemeCount(std::string_view utf8);

}  // namespace vardel
