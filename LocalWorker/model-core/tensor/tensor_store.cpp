#include "LocalWorker/model-core/tensor/tensor_store.h"

#include <ATen/Parallel.h>
#include <sys/mman.h>
#include <unistd.h>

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

void TensorStore::releaseResidentPages() const {
  static const uintptr_t page = sysconf(_SC_PAGESIZE) > 0 ? static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) : 4096;
  for (const auto& [name, stored] : tensors_) {
    const auto& t = stored.tensor;
    if (t.nbytes() == 0) continue;
    // Whole pages inside the tensor only. Reclaiming a page keeps its contents: a clean page of the
    // file is dropped and read again on the next use, a page that holds written or copied bytes
    // (anonymous memory) stays, or goes to swap, never lost.
    const auto begin = reinterpret_cast<uintptr_t>(t.data_ptr());
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t end = (begin + t.nbytes()) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_PAGEOUT);
  }
}

}  // namespace lumagen
