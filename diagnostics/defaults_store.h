#pragma once

// The small key-value store in which the diagnostics facades keep their user switches. The
// application hands each facade an adapter over its own settings; tests use MemoryDefaults.
// Every operation may be called from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vardel {

class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;
    // The Boolean stored under key; nothing when the key is absent or holds another kind of value.
    virtual std::optional<bool> boolValue(std::string_view key) const = 0;
    virtual void setBool(std::string_view key, bool value) = 0;
};

// A store in memory, for tests and for runs that keep nothing.
class MemoryDefaults final : public DefaultsStore {
public:
    std::optional<bool> boolValue(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(std::string(key));
        if (it == values_.end()) return std::nullopt;
        if (const bool* b = std::get_if<bool>(&it->second)) return *b;
        return std::nullopt;
    }
    void setBool(std::string_view key, bool value) override {
        std::lock_guard lock(mutex_);
        values_[std::string(key)] = value;
    }
    // A value of another kind, as a hand-edited settings file may hold.
    void setString(std::string_view key, std::string value) {
        std::lock_guard lock(mutex_);
        values_[std::string(key)] = std::move(value);
    }
    void remove(std::string_view key) {
        std::lock_guard lock(mutex_);
        values_.erase(std::string(key));
    }
    bool contains(std::string_view key) const {
        std::lock_guard lock(mutex_);
        return values_.count(std::string(key)) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::variant<bool, std::string>> values_;
};

}  // namespace vardel
