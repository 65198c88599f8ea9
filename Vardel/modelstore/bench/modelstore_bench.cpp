// The model store's throughput figures, each against the standard tool in the same run:
//   Download/Downloader and Download/CurlCommand fetch the same file from a loopback nginx;
//   Verify/ParallelFiles and Verify/Sha256sum hash the same model's files.
// Sizes: VARDEL_BENCH_DOWNLOAD_MB (default 1024) and VARDEL_BENCH_MODEL_GB (default 10). The files
// live in the per-user work folder and are made once per run.

#include "Vardel/modelstore/local_model_storage.h"
#include "Vardel/modelstore/model_verification.h"
#include "Vardel/modelstore/resumable_file_downloader.h"
#include "tests/modelstore_test_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

// Reads a positive whole number from the environment. An unset variable, text that is not a
// number, zero and negative values all give fallback, because atoll returns 0 for text it cannot
// read.
std::int64_t envNumber(const char* name, std::int64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && std::atoll(text) > 0 ? std::atoll(text) : fallback;
}

// Writes size pseudo-random bytes to file in 8 MiB pieces and returns their digest.
std::string writeRandomFile(const fs::path& file, std::int64_t size, unsigned seed)
{
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Sha256 digest;
    // The random bytes are made once; each chunk is a copy of them, or of their start, with its
    // own first word.
    const auto piece = test::randomBytes(8 * 1024 * 1024, seed);
    std::int64_t written = 0;
    std::uint64_t salt = seed;
    while (written < size) {
        // The last chunk is cut to what remains: a file of 20 MiB is written as 8, 8 and 4 MiB.
        auto chunk = piece.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(size - written, piece.size())));
        // A different first word per piece, so no two pieces of a file are equal.
        std::memcpy(chunk.data(), &salt, std::min<std::size_t>(8, chunk.size()));
        ++salt;
        // A short or failed write ends the whole run, since the digest and size would no longer
        // describe the file on disk and the figures would mean nothing.
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
        digest.update(chunk.data(), chunk.size());
        written += static_cast<std::int64_t>(chunk.size());
    }
    // On disk before anything is measured, so no write-back of the set-up competes with a run.
    ::fsync(fd);
    ::close(fd);
    return digest.finishHex();
}

// Runs a program and waits for it. Returns its exit code, or -1 when it could not be started or
// was ended by a signal. args[0] must be a full path, because posix_spawn does not search PATH.
int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child gets this one variable and nothing of the caller's environment, so proxy settings,
    // for example, do not change what is measured.
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {path, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is dropped, so the tool's lines do not mix with the benchmark's report;
    // standard error stays visible.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The server and the file that both download benchmarks fetch. Members are destroyed in reverse
// order, so nginx goes before the folder it serves from; keep folder declared first.
struct DownloadSetup {
    std::unique_ptr<test::TemporaryFolder> folder;
    std::unique_ptr<test::NginxServer> nginx;
    std::int64_t size = 0;
    std::string digest;

    static DownloadSetup& get()
    {
        // Made at the first call and kept until the process ends, so a run filtered to the verify
        // benchmarks never writes this file.
        static DownloadSetup setup = [] {
            DownloadSetup s;
            s.folder = std::make_unique<test::TemporaryFolder>();
            s.nginx = std::make_unique<test::NginxServer>(s.folder->root() / "nginx");
            // Here a megabyte is 1024 * 1024 bytes: the default of 1024 gives 1073741824 bytes.
            s.size = envNumber("VARDEL_BENCH_DOWNLOAD_MB", 1024) * 1024 * 1024;
            s.digest = writeRandomFile(s.nginx->root() / "model.bin", s.size, 1);
            return s;
        }();
        return setup;
    }
};

void Download_Downloader(benchmark::State& state)
{
    auto& s = DownloadSetup::get();
    if (!s.nginx->running()) return state.SkipWithError("nginx could not be started");
    ResumableFileDownloader::Configuration config;
    config.allowLoopbackHTTP = true;
    // An argument of 0 leaves the downloader's own buffer size in place; a positive one replaces
    // it.
    if (state.range(0) > 0) config.receiveBufferBytes = static_cast<long>(state.range(0));
    ResumableFileDownloader downloader(config);
    const auto target = s.folder->root() / "out" / (s.digest + ".partial");
    for (auto _ : state) {
        state.PauseTiming();
        // The file of the round before must go, or the next round would not fetch the whole of it.
        // The removal is kept out of the measured time.
        fs::remove(target);
        state.ResumeTiming();
        downloader.download(s.nginx->url("model.bin"), target, s.size, s.digest, {});
    }
    state.SetBytesProcessed(state.iterations() * s.size);
}

void Download_CurlCommand(benchmark::State& state)
{
    auto& s = DownloadSetup::get();
    if (!s.nginx->running()) return state.SkipWithError("nginx could not be started");
    const auto target = s.folder->root() / "out" / "curl.bin";
    // curl does not create the folder of its output file by itself.
    fs::create_directories(target.parent_path());
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
        // The time includes starting the curl process, which weighs little against a large file.
        if (run({"/usr/bin/curl", "-s", "-o", target.string(), s.nginx->url("model.bin")}) != 0)
            return state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * s.size);
}

