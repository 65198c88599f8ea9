#pragma once

// The hidden files that copies and new files are written to before they get their final name. A
// writer creates one under an unfinished name (".<token>.partial-new"), holding an exclusive flock
// on it for as long as it works on it; once the bytes are complete and flushed it renames the file
// to a name that records what it is for, ".<final name>.<size>-<token>.partial", and then into
// place. One that a crash left behind can thus be told apart: a recorded copy of the recorded size
// is complete and is published under its final name; an unfinished one, or one of another size,
// was interrupted while its source still existed (a move removes its source only once the copy has
// its final name) and is removed. A file whose writer still holds its lock is never touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vardel {

struct PartialCopyName {
    std::string finalName;  // empty when it did not fit into the hidden name
    std::int64_t size = 0;
};

// A fresh hidden name for a copy of size bytes that is to become finalName.
std::string partialCopyName(const std::string& finalName, std::int64_t size);
// What a hidden name of partialCopyName says; absent for every other name.
std::optional<PartialCopyName> parsePartialCopyName(std::string_view name);

// Creates the hidden file for a copy in the folder dirFd (O_EXCL, never following a link) under an
// unfinished name and holds the writer's lock on it. Returns the descriptor, open for reading and
// writing, and sets name; -1 with errno set on failure.
int createPartialCopy(int dirFd, std::string& name);

// Once the copy open as fd is complete and flushed: renames it (name is updated) to the hidden name
// that records finalName and its size.
bool markPartialCopyComplete(int dirFd, std::string& name, const std::string& finalName, int fd,
                             std::error_code& error);

// Removes the hidden file name of dirFd when it is still the file open as fd.
void removePartialCopy(int dirFd, const std::string& name, int fd);

struct LeftoverRecovery {
    enum class Kind {
        published,   // a complete copy, now at finalName
        duplicate,   // a complete copy whose final name holds the same bytes: removed
        unfinished,  // an interrupted copy: removed (its source was never removed)
        inUse,       // a copy still being written: left alone
        failed,      // could not be dealt with now (error says why); left for the next scan
        notACopy,    // the name is not one of this program's copies, or is gone
    };
    Kind kind = Kind::notACopy;
    std::string finalName;  // for published: the name it now has
    std::error_code error;
};

// Deals with the leftover copy name in the folder dirFd (which must be a descriptor usable for
// reading the folder, not O_PATH) and flushes the folder when something moved.
LeftoverRecovery recoverLeftoverCopy(int dirFd, const std::string& name);

}  // namespace vardel
