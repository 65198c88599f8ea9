#pragma once

// Where a worker process comes from: the native lumagen installed beside the program (or the one
// of the build tree the program runs from), or a Python interpreter with the worker script. Each
// runtime carries the complete environment of its process; nothing is inherited but the worker's
// own switches (the variables whose names begin with "VARDEL_WORKER_") that the program was started
// with.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

enum class LocalRuntimeKind { native, python };

// The folders a runtime is looked up in, with the user's folders its environment names.
struct LocalWorkerBundle {
    // Holds the executable "lumagen".
    std::filesystem::path nativeDirectory;
    // Holds "python/bin/python3.12" and the script "vardel_mlx_worker.py".
    std::filesystem::path pythonDirectory;
    // The worker's TMPDIR: a per-user private folder.
    std::filesystem::path temporaryDirectory;
    std::filesystem::path homeDirectory;
    // The application's data folder; the Python runtime's hub cache lies in its "LocalModels/hf".
    std::filesystem::path applicationSupportDirectory;
    // The worker's switches handed on to it ("VARDEL_WORKER_THREADS", its test architectures, …).
    std::map<std::string, std::string> workerSwitches;

    // The program's own layout: "<prefix>/libexec/vardel" beside "<prefix>/bin", else, when the
    // program runs from this build tree, the folder of the lumagen built with it. The worker's
    // switches are those of this process's environment.
    static LocalWorkerBundle application(const std::filesystem::path& programDirectory,
                                         const std::filesystem::path& temporaryDirectory,
                                         const std::filesystem::path& applicationSupportDirectory);
};

struct LocalWorkerRuntime {
    std::filesystem::path executableURL;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;

    friend bool operator==(const LocalWorkerRuntime&, const LocalWorkerRuntime&) = default;

    // lumagen without arguments, with exactly TMPDIR, HOME and the bundle's worker switches; none when it is not an executable
    // regular file or the dynamic loader cannot load its shared libraries.
    static std::optional<LocalWorkerRuntime> native(const LocalWorkerBundle& bundle);
    // Asks the dynamic loader about the bundle's lumagen on a thread of its own, so that a later
    // native() on the GUI thread finds the answer made (or waits only for the rest of it).
    static void checkNativeInBackground(const LocalWorkerBundle& bundle);
    // The interpreter with "-I", "-B" and the script, the seven variables of a Python worker and the
    // bundle's worker switches; none when the interpreter is not executable or the script is missing.
    static std::optional<LocalWorkerRuntime> python(const LocalWorkerBundle& bundle);
    // The one runtime present; none when both or neither are.
    static std::optional<LocalRuntimeKind> preferredKind(const LocalWorkerBundle& bundle);
};

// True on the processors lumagen is built for (64-bit x86 or ARM; its kernels pick their vector
// extensions at run time).
bool hostCanRunLocalWorker();

// The variables of environment (entries "NAME=value") whose names begin with "VARDEL_WORKER_" and
// hold nothing but the name's letters, digits and underscores; the first of a repeated name kept.
std::map<std::string, std::string> workerSwitchesOf(char* const* environment);

}  // namespace vardel
