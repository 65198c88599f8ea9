#include "Vardel/scanning/path_queue.h"

#include <gtest/gtest.h>

#include <memory>

namespace vardel {
namespace {

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + "/a fairly long folder name/" + std::to_string(i) + ".png");
    return out;
}

// A queue stores each path once; a copy or a moved queue must not lean on the storage of the
// queue it came from.
TEST(PathQueueTest, CopiesAndMovesKeepTheirOwnPaths) {
    auto original = std::make_unique<PathQueue>();
    original->append(numbered("first", 50));
    EXPECT_EQ(original->take(10).size(), 10u);
    PathQueue copy = *original;
    EXPECT_EQ(copy.pendingCount(), 40u);

    original->take(1000);
    original->append(numbered("second", 500));
    PathQueue assigned;
    assigned = *original;
    original.reset();

    const auto fromCopy = copy.take(1000);
    ASSERT_EQ(fromCopy.size(), 40u);
    EXPECT_EQ(fromCopy.front(), numbered("first", 11).back());
    EXPECT_EQ(fromCopy.back(), numbered("first", 50).back());

    PathQueue moved = std::move(assigned);
    moved.append({numbered("second", 1).front()});  // already pending: not queued twice
    EXPECT_EQ(moved.take(1000), numbered("second", 500));
    EXPECT_TRUE(moved.isEmpty());
}

}  // namespace
}  // namespace vardel
