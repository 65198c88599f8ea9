#pragma once

// File steps of the media service that never replace an existing item: copying a file to a
// temporary name beside its destination and renaming it into place, and moving a file that may
// have to cross to another file system (copy, flush, verify, rename, flush the folder, and only
// then remove the source).
//
// The steps work on folder descriptors and names (as ContainedPath gives them), so a folder swapped
// for a symbolic link while they run cannot lead them elsewhere; the path forms open the folders
// by path and are for callers whose paths are trusted.

#include <QUuid>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace vardel {

// Copies the bytes of the open file in to the open file out from their current offsets to the end
// of in: copy_file_range where the kernel can, plain reads and writes otherwise.
bool copyFileBytes(int in, int out, std::error_code& error);

// Copies the open regular file sourceFd to the new item name in the folder destinationDirFd. The
// bytes go to a hidden name in that folder (partial_copies.h), are flushed and compared with the
// source through both descriptors, and only then renamed into place without replacing: a
// destination that appears meanwhile fails the copy with EEXIST and is left alone; a source that
// changed while it was copied fails it with EIO. The folder is flushed after the rename, so the
// new name is durable before the call returns. The hidden file never outlives a failure. On
// success published (when given) holds the new file's status.
bool copyIntoFolder(int sourceFd, int destinationDirFd, const std::string& name, std::error_code& error,
                    struct stat* published = nullptr);

// Moves the item sourceName of sourceDirFd to name in destinationDirFd without replacing anything
// there. Within one file system a renameat2(RENAME_NOREPLACE). Across file systems (EXDEV) a
// regular file is copied as copyIntoFolder does, and the source is removed only once the copy is
// durable, and only while sourceName is still the file that was copied; when the source cannot be
// removed, the copy is removed again (only while it is still the copy). A folder is refused with
// EXDEV.
bool moveIntoFolder(int sourceDirFd, const std::string& sourceName, int destinationDirFd, const std::string& name,
                    std::error_code& error);

// The path forms. copyFileNoReplace copies the regular file source (a link is not followed).
bool copyFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::error_code& error);

// moveIntoFolder by paths, announced for projectID when given.
bool moveFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination,
                       const std::optional<QUuid>& projectID, std::error_code& error);

// The cross-file-system path of moveFileNoReplace, also usable on one file system.
bool moveFileByCopying(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::error_code& error);

// The points between the steps of copyIntoFolder and of a move by copying: copied, the bytes are
// in the hidden file and flushed, not yet compared with the source; published, the copy has its
// name and the folder is flushed, and a move's source is not yet removed.
enum class FileStep { copied, published };
// A process-wide hook called at each step on the thread that runs the copy, with the destination's
// folder and name. Empty in the application; tests change the folders there.
using FileStepHook = std::function<void(FileStep step, int destinationDirFd, const std::string& name)>;
void setFileStepHook(FileStepHook hook);

// Whether the two open files hold the same bytes, read from their starts.
bool sameFileContents(int a, int b, std::error_code& error);

// fsync of the folder dirFd (which may be an O_PATH descriptor).
bool flushFolder(int dirFd, std::error_code& error);

}  // namespace vardel
