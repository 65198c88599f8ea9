#pragma once

#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>

namespace lumagen {

// Reads lines from a file descriptor: each ends at a line feed, and one carriage return before it
// is dropped too; a last line without a line feed still counts. A line longer than maxLineBytes is
// read to its end and discarded, and reported as tooLong.
class LineReader {
public:
    static constexpr std::size_t defaultMaxLineBytes = 64u * 1024 * 1024;

    enum class Status { line, tooLong, end };
    struct Result {
        Status status;
        std::string text;
    };

    explicit LineReader(int fd, std::size_t maxLineBytes = defaultMaxLineBytes);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line; `end` at end of input, on a read error, or once `stop` is requested.
    Result read(std::stop_token stop = {});

private:
    bool fill(const std::stop_token& stop);

    int fd_;
    int wakeFD_;
    std::size_t maxLineBytes_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool discarding_ = false;
    bool ended_ = false;
};

}  // namespace lumagen
