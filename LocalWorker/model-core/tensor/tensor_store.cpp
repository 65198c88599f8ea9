#include "LocalWorker/model-core/tensor/tensor_store.h"

#include <ATen/Parallel.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

namespace lumagen {

const at::Tensor& TensorStore::at(const std::string& name) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) throw std::logic_error("tensor store: no tensor named " + name);
  return it->second.tensor;
}

int64_t TensorStore::byteCount() const {
  int64_t total = 0;
  for (const auto& [name, stored] : tensors_) total += static_cast<int64_t>(stored.tensor.nbytes());
  return total;
}

void TensorStore::touchAll() const {
  static const int64_t page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  std::vector<std::pair<const uint8_t*, int64_t>> ranges;
  for (const auto& [name, stored] : tensors_) {
    const auto& t = stored.tensor;
    if (t.nbytes() == 0) continue;
    const auto* begin = static_cast<const uint8_t*>(t.data_ptr());
    ranges.emplace_back(begin, static_cast<int64_t>(t.nbytes()));
    // Ask for read-ahead of the whole range first; the reads below then mostly find pages in memory.
    const auto start = reinterpret_cast<uintptr_t>(begin) & ~static_cast<uintptr_t>(page - 1);
    madvise(reinterpret_cast<void*>(start), static_cast<size_t>(reinterpret_cast<uintptr_t>(begin) - start + t.nbytes()),
            MADV_WILLNEED);
  }
  std::atomic<uint64_t> sink{0};
  at::parallel_for(0, static_cast<int64_t>(ranges.size()), 1, [&](int64_t first, int64_t last) {
    uint64_t sum = 0;
    for (int64_t i = first; i < last; ++i) {
      const auto [begin, bytes] = ranges[static_cast<size_t>(i)];
      for (int64_t offset = 0; offset < bytes; offset += page) sum += begin[offset];
      sum += begin[bytes - 1];
    }
    sink.fetch_add(sum, std::memory_order_relaxed);
  });
}

namespace {

// /proc/self/pagemap's flags of a page: present in memory, and mapped from a file (or shared).
constexpr uint64_t pagePresent = uint64_t{1} << 63;
constexpr uint64_t pageOfFile = uint64_t{1} << 61;

// Gives back the resident pages in [first, end) (whole pages). A page that maps the file unchanged
// leaves the process and stays in the page cache: the next use maps it again without reading the
// disk. A page of the process's own (written to, or a copy) keeps its contents: it is reclaimed as
// anonymous memory is, to swap where there is swap, never dropped. Without the page map every page
// goes the second way, which also drops the file's clean pages from the page cache.
void releasePages(int pagemap, uintptr_t first, uintptr_t end, uintptr_t page) {
  if (pagemap < 0) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_PAGEOUT);
    return;
  }
  constexpr size_t batch = 4096;
  uint64_t entries[batch];
  // The current run of pages of one kind, given back when the kind changes.
  uintptr_t runStart = first;
  int runKind = 0;  // 0 absent, 1 the file's, 2 the process's own
  const auto flush = [&](uintptr_t runEnd) {
    if (runEnd > runStart && runKind != 0)
      madvise(reinterpret_cast<void*>(runStart), runEnd - runStart, runKind == 1 ? MADV_DONTNEED : MADV_PAGEOUT);
  };
  for (uintptr_t address = first; address < end;) {
    const size_t count = std::min<size_t>(batch, (end - address) / page);
    const ssize_t got = pread(pagemap, entries, count * sizeof(uint64_t),
                              static_cast<off_t>(address / page * sizeof(uint64_t)));
    if (got <= 0 || got % static_cast<ssize_t>(sizeof(uint64_t)) != 0) {
      flush(address);
      madvise(reinterpret_cast<void*>(address), end - address, MADV_PAGEOUT);
      return;
    }
    const size_t read = static_cast<size_t>(got) / sizeof(uint64_t);
    for (size_t i = 0; i < read; ++i, address += page) {
      const uint64_t e = entries[i];
      const int kind = (e & pagePresent) == 0 ? 0 : (e & pageOfFile) != 0 ? 1 : 2;
      if (kind == runKind) continue;
      flush(address);
      runStart = address;
      runKind = kind;
    }
  }
  flush(end);
}

}  // namespace

void TensorStore::releaseResidentPages() const {
  static const uintptr_t page = sysconf(_SC_PAGESIZE) > 0 ? static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) : 4096;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  for (const auto& [name, stored] : tensors_) {
    const auto& t = stored.tensor;
    if (t.nbytes() == 0) continue;
    // Whole pages inside the tensor only.
    const auto begin = reinterpret_cast<uintptr_t>(t.data_ptr());
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t end = (begin + t.nbytes()) & ~(page - 1);
    if (end > first) releasePages(pagemap, first, end, page);
  }
  if (pagemap >= 0) ::close(pagemap);
}

int64_t TensorStore::residentBytes() const {
  static const uintptr_t page = sysconf(_SC_PAGESIZE) > 0 ? static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) : 4096;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return 0;
  int64_t pages = 0;
  std::vector<uint64_t> entries;
  for (const auto& [name, stored] : tensors_) {
    const auto& t = stored.tensor;
    if (t.nbytes() == 0) continue;
    const auto begin = reinterpret_cast<uintptr_t>(t.data_ptr());
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t end = (begin + t.nbytes()) & ~(page - 1);
    if (end <= first) continue;
    entries.resize((end - first) / page);
    const ssize_t got = pread(pagemap, entries.data(), entries.size() * sizeof(uint64_t),
                              static_cast<off_t>(first / page * sizeof(uint64_t)));
    for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(uint64_t)); ++i)
      if ((entries[static_cast<size_t>(i)] & pagePresent) != 0) ++pages;
  }
  ::close(pagemap);
  return pages * static_cast<int64_t>(page);
}

}  // namespace lumagen
