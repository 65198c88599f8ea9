// Figures of the klein converter on a full-size release of random BF16 weights written as real
// safetensors: the whole pass in GB/s of source, SHA-256 on one thread and on all cores, 4-bit
// quantisation per core, positioned writing with the final sync, the disk's own time for the pass's
// reads and writes without the work between them, and the peak resident memory of the conversion.
// Built, never run by CI.
//
//   lumagen_klein_convert_bench [cache folder]   (LUMAGEN_BENCH_RELEASE: "full", the released 9B layout,
//                                                 about 35 GB; "half", its matrices with half the blocks
//                                                 and text layers, about 18 GB; or "tiny"; default "half";
//                                                 LUMAGEN_BENCH_RUNS conversions, default 3, median reported)
//
// The release is written once into the cache folder (default $HOME/.cache/lumagen-klein-convert-bench)
// and reused by later runs; the converted folder is removed after the run. Delete the cache folder when
// done: it is as large as the release.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "LocalWorker/klein/convert/klein_converter.h"
#include "LocalWorker/klein/convert/klein_release_writer.h"
#include "LocalWorker/klein/klein_layout.h"
#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"

namespace fs = std::filesystem;
using namespace lumagen;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double gb(int64_t bytes) { return static_cast<double>(bytes) / 1e9; }


// A figure of /proc/self/status in bytes: "VmHWM" (the peak), "RssAnon", "RssFile".
int64_t residentOf(const char* kind) {
  std::ifstream status("/proc/self/status");
  const std::string key = std::string(kind) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size()) * 1024;
  return 0;
}

int64_t peakResidentBytes() { return residentOf("VmHWM"); }

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<uint16_t> randomBF16(size_t count) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-0.05f, 0.05f);
  std::vector<uint16_t> out(count);
  for (auto& v : out) v = KleinQ4Quantizer::bfloat16Bits(uniform(random));
  return out;
}

double sha256Rate(const std::vector<uint16_t>& data, int threads) {
  const int64_t bytes = static_cast<int64_t>(data.size()) * 2;
  const int rounds = 4;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
        EVP_DigestUpdate(c, data.data(), static_cast<size_t>(bytes));
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(c, digest, &length);
        EVP_MD_CTX_free(c);
      }
    });
  for (auto& w : workers) w.join();
  return gb(bytes * rounds * threads) / secondsSince(start);
}

double quantizeRate(const std::vector<uint16_t>& data) {
  const int64_t groups = static_cast<int64_t>(data.size()) / 64;
  std::vector<uint32_t> words(static_cast<size_t>(groups * 8));
  std::vector<uint16_t> scales(static_cast<size_t>(groups)), biases(static_cast<size_t>(groups));
  const auto start = Clock::now();
  KleinQ4Quantizer::quantize(data.data(), groups, words.data(), scales.data(), biases.data());
  return gb(static_cast<int64_t>(data.size()) * 2) / secondsSince(start);
}

double writeRate(const fs::path& folder, const std::vector<uint16_t>& data, int64_t total) {
  const fs::path file = folder / "write-probe.bin";
  fs::remove(file);
  const auto start = Clock::now();
  {
    KleinOutputFile out(file, total);
    const int64_t block = static_cast<int64_t>(data.size()) * 2;
    std::vector<std::thread> writers;
    std::atomic<int64_t> next{0};
    for (int t = 0; t < 7; ++t)
      writers.emplace_back([&] {
        for (int64_t o; (o = next.fetch_add(block)) < total;) out.write(o, data.data(), std::min(block, total - o));
      });
    for (auto& w : writers) w.join();
    out.sync();
  }
  const double rate = gb(total) / secondsSince(start);
  fs::remove(file);
  return rate;
}

