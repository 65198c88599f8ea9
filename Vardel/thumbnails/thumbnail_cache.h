#pragma once

// A count-limited memory cache keyed by media id, safe to use from any thread. When full, the
// entry used longest ago makes room. Used for the verified thumbnail keys, the verified
// no-thumbnail markers and the dominant colours of thumbnails.

#include <QUuid>

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vardel {

struct QUuidHash {
    std::size_t operator()(const QUuid& id) const noexcept { return qHash(id); }
};

template <typename Value>
class ThumbnailCache {
public:
    explicit ThumbnailCache(std::size_t countLimit) : countLimit_(countLimit) {}

    std::size_t countLimit() const { return countLimit_; }

    std::optional<Value> value(const QUuid& id) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second.second);
        return it->second.first;
    }

    // Whether the cache holds exactly value for id; expected is anything comparable with a value.
    template <typename Expected = Value>
    bool holds(const QUuid& id, const Expected& expected) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !(it->second.first == expected)) return false;
        order_.splice(order_.begin(), order_, it->second.second);
        return true;
    }

    void set(const QUuid& id, Value value) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it != entries_.end()) {
            it->second.first = std::move(value);
            order_.splice(order_.begin(), order_, it->second.second);
            return;
        }
        if (countLimit_ == 0) return;
        while (entries_.size() >= countLimit_ && !order_.empty()) {
            entries_.erase(order_.back());
            order_.pop_back();
        }
        order_.push_front(id);
        entries_.emplace(id, std::make_pair(std::move(value), order_.begin()));
    }

    // Replaces the value of id only while it still equals expected.
    bool replaceIf(const QUuid& id, const Value& expected, Value value) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !(it->second.first == expected)) return false;
        it->second.first = std::move(value);
        return true;
    }

    void remove(const QUuid& id) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        order_.erase(it->second.second);
        entries_.erase(it);
    }

    // Removes id only while it holds expected.
    bool removeIf(const QUuid& id, const Value& expected) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !(it->second.first == expected)) return false;
        order_.erase(it->second.second);
        entries_.erase(it);
        return true;
    }

    void removeAll() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        order_.clear();
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    const std::size_t countLimit_;
    mutable std::mutex mutex_;
    mutable std::list<QUuid> order_;  // most recently used first
    std::unordered_map<QUuid, std::pair<Value, typename std::list<QUuid>::iterator>, QUuidHash> entries_;
};

}  // namespace vardel
