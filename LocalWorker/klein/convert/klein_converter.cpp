/*
 * Converts a release snapshot into a folder of quantised shards in one pass over the source
 * weights. convert inspects the snapshot, lays out the shards, creates them at full size in a
 * locked temporary folder, then streams the source files through a shared thread pool, hashing
 * them while their tensors go to fixed offsets. The threads share a Pass record, through which the
 * first error or a cancellation stops them. A source hash is known after its outputs are written,
 * so a rename publishes the folder at the very end, once the loader checks have passed.
 */
#include "LocalWorker/klein/convert/klein_converter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "LocalWorker/klein/convert/klein_conversion_error.h"
#include "LocalWorker/klein/convert/klein_source_file.h"
#include "LocalWorker/klein/convert/klein_source_snapshot.h"
#include "LocalWorker/klein/convert/klein_tokenizer_rewrite.h"
#include "LocalWorker/klein/klein_component_weights.h"
#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"

namespace fs = std::filesystem;

namespace lumagen {

namespace {

// A fixed set of threads that run the iterations of parallel loops. A loop's caller runs iterations
// of its own loop too, so a loop started inside an iteration of another always finishes.
class TaskPool {
public:
  // Built on first use and shared by the loops over files and over chunks, so nesting them adds no
  // threads. hardware_concurrency may return 0, hence the floor of 1.
  static TaskPool& shared() {
    static TaskPool pool(std::max(1u, std::thread::hardware_concurrency()));
    return pool;
  }

  // Returns after all iterations have finished. body is held by pointer, which stays valid because
  // this call outlasts its last use. A body must not let an exception out: in a pool thread that
  // would end the process, so convertSourceFile records its errors instead.
  void parallelFor(int64_t count, const std::function<void(int64_t)>& body) {
    if (count <= 0) return;
    auto loop = std::make_shared<Loop>();
    loop->count = count;
    loop->body = &body;
    {
      std::lock_guard guard(lock_);
      loops_.push_back(loop);
    }
    wake_.notify_all();
    // The caller takes iterations until none are left, then waits just for those already running
    // in other threads. A nested loop therefore does not depend on a free pool thread.
    while (runOne(*loop)) {
    }
    std::unique_lock guard(loop->lock);
    loop->finished.wait(guard, [&] { return loop->done == loop->count; });
  }

  ~TaskPool() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

private:
  struct Loop {
    int64_t count = 0;
    const std::function<void(int64_t)>* body = nullptr;
    // May run past count, since a failed claim adds one too; tests on it therefore use >= rather
    // than equality.
    std::atomic<int64_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    int64_t done = 0;
  };

  explicit TaskPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }

  // Claims and runs one iteration; false when the loop has none left to hand out.
  bool runOne(Loop& loop) {
    const int64_t i = loop.next.fetch_add(1);
    if (i >= loop.count) return false;
    (*loop.body)(i);
    // Counted after the body has run and under the lock the caller waits with, so the last wake-up
    // cannot be missed and the caller sees the results.
    std::lock_guard guard(loop.lock);
    if (++loop.done == loop.count) loop.finished.notify_all();
    return true;
  }

  void work() {
    for (;;) {
      std::shared_ptr<Loop> loop;
      {
        std::unique_lock guard(lock_);
        // Exhausted loops are dropped from the front here, under the pool lock. A loop may leave
        // the queue while its last iterations still run; the shared pointers keep it alive.
        wake_.wait(guard, [&] {
          while (!loops_.empty() && loops_.front()->next.load() >= loops_.front()->count) loops_.pop_front();
          return stopping_ || !loops_.empty();
        });
        if (stopping_) return;
        loop = loops_.front();
      }
      runOne(*loop);
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

std::string upperCaseUUID() {
  std::random_device device;
  uint8_t b[16];
  for (auto& x : b) x = static_cast<uint8_t>(device());
  // Sets the version and variant bits of a random UUID: the first digit of the third group becomes
  // 4, that of the fourth group 8, 9, A or B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool pathExists(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as present. Any failure, such
  // as a denied lookup, counts as absent; for the output folder the no-replace rename decides in
  // the end.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string readWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Failures here are filesystem_error, not KleinConversionError, so a caller of convert may see
  // both types.
  if (!in) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::no_such_file_or_directory));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
  return s;
}

void writeWholeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so a failure such as a full disk shows in the stream state
  // tested next.
  out.close();
  if (!out) throw KleinConversionError::io("cannot write " + file.filename().string() + ": " + std::strerror(errno));
}

void createDirectory(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw KleinConversionError::io("cannot create " + folder.filename().string() + ": " + ec.message());
}

bool nonFinite(const uint16_t* values, int64_t count) {
  uint16_t any = 0;
  // A BF16 value is infinite or NaN when all eight exponent bits are set: 0x7F80 is infinity,
  // while 1.0 is 0x3F80 and passes. The result is gathered without an early exit.
  for (int64_t i = 0; i < count; ++i) any |= static_cast<uint16_t>(((values[i] & 0x7F80u) == 0x7F80u) ? 1 : 0);
  return any != 0;
}

// The blocks of one source file's pass, mapped from the system for that file and unmapped when it is
// done. Blocks of tens of megabytes from the heap would stay resident in the heap of whichever pool
// thread ran the file (glibc gives a thread heap's free top back only past a threshold that such
// blocks raise, and malloc_trim leaves it), so a worker converting again would hold more each time.
class BlockMemory {
public:
  BlockMemory() = default;
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;
  ~BlockMemory() { unmap(); }

