#include "Vardel/local/local_worker_runtime.h"

#include "metadata/build_tree.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

namespace vardel {

namespace {

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// The dynamic loader's answer: the program started in its list mode (it maps the shared
// libraries, names each, and runs nothing of the program) ends well and finds every library.
bool loaderListsEveryLibrary(const std::filesystem::path& executable) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = executable.string();
    std::string trace = "LD_TRACE_LOADED_OBJECTS=1";
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {trace.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string listing;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) listing.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    bool ok = false;
    if (spawned == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && listing.find("not found") == std::string::npos;
    }
    return ok;
}

// The same, remembered per file and modification; a caller that comes while another one asks
// the loader waits for that answer instead of asking again (the list of a worker that links
// libtorch takes tens of milliseconds).
bool sharedLibrariesLoad(const std::filesystem::path& executable) {
    struct stat st{};
    if (::stat(executable.c_str(), &st) != 0) return false;
    using Key = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;
    // Never destroyed: a check started in the background may still run while the program's
    // statics are destroyed at its end.
    static std::mutex& mutex = *new std::mutex;
    static auto& answers = *new std::map<Key, std::shared_future<bool>>;
    const Key key{executable.string(), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_size)};
    std::promise<bool> asking;
    std::shared_future<bool> answer;
    bool asks = false;
    {
        std::lock_guard guard(mutex);
        auto [it, inserted] = answers.try_emplace(key);
        if (inserted) {
            it->second = asking.get_future().share();
            asks = true;
        }
        answer = it->second;
    }
    if (!asks) return answer.get();  // waited for outside the lock
    const bool ok = loaderListsEveryLibrary(executable);
    asking.set_value(ok);
    return ok;
}

bool isFile(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

LocalWorkerBundle LocalWorkerBundle::application(const std::filesystem::path& programDirectory,
                                                 const std::filesystem::path& temporaryDirectory,
                                                 const std::filesystem::path& applicationSupportDirectory) {
    LocalWorkerBundle bundle;
    const auto libexec = (programDirectory / ".." / "libexec" / "vardel").lexically_normal();
    bundle.nativeDirectory = libexec;
    bundle.pythonDirectory = libexec / "LocalWorker";
#ifdef VARDEL_BUILD_TREE_WORKER_DIR
    if (!isExecutableFile(libexec / "lumagen")) {
        if (const auto root = provenix::buildTreeRoot(programDirectory))
            bundle.nativeDirectory = (*root / VARDEL_BUILD_TREE_WORKER_DIR).lexically_normal();
    }
#endif
    bundle.temporaryDirectory = temporaryDirectory;
    const char* home = std::getenv("HOME");
    bundle.homeDirectory = home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
    bundle.applicationSupportDirectory = applicationSupportDirectory;
    bundle.workerSwitches = workerSwitchesOf(environ);
    return bundle;
}

std::optional<LocalWorkerRuntime> LocalWorkerRuntime::native(const LocalWorkerBundle& bundle) {
    if (bundle.nativeDirectory.empty()) return std::nullopt;
    const auto executable = bundle.nativeDirectory / "lumagen";
    if (!isExecutableFile(executable) || !sharedLibrariesLoad(executable)) return std::nullopt;
    LocalWorkerRuntime runtime;
    runtime.executableURL = executable;
    runtime.environment = bundle.workerSwitches;
    runtime.environment["TMPDIR"] = bundle.temporaryDirectory.string();
    runtime.environment["HOME"] = bundle.homeDirectory.string();
#ifdef VARDEL_SANITIZER_BUILD
    // lumagen of a sanitizer build is built with the same sanitizer: it runs with the options this
    // process was given (its suppressions, its exit code), and under the thread sanitizer its OpenMP
    // regions run on one thread, since libgomp's own fork and join are invisible to the sanitizer.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "OMP_NUM_THREADS"}) {
        if (const char* value = std::getenv(name)) runtime.environment[name] = value;
    }
#endif
    return runtime;
}

void LocalWorkerRuntime::checkNativeInBackground(const LocalWorkerBundle& bundle) {
    if (bundle.nativeDirectory.empty()) return;
    // A future of std::async waits for its task when it is destroyed, at the end of the program.
    static std::mutex mutex;
    static std::vector<std::future<void>> checks;
    std::lock_guard guard(mutex);
    checks.push_back(std::async(std::launch::async, [executable = bundle.nativeDirectory / "lumagen"] {
        if (isExecutableFile(executable)) sharedLibrariesLoad(executable);
    }));
}

std::optional<LocalWorkerRuntime> LocalWorkerRuntime::python(const LocalWorkerBundle& bundle) {
    if (bundle.pythonDirectory.empty()) return std::nullopt;
    const auto interpreter = bundle.pythonDirectory / "python" / "bin" / "python3.12";
    const auto script = bundle.pythonDirectory / "vardel_mlx_worker.py";
    if (!isExecutableFile(interpreter) || !isFile(script)) return std::nullopt;
    LocalWorkerRuntime runtime;
    runtime.executableURL = interpreter;
    runtime.arguments = {"-I", "-B", script.string()};
    runtime.environment = {
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"HF_HOME", (bundle.applicationSupportDirectory / "LocalModels" / "hf").string()},
        {"HF_HUB_OFFLINE", "1"},
        {"HF_HUB_DISABLE_TELEMETRY", "1"},
        {"TOKENIZERS_PARALLELISM", "false"},
        {"TMPDIR", bundle.temporaryDirectory.string()},
        {"HOME", bundle.homeDirectory.string()},
    };
    runtime.environment.insert(bundle.workerSwitches.begin(), bundle.workerSwitches.end());
    return runtime;
}

std::optional<LocalRuntimeKind> LocalWorkerRuntime::preferredKind(const LocalWorkerBundle& bundle) {
    const bool hasNative = native(bundle).has_value();
    const bool hasPython = python(bundle).has_value();
    if (hasNative == hasPython) return std::nullopt;
    return hasNative ? LocalRuntimeKind::native : LocalRuntimeKind::python;
}

std::map<std::string, std::string> workerSwitchesOf(char* const* environment) {
    constexpr std::string_view prefix = "VARDEL_WORKER_";
    std::map<std::string, std::string> switches;
    for (char* const* entry = environment; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || text.substr(0, prefix.size()) != prefix) continue;
        const std::string_view name = text.substr(0, equals);
        if (name.size() == prefix.size()) continue;
        const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (plain) switches.emplace(std::string(name), std::string(text.substr(equals + 1)));
    }
    return switches;
}

bool hostCanRunLocalWorker() {
#if defined(__x86_64__) || defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

}  // namespace vardel
