/*
 * Keeps a short list of recent texts with their counts, and decides from the count whether an
 * occurrence is written.
 */
#include "Vardel/support/repeated_line_limiter.h"

#include <algorithm>

namespace vardel {

RepeatedLineLimiter::RepeatedLineLimiter(int writtenInFull, std::size_t remembered)
    : writtenInFull_(std::max(1, writtenInFull)), remembered_(std::max<std::size_t>(1, remembered)) {}

std::optional<std::string> RepeatedLineLimiter::admit(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Seen& s) { return s.text == text; });
    std::uint64_t count = 1;
    if (it != recent_.end()) {
        count = it->count + 1;
        recent_.erase(it);
    }
    // Each sighting moves its text to the front, so the one dropped is the one unseen longest; if
    // it returns, it counts from 1 again.
    recent_.push_front(Seen{std::string(text), count});
    if (recent_.size() > remembered_) recent_.pop_back();

    if (count <= static_cast<std::uint64_t>(writtenInFull_)) return std::string(text);
    // The smallest power of ten not below count: 10 matches itself and is written, 11 meets 100
    // and is dropped.
    std::uint64_t power = 10;
    while (power < count) power *= 10;
    if (power != count) return std::nullopt;
    return std::string(text) + " (repeated " + std::to_string(count) + " times)";
}

}  // namespace vardel
