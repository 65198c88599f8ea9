/*
 * Finds the video module on disk, opens it with the dynamic loader and hands out its table of
 * functions. module() sets a mark and then reaches a function-local static, whose first use runs
 * the search and keeps the outcome, good or bad, for the life of the process. moduleProblem() and
 * setLogSink() look at that mark first, so neither starts a load before module() was called.
 */
#include "metadata/video_module.h"

#include "metadata/build_tree.h"
#include "metadata/provenix_log.h"

#include <spdlog/logger.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace provenix::video {

namespace {

std::atomic<LogSink> logSink{nullptr};

struct Loaded {
    const Module* module = nullptr;
    std::string problem;
};

std::string programPath() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

Loaded load() {
    Loaded loaded;
    const auto candidates = moduleCandidates(programPath());
    std::string reasons;
    for (const auto& candidate : candidates) {
        // A candidate that cannot be reached is passed over without a reason, so empty `reasons`
        // after the loop means there was nothing to open.
        if (::access(candidate.c_str(), F_OK) != 0) continue;
        void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            reasons += (reasons.empty() ? "" : "; ") + std::string(error ? error : candidate);
            continue;
        }
        using Entry = const Module* (*)(int);
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, kEntryPoint));
        const Module* module = entry ? entry(kModuleVersion) : nullptr;
        // The version is compared before the pointers, whose places in the struct hold only for a
        // matching version.
        if (!module || module->version != kModuleVersion || !module->readFacts || !module->decodeFrame ||
            !module->attachedPicture || !module->hasPlayableStream || !module->setLogSink) {
            reasons += (reasons.empty() ? "" : "; ") + candidate + " is not this build's video module";
            ::dlclose(handle);
            continue;
        }
        // Kept open for the rest of the process: FFmpeg keeps state that outlives any one read.
        module->setLogSink(logSink.load());
        loaded.module = module;
        return loaded;
    }
    std::string looked;
    for (const auto& candidate : candidates) looked += (looked.empty() ? "" : ", ") + candidate;
    loaded.problem = "Videos and audio files cannot be read: the video module " + std::string(kModuleFileName) +
                     (reasons.empty() ? " was not found (looked in " + looked + ")" : " did not load: " + reasons);
    log::extraction()->error("{}", loaded.problem);
    return loaded;
}

const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

std::atomic<bool> asked{false};

}  // namespace

std::vector<std::string> moduleCandidates(const std::string& program) {
    std::vector<std::string> candidates;
    if (!program.empty()) {
        const auto directory = std::filesystem::path(program).parent_path();
        // /opt/app/bin/vardel gives /opt/app/lib/vardel/libvardel_video.so; the ".." is folded as
        // text, without looking at the disk.
        candidates.push_back((directory / ".." / "lib" / "vardel" / kModuleFileName).lexically_normal().string());
#ifdef VARDEL_BUILD_TREE_VIDEO_MODULE
        // A program of a build tree (the application or a test) uses the module built in that tree.
        if (const auto root = buildTreeRoot(directory))
            candidates.push_back((*root / VARDEL_BUILD_TREE_VIDEO_MODULE).lexically_normal().string());
#endif
    }
    return candidates;
}

const Module* module() {
    asked.store(true);
    return loaded().module;
}

std::string moduleProblem() { return asked.load() ? loaded().problem : std::string(); }

void setLogSink(LogSink sink) {
    // Stored before `asked` is read, while module() sets `asked` before load() reads the sink:
    // whichever thread comes first, the new sink reaches the module.
    logSink.store(sink);
    if (asked.load()) {
        if (const Module* m = loaded().module) m->setLogSink(sink);
    }
}

}  // namespace provenix::video