  // At least `bytes` bytes; earlier contents are not kept when it has to grow.
  uint8_t* atLeast(int64_t bytes) {
    if (bytes > size_) {
      // The old mapping goes first, so the two do not exist at once and a failed mmap leaves the
      // object empty. mmap refuses a length of 0, which the callers avoid by asking for at least 1
      // byte.
      unmap();
      void* p = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<uint8_t*>(p);
      size_ = bytes;
    }
    return data_;
  }

private:
  void unmap() {
    if (data_) ::munmap(data_, static_cast<size_t>(size_));
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

class Sha256 {
public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, int64_t count) { EVP_DigestUpdate(context_, data, static_cast<size_t>(count)); }
  std::string hex() {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    return KleinHashing::hexString({digest, length});
  }

private:
  EVP_MD_CTX* context_;
};

// What the threads of one pass share. The pointed-to objects live in convert until the pass is
// over; pending is just read, while the reporter and the error box do their own locking.
// isCancelled is called from several threads at once and must allow that.
struct Pass {
  fs::path sourceDirectory;
  const std::vector<KleinComponentPlan>* plans = nullptr;
  const std::map<std::string, std::vector<KleinConverter::Target>>* pending = nullptr;
  KleinProgressReporter* reporter = nullptr;
  KleinFirstError* firstError = nullptr;
  KleinCancellationTest isCancelled;
  int64_t chunkBytes = KleinConverter::quantizationChunk;

