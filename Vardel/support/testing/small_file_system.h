// Real file-system faults for tests: a small tmpfs of the test's own that can be filled to the
// last byte (mounting needs root, or the right to mount; a test skips without it), and files made
// immutable (chattr +i, where the file system and the process allow it).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vardel::test {

class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& size = "4m") {
        std::string folder = (std::filesystem::temp_directory_path() / "vardel-tmpfs-XXXXXX").string();
        if (!::mkdtemp(folder.data())) {
            problem_ = std::strerror(errno);
            return;
        }
        root_ = folder;
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            problem_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
        if (!root_.empty()) ::rmdir(root_.c_str());
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    // Why there is no tmpfs, for the skip message.
    const std::string& problem() const { return problem_; }
    const std::filesystem::path& root() const { return root_; }

    // Takes every free byte with a file of filler; true when the file system is then full.
    bool fill() {
        const int fd = ::open((root_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::vector<char> block(64 * 1024, 'f');
        bool full = false;
        for (std::size_t size = block.size(); size > 0;) {
            const ssize_t n = ::write(fd, block.data(), size);
            if (n < 0 && errno == ENOSPC) {
                if (size == 1) {
                    full = true;
                    break;
                }
                size /= 2;
            } else if (n < 0) {
                break;
            }
        }
        ::close(fd);
        return full;
    }
    void release() { std::filesystem::remove(root_ / ".filler"); }

private:
    std::filesystem::path root_;
    std::string problem_;
    bool mounted_ = false;
};

// Sets or clears the immutable flag of a file; false (with errno) where the file system or the
// process does not allow it.
inline bool setImmutable(const std::filesystem::path& file, bool immutable) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return done;
}

}  // namespace vardel::test
