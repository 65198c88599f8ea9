#pragma once

// File systems the export tests mount to meet real write faults: a tmpfs or bind mount, and ext4 on
// a loop device whose flushes fail or that is shut down between two steps of a run. Mounting needs
// the rights to mount; the tests skip with the reason otherwise.

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vardel::test {

// A mount a test makes and takes down again; skipped where the test may not mount.
struct Mount {
    std::filesystem::path at;
    bool ok = false;
    Mount(const char* source, const std::filesystem::path& target, const char* type, unsigned long flags,
          const char* data)
        : at(target) {
        ok = ::mount(source, target.c_str(), type, flags, data) == 0;
    }
    ~Mount() {
        if (ok) ::umount2(at.c_str(), MNT_DETACH);
    }
};

// ext4 on a loop device whose backing file lies on a tmpfs too small for it: the copy's bytes are
// taken into the page cache, and the flush before the rename fails when the disk cannot hold them.
// Small copies fit; shutDown() then makes every later flush on it fail, as a disk that goes away.
struct FlushFailingFolder {
    std::filesystem::path backing, mounted;
    std::unique_ptr<Mount> tmpfs;
    bool ok = false;
    std::string why;
    explicit FlushFailingFolder(const std::filesystem::path& root) : backing(root / "backing"), mounted(root / "ext4") {
        std::filesystem::create_directories(backing);
        std::filesystem::create_directories(mounted);
        tmpfs = std::make_unique<Mount>("tmpfs", backing, "tmpfs", 0, "size=1m");
        if (!tmpfs->ok) {
            why = "this test may not mount a tmpfs";
            return;
        }
        const std::filesystem::path image = backing / "disk.img";
        const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        const bool sized = fd >= 0 && ::ftruncate(fd, 16 << 20) == 0;  // sparse: larger than the tmpfs
        if (fd >= 0) ::close(fd);
        if (!sized) {
            why = "the disk image could not be made";
            return;
        }
        if (!run({"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E", "nodiscard", image.string()})) {
            why = "mkfs.ext4 is not available";
            return;
        }
        if (!run({"mount", "-o", "loop,errors=continue", image.string(), mounted.string()})) {
            why = "this test may not mount a loop device";
            return;
        }
        ok = true;
    }
    ~FlushFailingFolder() {
        if (ok) ::umount2(mounted.c_str(), 0);
    }
    FlushFailingFolder(const FlushFailingFolder&) = delete;
    FlushFailingFolder& operator=(const FlushFailingFolder&) = delete;

    // Shuts the file system down without writing anything more (ext4's shutdown request): every
    // flush on it fails with EIO from then on. False when the kernel refuses.
    bool shutDown() const {
        constexpr unsigned long shutdownRequest = _IOR('X', 125, __u32);  // EXT4_IOC_SHUTDOWN
        __u32 noLogFlush = 2;                                            // EXT4_GOING_FLAGS_NOLOGFLUSH
        const int fd = ::open(mounted.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool done = ::ioctl(fd, shutdownRequest, &noLogFlush) == 0;
        ::close(fd);
        return done;
    }

    static bool run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char* envp[] = {path, nullptr};
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

}  // namespace vardel::test
