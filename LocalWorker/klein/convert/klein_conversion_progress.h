#pragma once
// The small shared records of one conversion: the progress report, the reporter that counts consumed
// source bytes and throttles reports to about a thousand, the box that keeps the first error of the
// parallel pass.

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace lumagen {

struct KleinConversionProgress {
  int64_t completedBytes = 0;
  int64_t totalBytes = 0;
  bool operator==(const KleinConversionProgress&) const = default;
  // 0 for a total below 1, not clamped.
  double fraction() const {
    return totalBytes < 1 ? 0.0 : static_cast<double>(completedBytes) / static_cast<double>(totalBytes);
  }
};

using KleinProgressFunction = std::function<void(const KleinConversionProgress&)>;
using KleinCancellationTest = std::function<bool()>;

class KleinFirstError {
public:
  // Keeps the first error recorded; later ones are dropped.
  void record(std::exception_ptr error) {
    std::lock_guard guard(lock_);
    if (!stored_) stored_ = std::move(error);
  }
  std::exception_ptr stored() const {
    std::lock_guard guard(lock_);
    return stored_;
  }
  bool holdsError() const { return stored() != nullptr; }

private:
  mutable std::mutex lock_;
  std::exception_ptr stored_;
};

class KleinProgressReporter {
public:
  KleinProgressReporter(int64_t total, KleinProgressFunction callback) : total_(total), callback_(std::move(callback)) {}

  // Adds consumed bytes and reports when a thousandth of the total has passed since the last report,
  // or every time below a total of 1000, and always on reaching the total. The callback runs under the
  // reporter's lock, so reports never overlap.
  void advance(int64_t bytes) {
    std::lock_guard guard(lock_);
    completed_ += bytes;
    if (!callback_) return;
    if (completed_ != total_) {
      const int64_t step = total_ < 1000 ? 1 : total_ / 1000;
      if (completed_ - reported_ < step) return;
    }
    reported_ = completed_;
    callback_(KleinConversionProgress{completed_, total_});
  }
  int64_t completed() const {
    std::lock_guard guard(lock_);
    return completed_;
  }

private:
  mutable std::mutex lock_;
  int64_t total_;
  KleinProgressFunction callback_;
  int64_t completed_ = 0;
  int64_t reported_ = -1;
};

}  // namespace lumagen