// The release's weight files read the way the conversion reads them: each file by one thread in 8 MiB
// positioned reads, its pages dropped from the cache behind the reader, all files at once.
// With `writeBytes` > 0, the same reads while that many bytes are written beside them into one
// pre-sized file by positioned writes and synced: the disk's work of a conversion without its hashing
// and quantising. Returns the seconds taken.
double diskPass(const fs::path& folder, const KleinOfficialRelease& release, const fs::path& scratch, int64_t writeBytes) {
  const auto files = release.weightFiles();
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  std::thread writer;
  if (writeBytes > 0)
    writer = std::thread([&] {
      const fs::path file = scratch / "write-probe.bin";
      fs::remove(file);
      const auto data = randomBF16(size_t{4} << 20);
      const int64_t block = static_cast<int64_t>(data.size()) * 2;
      KleinOutputFile out(file, writeBytes);
      for (int64_t o = 0; o < writeBytes; o += block) out.write(o, data.data(), std::min(block, writeBytes - o));
      out.sync();
      out.close();
      fs::remove(file);
    });
  for (const auto& file : files)
    readers.emplace_back([&, path = folder / file.path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      std::vector<char> buffer(size_t{8} << 20);
      int64_t offset = 0;
      for (ssize_t n; (n = ::pread(fd, buffer.data(), buffer.size(), offset)) > 0; offset += n)
        ::posix_fadvise(fd, offset, n, POSIX_FADV_DONTNEED);
      ::close(fd);
    });
  for (auto& r : readers) r.join();
  if (writer.joinable()) writer.join();
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured, also into a file
  const char* home = std::getenv("HOME");
  const fs::path cache = argc > 1 ? fs::path(argv[1]) : fs::path(home ? home : "/tmp") / ".cache" / "lumagen-klein-convert-bench";
  const char* scale = std::getenv("LUMAGEN_BENCH_RELEASE");
  const std::string kind = scale && *scale ? scale : "half";
  KleinArchitecture architecture =
      kind == "tiny" ? KleinArchitecture::tiny() : KleinArchitecture::production(KleinVariant::klein9B);
  if (kind == "half") {
    architecture.name = "half";
    architecture.transformer.doubleBlocks = 4;
    architecture.transformer.singleBlocks = 12;
    architecture.textEncoder.layerCount = 18;
  }
  const fs::path releaseFolder = cache / ("klein-" + kind + "-release");
  const fs::path recordFile = releaseFolder / ".pins.txt";

  KleinOfficialRelease release;
  if (fs::exists(recordFile)) {
    release.variant = KleinVariant::klein9B;
    release.architecture = architecture;
    release.optionalFiles = KleinOfficialRelease::optionalPaths();
    std::ifstream in(recordFile);
    for (std::string path, sha; in >> path >> sha;) {
      if (path == "converted") {
        std::string name = sha;
        in >> sha;
        release.convertedTokenizerPins[name] = sha;
      } else {
        release.requiredFiles.push_back({path, static_cast<int64_t>(fs::file_size(releaseFolder / path)), sha});
      }
    }
    std::printf("release: reused %s\n", releaseFolder.c_str());
  } else {
    fs::remove_all(releaseFolder);
    const auto start = Clock::now();
    release = KleinReleaseWriter::write(releaseFolder, architecture, 11);
    std::ofstream out(recordFile);
    for (const auto& f : release.requiredFiles) out << f.path << " " << f.sha256 << "\n";
    for (const auto& [name, sha] : release.convertedTokenizerPins) out << "converted " << name << " " << sha << "\n";
    std::printf("release: wrote %s in %.1f s\n", releaseFolder.c_str(), secondsSince(start));
  }
  // The loaders' shard pins of the transformer: the released ones, or what the split gives here.
  release.architecture.transformerShards.clear();
  const auto layouts = KleinConverter::makeComponentLayouts(KleinComponentPlan::plans(architecture), release.variant);
  for (size_t n = 0; n < layouts[1].shards.size(); ++n)
    release.architecture.transformerShards[std::to_string(n) + ".safetensors"] =
        static_cast<int64_t>(layouts[1].shards[n].entries.size());
  if (kind == "full" && release.architecture.transformerShards != KleinVariant::klein9B.transformerShards())
    std::printf("warning: the transformer does not split as the released one\n");
  const int64_t source = release.weightByteCount();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("machine: %u cores; source weights %.2f GB in %zu files\n", cores, gb(source), release.weightFiles().size());

  const auto sample = randomBF16(size_t{32} << 20);  // 64 MiB
  std::printf("sha256, 1 thread:          %.2f GB/s\n", sha256Rate(sample, 1));
  std::printf("sha256, 7 threads:         %.2f GB/s\n", sha256Rate(sample, 7));
  std::printf("sha256, %2u threads:        %.2f GB/s\n", cores, sha256Rate(sample, static_cast<int>(cores)));
  std::printf("quantise, per core:        %.2f GB/s of BF16 source\n", quantizeRate(sample));
  std::printf("positioned write + fsync:  %.2f GB/s (4 GB, 7 writers)\n", writeRate(cache, sample, int64_t{4} << 30));
  const double readSeconds = diskPass(releaseFolder, release, cache, 0);
  std::printf("source read, file a thread: %.1f s, %.2f GB/s (%zu files at once, cold)\n", readSeconds,
              gb(source) / readSeconds, release.weightFiles().size());
  const int64_t outputBytes = KleinConverter::outputByteCount(release);
  const double diskSeconds = diskPass(releaseFolder, release, cache, outputBytes);
  std::printf("disk only: %.1f s to read the source and write %.2f GB beside it (the conversion's I/O, no work)\n",
              diskSeconds, gb(outputBytes));

  const fs::path output = cache / "converted" / "klein";
  const char* runsText = std::getenv("LUMAGEN_BENCH_RUNS");
  const int runs = std::max(1, runsText && *runsText ? std::atoi(runsText) : 3);
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    fs::remove_all(output.parent_path());
    KleinConverter::Options options;
    options.release = release;
    std::atomic<int64_t> reports{0};
    options.progress = [&](const KleinConversionProgress&) { ++reports; };
    resetPeakResident();
    const int64_t before = peakResidentBytes();
    const auto start = Clock::now();
    const auto result = KleinConverter::convert(releaseFolder, output, options);
    times.push_back(secondsSince(start));
    std::printf("conversion %d: %.1f s, %.2f GB/s of source, output %.2f GB, %lld progress reports, peak resident %.0f MB "
                "(%.0f MB before; after: %.0f MB anonymous, %.0f MB of files)\n",
                run + 1, times.back(), gb(source) / times.back(), gb(result.outputByteCount),
                static_cast<long long>(reports.load()), static_cast<double>(peakResidentBytes()) / 1e6,
                static_cast<double>(before) / 1e6, static_cast<double>(residentOf("RssAnon")) / 1e6,
                static_cast<double>(residentOf("RssFile")) / 1e6);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("conversion, median of %d: %.1f s, %.2f GB/s of source, %.2f x the disk-only pass\n", runs, median,
              gb(source) / median, median / diskSeconds);
  fs::remove_all(output.parent_path());
  return 0;
}
