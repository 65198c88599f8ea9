// The tests run tiny models: a few threads serve them best, and CTest runs several test programs at
// once on small machines.

#include <gtest/gtest.h>

#include "LocalWorker/model-core/tensor/tensor_runtime.h"
#include "LocalWorker/model-core/tensor/tests/test_parallelism.h"

namespace {

class FewThreads : public ::testing::Environment {
public:
  void SetUp() override { lumagen::TensorRuntime::configure(lumagen::testing::parallelThreads); }
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new FewThreads);

}  // namespace
