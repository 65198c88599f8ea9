#include "Vardel/local/local_worker_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vardel {

namespace {

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

bool isFile(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& root) {
    const auto p = path.lexically_normal();
    const auto r = root.lexically_normal();
    auto [end, _] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    return end == r.end();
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
    if (!isExecutableFile(libexec / "lumagen") && isInside(programDirectory, VARDEL_BUILD_TREE_ROOT))
        bundle.nativeDirectory = VARDEL_BUILD_TREE_WORKER_DIR;
#else
    (void)isInside;
#endif
    bundle.temporaryDirectory = temporaryDirectory;
    const char* home = std::getenv("HOME");
    bundle.homeDirectory = home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
    bundle.applicationSupportDirectory = applicationSupportDirectory;
    return bundle;
}

std::optional<LocalWorkerRuntime> LocalWorkerRuntime::native(const LocalWorkerBundle& bundle) {
    if (bundle.nativeDirectory.empty()) return std::nullopt;
    const auto executable = bundle.nativeDirectory / "lumagen";
    if (!isExecutableFile(executable)) return std::nullopt;
    LocalWorkerRuntime runtime;
    runtime.executableURL = executable;
    runtime.environment = {{"TMPDIR", bundle.temporaryDirectory.string()}, {"HOME", bundle.homeDirectory.string()}};
    return runtime;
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
    return runtime;
}

std::optional<LocalRuntimeKind> LocalWorkerRuntime::preferredKind(const LocalWorkerBundle& bundle) {
    const bool hasNative = native(bundle).has_value();
    const bool hasPython = python(bundle).has_value();
    if (hasNative == hasPython) return std::nullopt;
    return hasNative ? LocalRuntimeKind::native : LocalRuntimeKind::python;
}

bool hostCanRunLocalWorker() {
#if defined(__x86_64__) || defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

}  // namespace vardel
