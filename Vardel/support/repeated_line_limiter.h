#pragma once

// A bound on log lines that a library repeats: a damaged picture can make a decoder warn once a
// row, hundreds of thousands of times. The first few of a run of the same text are written; after
// that only the 10th, 100th, 1000th, … occurrence is, with its count. A text counts as repeated
// while it is among the last few distinct texts seen, so two warnings taking turns are bounded too.
// Safe to call from any thread.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vardel {

class RepeatedLineLimiter {
public:
    explicit RepeatedLineLimiter(int writtenInFull = 3, std::size_t remembered = 8);

    // The line to write for this occurrence of text: the text itself, the text with its count
    // ("… (repeated 100 times)"), or none.
    std::optional<std::string> admit(std::string_view text);

private:
    struct Seen {
        std::string text;
        std::uint64_t count = 0;
    };
    const int writtenInFull_;
    const std::size_t remembered_;
    std::mutex mutex_;
    std::deque<Seen> recent_;  // the most recent first
};

}  // namespace vardel