  bool stop() const { return firstError->holdsError() || isCancelled(); }
};

// One source tensor: read in blocks (whole rows for matrices), hashed in order, each block checked for
// non-finite values and written to every destination of the tensor.
void convertTensor(const Pass& pass, const KleinSourceFile& source, const std::string& relativePath,
                   const std::string& name, const SafetensorsEntry& entry, KleinSourceFile::Range range,
                   const std::vector<KleinConverter::Target>& targets, Sha256& hash, BlockMemory& memory) {
  const int64_t s = range.begin, e = range.end;
  const KleinConverter::Target* quantized[3] = {nullptr, nullptr, nullptr};
  bool transposed = false;
  for (const auto& t : targets) {
    if (t.tensor.recipe.kind == KleinTensorRecipe::Kind::quantized) {
      auto& slot = quantized[static_cast<int>(t.tensor.recipe.part)];
      if (!slot) slot = &t;
    }
    if (t.tensor.recipe.kind == KleinTensorRecipe::Kind::transposedConv) transposed = true;
  }
  const bool quantize = quantized[0] && quantized[1] && quantized[2];
  // The header was read again for the pass: a tensor whose shape no longer fits its destinations
  // would write into its neighbours.
  for (const auto& t : targets) {
    // For a quantised target just the row count is compared here; the column count is checked
    // below against the packed width.
    const bool fits = t.tensor.recipe.kind == KleinTensorRecipe::Kind::quantized
                          ? entry.shape.size() == 2 && t.tensor.shape.size() == 2 && entry.shape[0] == t.tensor.shape[0]
                          : e - s == t.tensor.byteCount();
    if (!fits) throw KleinConversionError::invalidFile(relativePath, "tensor " + name + " does not fit " + t.tensor.name);
  }
  const bool checked = entry.dtype == "BF16" && !targets.empty();
  const auto refuseNonFinite = [&] {
    throw KleinConversionError::invalidFile(relativePath, "tensor " + name + " holds a NaN or infinite value");
  };

  int64_t columns = 0, rowsPerChunk = 1, blockBytes = KleinConverter::hashStep;
  if (quantize) {
    columns = entry.shape.size() == 2 ? entry.shape[1] : 0;
    // A 256-column matrix packs to 32 words a row, and 32 * 8 gives back 256. The size test also
    // makes e - s a whole number of rows, on which the block arithmetic below relies.
    if (columns <= 0 || columns % 64 != 0 || entry.shape[0] * columns * 2 != e - s ||
        quantized[0]->tensor.shape[1] * 8 != columns)
      throw KleinConversionError::invalidFile(relativePath, "tensor " + name + " is not a matrix of whole groups of 64");
    // For chunkBytes 1048576 and 4096 columns a row has 8192 bytes, a chunk 128 rows and a block
    // 512 rows, or 4 MiB. A row longer than chunkBytes still makes a chunk of one row.
    rowsPerChunk = std::max<int64_t>(1, pass.chunkBytes / (columns * 2));
    blockBytes = rowsPerChunk * columns * 2 * 4;  // four chunks per block
  }
  std::vector<uint8_t> whole;
  // Reordering spreads a kernel's values across the output, so the tensor is gathered in memory
  // first and written after the loop.
  if (transposed) whole.resize(static_cast<size_t>(e - s));
  const int64_t bufferBytes = std::min(blockBytes, std::max<int64_t>(e - s, 1));
  uint8_t* const buffer = memory.atLeast(bufferBytes);

  // Blocks are read strictly in file order, because the hash covers the file's bytes in sequence.
  // For a quantised tensor a block ends on a row boundary.
  for (int64_t position = s; position < e;) {
    if (pass.stop()) throw KleinConversionError::cancelled();
    const int64_t n = std::min(bufferBytes, e - position);
    uint8_t* block = transposed ? whole.data() + (position - s) : buffer;
    source.read(position, block, n);
    if (!quantize) {
      hash.update(block, n);
      if (checked && nonFinite(reinterpret_cast<const uint16_t*>(block), n / 2)) refuseNonFinite();
      for (const auto& t : targets)
        if (t.tensor.recipe.kind == KleinTensorRecipe::Kind::copy) t.file->write(t.offset + (position - s), block, n);
    } else {
      // Iteration 0 hashes the block while the others quantise its chunks.
      const int64_t rowBytes = columns * 2;
      const int64_t firstRow = (position - s) / rowBytes;
      const int64_t rows = n / rowBytes;
      // Rounded up: 300 rows at 128 per chunk make 3 chunks of 128, 128 and 44 rows.
      const int64_t chunks = (rows + rowsPerChunk - 1) / rowsPerChunk;
      // An exception must not leave a pool iteration, so it is kept here and rethrown by this
      // thread once the loop is over. The box belongs to this block and is separate from the one
      // of the pass.
      KleinFirstError local;
      TaskPool::shared().parallelFor(chunks + 1, [&](int64_t c) {
        // The hash has one iteration to itself, so its updates stay in order, and parallelFor
        // returns before the buffer is filled again.
        if (c == 0) {
          hash.update(block, n);
          return;
        }
        // Chunks skipped here leave their output unwritten, which the stop test after the last
        // block accounts for.
        if (local.holdsError() || pass.stop()) return;
        try {
          const int64_t r0 = (c - 1) * rowsPerChunk;
          const int64_t r1 = std::min(r0 + rowsPerChunk, rows);
          const auto* values = reinterpret_cast<const uint16_t*>(block + r0 * rowBytes);
          const int64_t groups = (r1 - r0) * columns / 64;
          if (checked && nonFinite(values, groups * 64)) refuseNonFinite();
          std::vector<uint32_t> words(static_cast<size_t>(groups * 8));
          std::vector<uint16_t> scales(static_cast<size_t>(groups)), biases(static_cast<size_t>(groups));
          KleinQ4Quantizer::quantize(values, groups, words.data(), scales.data(), biases.data());
          const int64_t row = firstRow + r0;
          // Chunks write separate byte ranges, so they need no order or lock. At 256 columns a row
          // takes 128 bytes of words and 8 bytes of scales: row 10 goes to offset + 1280 and
          // offset + 80.
          quantized[0]->file->write(quantized[0]->offset + row * (columns / 8) * 4, words.data(), groups * 32);
          quantized[1]->file->write(quantized[1]->offset + row * (columns / 64) * 2, scales.data(), groups * 2);
          quantized[2]->file->write(quantized[2]->offset + row * (columns / 64) * 2, biases.data(), groups * 2);
        } catch (...) {
          local.record(std::current_exception());
        }
      });
      if (auto error = local.stored()) std::rethrow_exception(error);
      for (const auto& t : targets)
        if (t.tensor.recipe.kind == KleinTensorRecipe::Kind::copy) t.file->write(t.offset + (position - s), block, n);
    }
    position += n;
  }
  // A stop during the last block may have skipped chunks without an error, and the loop's own test
  // does not run again. Without this the tensor would count as done with gaps in it. If another
  // file's failure caused the stop, this error is recorded second and dropped.
  if (quantize && pass.stop()) throw KleinConversionError::cancelled();
  if (transposed) {
    // transposedConv indexes four axes without checks, so the shape and the byte count are tested
    // first.
    if (entry.shape.size() != 4 || e - s != 2 * entry.shape[0] * entry.shape[1] * entry.shape[2] * entry.shape[3])
      throw KleinConversionError::invalidFile(relativePath, "tensor " + name + " is not a four-axis kernel");
    const auto reordered = KleinConverter::transposedConv(reinterpret_cast<const uint16_t*>(whole.data()), entry.shape);
    for (const auto& t : targets)
      if (t.tensor.recipe.kind == KleinTensorRecipe::Kind::transposedConv)
        t.file->write(t.offset, reordered.data(), static_cast<int64_t>(reordered.size()) * 2);
  }
}

// Covers the bytes outside the tensors, such as the header, so that the digest spans the whole
// file. An empty range reads nothing.
void hashRange(const Pass& pass, const KleinSourceFile& source, int64_t from, int64_t to, Sha256& hash,
               BlockMemory& memory) {
  const int64_t bufferBytes = std::min(KleinConverter::hashStep, std::max<int64_t>(to - from, 1));
  uint8_t* const buffer = memory.atLeast(bufferBytes);
  for (int64_t h = from; h < to;) {
    if (pass.stop()) throw KleinConversionError::cancelled();
    const int64_t n = std::min(bufferBytes, to - h);
    source.read(h, buffer, n);
    hash.update(buffer, n);
    h += n;
  }
}

void convertSourceFile(const Pass& pass, const KleinOfficialRelease::File& file) {
  try {
    std::string folder = file.path.substr(0, file.path.find('/'));
    const KleinComponentPlan* plan = nullptr;
    for (const auto& p : *pass.plans)
      if (p.folder == folder) plan = &p;
    KleinSourceFile source(pass.sourceDirectory / file.path);
    Sha256 hash;
    BlockMemory memory;
    std::vector<std::pair<std::string, KleinSourceFile::Range>> tensors;
    for (const auto& [name, entry] : source.header().entries) tensors.emplace_back(name, *source.byteRange(name));
    // The hash needs the tensors in file order, which the order of the header entries need not be.
    std::stable_sort(tensors.begin(), tensors.end(), [](const auto& a, const auto& b) { return a.second.begin < b.second.begin; });
    int64_t h = 0, counted = 0;
    for (const auto& [name, range] : tensors) {
      hashRange(pass, source, h, range.begin, hash, memory);
      h = range.begin;
      // Looked up by source name alone, across all components, so no two components may read
      // different sources of the same name.
      const auto it = pass.pending->find(name);
      static const std::vector<KleinConverter::Target> none;
      const auto& targets = it == pass.pending->end() ? none : it->second;
      if (targets.empty() && (!plan || !plan->droppedSources.count(name)))
        throw KleinConversionError::invalidFile(file.path, "tensor " + name + " has no destination");
      convertTensor(pass, source, file.path, name, source.header().entries.at(name), range, targets, hash, memory);
      h = range.end;
      source.releasePages(range.begin, range.end);
      pass.reporter->advance(range.end - range.begin);
      counted += range.end - range.begin;
    }
    hashRange(pass, source, h, source.byteCount(), hash, memory);
    // The header and any gaps are reported last, so the file adds exactly its size: of 1000 bytes
    // with 900 in tensors, the final step is 100.
    pass.reporter->advance(source.byteCount() - counted);
    const std::string actual = hash.hex();
    // An empty pin skips the comparison. By now the outputs are written, so after a mismatch they
    // go away with the temporary folder.
    if (!file.sha256.empty() && actual != file.sha256) throw KleinConversionError::hashMismatch(file.path, file.sha256, actual);
  } catch (...) {
    // Nothing is thrown on into the pool. Once cancellation is requested, a failure is recorded as
    // cancelled, whatever was thrown.
    pass.firstError->record(pass.isCancelled() ? std::make_exception_ptr(KleinConversionError::cancelled())
                                               : std::current_exception());
  }
}

int64_t fileSystemFreeBytes(const fs::path& folder) {
  struct statvfs st {};
  // Minus one stands for unknown, which requireFreeSpace lets pass. f_bavail leaves out blocks
  // reserved for the superuser.
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Refuses a conversion whose output cannot fit before anything is written: tens of gigabytes pass
// through, and a disk that fills late would cost the whole pass. The shards are sized sparse, so
// space still taken by others during the pass gives a write error then.
void requireFreeSpace(const fs::path& folder, int64_t needed, const std::function<int64_t(const fs::path&)>& freeBytes) {
  const int64_t free = freeBytes ? freeBytes(folder) : fileSystemFreeBytes(folder);
  if (free < 0 || free >= needed) return;
  char text[160];
  std::snprintf(text, sizeof text, "the converted snapshot needs %.2f GB and only %.2f GB are free in ",
                static_cast<double>(needed) / 1e9, static_cast<double>(free) / 1e9);
  throw KleinConversionError::io(text + folder.string());
}

std::map<std::string, std::string> metadataOf(const KleinVariant& variant) {
  return {{"quantization_level", KleinPins::quantizationLevel}, {"mflux_version", variant.expectedMfluxVersion()}};
}

// The temporary folder of one conversion, locked while it lives so that no other conversion takes it
// for a stale one.
class TemporaryFolder {
public:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {
    // mkdir fails if the name is taken, so the folder is new and the destructor deletes nothing
    // that was there before.
    if (::mkdir(path_.c_str(), 0755) != 0)
      throw KleinConversionError::io("cannot create " + path_.string() + ": " + std::strerror(errno));
    // The lock belongs to the open descriptor and the kernel drops it when the process ends, so a
    // folder left by a crash can be locked by a later run. Failing to get the lock is not an
    // error.
    lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX | LOCK_NB);
  }
  ~TemporaryFolder() {
    if (!published_) {
      // Removed while the lock is still held, so another conversion does not start deleting the
      // same folder.
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
    if (lock_ >= 0) ::close(lock_);
  }
  const fs::path& path() const { return path_; }
  void published() { published_ = true; }

private:
  fs::path path_;
  int lock_ = -1;
  bool published_ = false;
};

}  // namespace

KleinOutputFile::KleinOutputFile(const fs::path& path, int64_t byteCount) : path_(path) {
  const std::string name = path.filename().string();
  // O_EXCL refuses an existing file. Setting the full size at once lets threads write any offset
  // in any order; parts not yet written read as zeros.
  descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (descriptor_ < 0) throw KleinConversionError::io("cannot create " + name + ": " + std::strerror(errno));
  if (::ftruncate(descriptor_, byteCount) != 0) throw KleinConversionError::io("cannot size " + name + ": " + std::strerror(errno));
}

KleinOutputFile::~KleinOutputFile() { close(); }

void KleinOutputFile::close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

void KleinOutputFile::write(int64_t offset, const void* bytes, int64_t count) const {
  const auto* data = static_cast<const uint8_t*>(bytes);
  int64_t done = 0;
  while (done < count) {
    const int injected = writeFault ? writeFault(path_.filename().string(), offset + done) : 0;
    // pwrite takes its own offset and leaves the descriptor's position alone, so threads can share
    // one file. A short write is continued from where it ended, and EINTR is retried.
    const ssize_t n = injected ? -1 : ::pwrite(descriptor_, data + done, static_cast<size_t>(count - done), offset + done);
    const int error = injected ? injected : errno;
    if (n < 0) {
      if (error == EINTR) continue;
      throw KleinConversionError::io("cannot write " + path_.filename().string() + ": " + std::strerror(error));
    }
    done += n;
  }
}

void KleinOutputFile::sync() const {
  if (::fsync(descriptor_) != 0)
    throw KleinConversionError::io("cannot sync " + path_.filename().string() + ": " + std::strerror(errno));
}

// Turns the source axes (0, 1, 2, 3) into (0, 2, 3, 1). For {1, 2, 1, 3} the values a0 a1 a2 b0 b1
// b2 come out as a0 b0 a1 b1 a2 b2. Values are moved as raw 16-bit words.
std::vector<uint16_t> KleinConverter::transposedConv(const uint16_t* source, const std::vector<int64_t>& d) {
  std::vector<uint16_t> out(static_cast<size_t>(d[0] * d[1] * d[2] * d[3]));
  for (int64_t i = 0; i < d[0]; ++i)
    for (int64_t j = 0; j < d[1]; ++j)
      for (int64_t k = 0; k < d[2]; ++k)
        for (int64_t l = 0; l < d[3]; ++l)
          out[static_cast<size_t>(((i * d[2] + k) * d[3] + l) * d[1] + j)] = source[((i * d[1] + j) * d[2] + k) * d[3] + l];
  return out;
}

std::vector<KleinConverter::ComponentLayout> KleinConverter::makeComponentLayouts(const std::vector<KleinComponentPlan>& plans,
                                                                                  const KleinVariant& variant) {
  std::vector<ComponentLayout> layouts;
  const auto metadata = metadataOf(variant);
  for (const auto& plan : plans) {
    ComponentLayout layout;
    layout.plan = plan;
    std::vector<int64_t> counts;
    for (const auto& t : plan.tensors) counts.push_back(t.byteCount());
    std::vector<std::pair<std::string, std::string>> weightMap;
    const auto groups = KleinComponentPlan::shardGroups(counts, shardDataLimit);
    for (size_t n = 0; n < groups.size(); ++n) {
      std::vector<KleinPlannedTensor> tensors;
      for (size_t i : groups[n]) {
        tensors.push_back(plan.tensors[i]);
        layout.shardOf[plan.tensors[i].name] = n;
        weightMap.emplace_back(plan.tensors[i].name, std::to_string(n) + ".safetensors");
      }
      layout.shards.push_back(KleinShardLayout::make(tensors, metadata));
    }
    layout.index = KleinShardLayout::indexJSON({{"quantization_level", KleinPins::quantizationLevel},
                                                {"mflux_version", variant.expectedMfluxVersion()}},
                                               weightMap);
    layouts.push_back(std::move(layout));
  }
  return layouts;
}

int64_t KleinConverter::outputByteCount(const KleinOfficialRelease& release) {
  return outputByteCount(release, makeComponentLayouts(KleinComponentPlan::plans(release.architecture), release.variant));
}

int64_t KleinConverter::outputByteCount(const KleinOfficialRelease& release, const std::vector<ComponentLayout>& layouts) {
  int64_t total = 0;
  for (const auto& layout : layouts) {
    for (const auto& shard : layout.shards) total += shard.fileByteCount;
    total += static_cast<int64_t>(layout.index.size());
  }
  // The tokenizer files are predicted without producing the rewritten one: its size is the
  // official size plus a constant change. The template is copied, so it counts as it is. A
  // negative byteCount marks an unknown size.
  for (const char* path : {"tokenizer/tokenizer.json", "tokenizer/chat_template.jinja"}) {
    const auto* file = release.file(path);
    if (!file || file->byteCount < 0)
      throw KleinConversionError::io(std::string("cannot predict the output size: the size of ") + path +
                                     " in the official release is not known");
    total += file->byteCount;
  }
  return total + KleinTokenizerRewrite::sizeChange + static_cast<int64_t>(KleinTokenizerRewrite::tokenizerConfigJSON().size());
}

int64_t KleinConverter::outputByteCount(const KleinVariant& variant) {
  const auto release = KleinOfficialRelease::pinned(variant);
  if (!release) throw KleinConversionError::unsupportedVariant(std::string(variant.modelName()) + ": no conversion pins");
  return outputByteCount(*release);
}

bool KleinConverter::isTemporaryFolderName(const std::string& folderName, const std::string& destinationName) {
  const std::string prefix = "." + destinationName + ".converting-";
  // The exact length is tested before the characters are indexed. For the destination "klein" the
  // prefix has 18 characters and a match has 54.
  if (folderName.size() != prefix.size() + 36 || folderName.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = folderName[prefix.size() + i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Expects a path without a trailing slash, since the name is taken from filename(); convert strips
// it. Errors are passed over, because this clean-up is not a condition for converting.
void KleinConverter::removeStaleTemporaryFolders(const fs::path& outputDirectory) {
  const fs::path parent = outputDirectory.parent_path();
  const std::string name = outputDirectory.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isTemporaryFolderName(it->path().filename().string(), name)) continue;
    struct stat st {};
    // Skips links, plain files and folders of other users, even if the name matches.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Getting the lock shows that no running conversion holds it; a held lock makes the call fail
    // at once instead of waiting. It is kept during the removal.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    ::close(fd);
  }
}

KleinConversionResult KleinConverter::convert(const fs::path& sourceDirectory, const fs::path& outputDirectory,
                                              const KleinProgressFunction& progress, const KleinCancellationTest& isCancelled) {
  Options options;
  options.progress = progress;
  options.isCancelled = isCancelled;
  return convert(sourceDirectory, outputDirectory, options);
}

KleinConversionResult KleinConverter::convert(const fs::path& sourceDirectory, const fs::path& outputArgument,
                                              const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  const KleinCancellationTest isCancelled = options.isCancelled ? options.isCancelled : KleinCancellationTest([] { return false; });
  const KleinSourceSnapshot snapshot = KleinSourceSnapshot::inspect(sourceDirectory, false, options.release);
  const KleinOfficialRelease& release = snapshot.release;

  fs::path output = outputArgument;
  // A trailing slash leaves an empty file name: "out/" becomes "out", so that parent and name
  // below are the right ones.
  if (!output.has_filename()) output = output.parent_path();
  if (pathExists(output)) throw KleinConversionError::outputExists(outputArgument.string());
  {
    std::error_code a, b;
    const fs::path source = fs::weakly_canonical(fs::absolute(sourceDirectory), a);
    const fs::path target = fs::weakly_canonical(fs::absolute(output), b);
    // With the source /a/s, the target /a/s/x gives "x" and is refused, while /a/t gives "../t"
    // and passes. Links are resolved first, as far as the path exists.
    const auto relative = target.lexically_relative(source);
    if (!a && !b && !relative.empty() && *relative.begin() != "..")
      throw KleinConversionError::io("cannot write the converted snapshot inside its source folder: " + outputArgument.string());
  }
  const fs::path parent = output.parent_path();
  {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw KleinConversionError::io("cannot create " + parent.string() + ": " + ec.message());
  }
  // Runs before the space check, so that the room held by leftovers counts as free.
  removeStaleTemporaryFolders(output);
  const auto layouts = makeComponentLayouts(KleinComponentPlan::plans(release.architecture), release.variant);
  requireFreeSpace(parent, outputByteCount(release, layouts), options.freeBytes);
  // Placed beside the destination, so that the final rename stays in the same parent folder.
  // Declared before files, so on failure the descriptors close before the folder is removed.
  TemporaryFolder temporary(parent / ("." + output.filename().string() + ".converting-" + upperCaseUUID()));
  const fs::path& T = temporary.path();

  // Writing phases.
  int64_t written = 0;
  std::map<std::string, std::vector<std::unique_ptr<KleinOutputFile>>> files;
  {
    for (const auto& layout : layouts) {
      createDirectory(T / layout.plan.folder);
      auto& list = files[layout.plan.folder];
      for (size_t n = 0; n < layout.shards.size(); ++n) {
        const auto& shard = layout.shards[n];
        list.push_back(std::make_unique<KleinOutputFile>(T / layout.plan.folder / (std::to_string(n) + ".safetensors"),
                                                         shard.fileByteCount));
        list.back()->writeFault = options.writeFault;
        list.back()->write(0, shard.headerBytes.data(), static_cast<int64_t>(shard.headerBytes.size()));
        written += shard.fileByteCount;
      }
      writeWholeFile(T / layout.plan.folder / KleinComponentWeights::indexFileName, layout.index);
      written += static_cast<int64_t>(layout.index.size());
    }

    std::map<std::string, std::vector<Target>> pending;
    for (const auto& layout : layouts) {
      for (const auto& tensor : layout.plan.tensors) {
        const size_t n = layout.shardOf.at(tensor.name);
        const auto& shard = layout.shards[n];
        // Data offsets count from the end of the header, so the header size is added once here and
        // the pass works with absolute file offsets.
        Target target{tensor, files[layout.plan.folder][n].get(),
                      static_cast<int64_t>(shard.headerBytes.size()) + shard.entries.at(tensor.name).dataOffset};
        if (tensor.recipe.kind == KleinTensorRecipe::Kind::constant)
          target.file->write(target.offset, tensor.recipe.bytes.data(), static_cast<int64_t>(tensor.recipe.bytes.size()));
        else
          pending[tensor.recipe.source].push_back(std::move(target));
      }
    }

    const auto weightFiles = release.weightFiles();
    KleinProgressReporter reporter(snapshot.sourceByteCount(), options.progress);
    KleinFirstError firstError;
    std::vector<KleinComponentPlan> plans;
    for (const auto& layout : layouts) plans.push_back(layout.plan);
    Pass pass{sourceDirectory, &plans, &pending, &reporter, &firstError, isCancelled,
              std::max<int64_t>(1, options.quantizationChunkBytes)};
    // One iteration per source file, with the chunk loops nested inside on the same pool. Errors
    // come back through firstError.
    TaskPool::shared().parallelFor(static_cast<int64_t>(weightFiles.size()),
                                   [&](int64_t i) { convertSourceFile(pass, weightFiles[static_cast<size_t>(i)]); });
    // Cancellation comes first, so a cancelled run reports cancelled even if a file failed too.
    if (isCancelled()) throw KleinConversionError::cancelled();
    if (auto error = firstError.stored()) std::rethrow_exception(error);
  }

  createDirectory(T / "tokenizer");
  {
    const std::string official = readWholeFile(sourceDirectory / "tokenizer/tokenizer.json");
    const std::vector<std::pair<std::string, std::string>> outputs = {
        {"tokenizer_config.json", KleinTokenizerRewrite::tokenizerConfigJSON()},
        {"tokenizer.json", KleinTokenizerRewrite::rewrittenTokenizerJSON(official, release.convertedTokenizerPins)},
        {"chat_template.jinja", readWholeFile(sourceDirectory / "tokenizer/chat_template.jinja")}};
    for (const auto& [name, bytes] : outputs) {
      const auto pin = release.convertedTokenizerPins.find(name);
      if (pin != release.convertedTokenizerPins.end() && !pin->second.empty()) {
        const std::string actual = KleinHashing::sha256Hex(std::string_view(bytes));
        if (actual != pin->second) throw KleinConversionError::hashMismatch("tokenizer/" + name + " (converted)", pin->second, actual);
      }
      writeWholeFile(T / "tokenizer" / name, bytes);
      written += static_cast<int64_t>(bytes.size());
    }
  }

  for (const auto& [folder, list] : files)
    for (const auto& file : list) file->sync();
  if (isCancelled()) throw KleinConversionError::cancelled();

  // Runs the component checks on the temporary folder, so a result they reject is not published; a
  // standard exception from them is reported as an I/O error.
  try {
    const KleinArchitecture& a = release.architecture;
    KleinComponentWeights::inspect(T, KleinComponent::transformer(release.variant, a.transformerShards, a.transformer),
                                   release.variant);
    KleinComponentWeights::inspect(T, KleinComponent::textEncoder(a.textEncoder), release.variant);
    KleinComponentWeights::inspect(T, KleinComponent::vae(KleinVAEWeights::pinnedShards(), a.vae), release.variant);
  } catch (const std::exception& error) {
    throw KleinConversionError::io(std::string("the converted snapshot fails the loader checks: ") + error.what());
  }
  for (auto& [folder, list] : files)
    for (auto& file : list) file->close();

  if (isCancelled()) throw KleinConversionError::cancelled();
  // RENAME_NOREPLACE makes the move fail if something took the name since the first check, instead
  // of replacing it. errno is saved first, because pathExists may change it.
  if (::renameat2(AT_FDCWD, T.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    if (pathExists(output)) throw KleinConversionError::outputExists(outputArgument.string());
    throw KleinConversionError::io(std::string("cannot move the converted snapshot into place: ") + std::strerror(error));
  }
  temporary.published();

  KleinConversionResult result;
  result.variant = snapshot.variant;
  result.outputDirectory = outputArgument;
  result.outputByteCount = written;
  result.sourceRepository = release.repository;
  result.sourceRevision = release.revision;
  result.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace lumagen
