#pragma once

// Reading a small file that the program's own start-up depends on (its settings, a pin table named
// by the environment) without letting the file decide how long that takes: it is opened without
// blocking (a FIFO or a device would otherwise hold the opening thread), only a regular file is
// accepted (checked on the opened descriptor), and it is refused when larger than the caller's bound.

#include <cstddef>
#include <filesystem>
#include <string>

namespace vardel {

struct BoundedFileRead {
    enum class Outcome { read, absent, notRegularFile, tooLarge, unreadable };
    Outcome outcome = Outcome::unreadable;
    std::string bytes;   // the whole file when read
    std::string reason;  // why it was not read, for a log line ("is not a regular file", …)

    bool ok() const { return outcome == Outcome::read; }
};

// Opens and checks the file; with readBytes, reads it whole (at most limit bytes). A file that grows
// past the limit while it is read is refused like one that was too large from the start.
BoundedFileRead readBoundedRegularFile(const std::filesystem::path& file, std::size_t limit, bool readBytes = true);

}  // namespace vardel