// The model that both verify benchmarks hash. Each file is stored under its digest in the blobs
// folder, and the storage is built once the list of files is complete.
struct VerifySetup {
    std::unique_ptr<test::TemporaryFolder> folder;
    std::unique_ptr<LocalModelStorage> storage;
    CatalogueModel model;

    // A model laid out like a large diffusion model: a few big weight files and several small ones.
    static VerifySetup& get()
    {
        static VerifySetup setup = [] {
            VerifySetup s;
            s.folder = std::make_unique<test::TemporaryFolder>();
            // Here a gigabyte is 1000 million bytes, unlike the download size above. The shares
            // below add up to 1, so with the default of 10 the largest files have 3000000000 bytes
            // and the smallest 400000000.
            const std::int64_t total = envNumber("VARDEL_BENCH_MODEL_GB", 10) * 1000 * 1000 * 1000;
            const std::vector<std::pair<std::string, double>> layout = {
                {"transformer/diffusion-00001-of-00003.safetensors", 0.30},
                {"transformer/diffusion-00002-of-00003.safetensors", 0.30},
                {"transformer/diffusion-00003-of-00003.safetensors", 0.14},
                {"text_encoder/model-00001-of-00002.safetensors", 0.12},
                {"text_encoder/model-00002-of-00002.safetensors", 0.10},
                {"vae/diffusion_pytorch_model.safetensors", 0.04}};
            s.model = {"bench", "org/bench", "rev", {}};
            const auto blobs = s.folder->root() / "LocalModels" / "blobs";
            unsigned seed = 10;
            for (const auto& [path, share] : layout) {
                const auto size = static_cast<std::int64_t>(static_cast<double>(total) * share);
                const auto staged = s.folder->root() / "staged.bin";
                // The digest, and with it the file's final name, is known only after writing, so
                // the file is staged first and then renamed within the same folder tree. A new
                // seed per file gives each one its own content and digest.
                const auto digest = writeRandomFile(staged, size, seed++);
                fs::create_directories(blobs);
                fs::rename(staged, blobs / digest);
                s.model.files.push_back({path, size, digest});
            }
            s.storage = std::make_unique<LocalModelStorage>(s.folder->root() / "LocalModels",
                                                            std::vector<CatalogueModel>{s.model},
                                                            std::vector<ImportedFamily>{});
            s.storage->install(s.model);
            return s;
        }();
        return setup;
    }
};

void Verify_ParallelFiles(benchmark::State& state)
{
    auto& s = VerifySetup::get();
    VerificationOptions options;
    options.parallelFiles = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        const auto outcome = verifyCatalogueModel(*s.storage, s.model, options);
        // A model that fails the check stops the benchmark, so a run that ended early is not
        // reported as a fast one.
        if (outcome.result != LocalModelVerificationResult::intact()) return state.SkipWithError("the model is not intact");
    }
    state.SetBytesProcessed(state.iterations() * s.model.totalBytes());
}

void Verify_Sha256sum(benchmark::State& state)
{
    auto& s = VerifySetup::get();
    std::vector<std::string> args = {"/usr/bin/sha256sum"};
    // One sha256sum process gets the same blobs that the parallel check reads, and hashes them one
    // after another.
    for (const auto& file : s.model.files) args.push_back(s.storage->blobURL(file.sha256).string());
    for (auto _ : state)
        if (run(args) != 0) return state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(state.iterations() * s.model.totalBytes());
}

// Real time is used because the work may happen in a child process or in other threads, which the
// CPU time of the calling thread would miss. The number of iterations is fixed, as one round is
// long.
BENCHMARK(Download_Downloader)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Download_CurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// The arguments are the numbers of files hashed at the same time.
BENCHMARK(Verify_ParallelFiles)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Verify_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
