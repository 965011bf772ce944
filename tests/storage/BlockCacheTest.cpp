// The cache of freed large blocks: reuse for the same length only, its bounds, its release, and
// the allocation limit, which holds for a recycled block as for a new one.
#include "storage/BlockCache.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "support/Capture.h"
#include "support/FlatSpace.h"
#include "utilities/Memory.h"

namespace KESTREL {
namespace {

using testing::FlatVector;

constexpr std::int64_t kLarge = kCachedBlockMinLength;
constexpr std::size_t kLargeBytes = static_cast<std::size_t>(kLarge) * sizeof(double);

// Every test starts and ends with an empty cache, whatever the one before left.
class BlockCache : public ::testing::Test {
 protected:
  void SetUp() override { ReleaseCachedBlocks(); }
  void TearDown() override { ReleaseCachedBlocks(); }
};

// The block a new holder of `length` entries writes into.
const double* BlockOfNewHolder(std::unique_ptr<FlatVector>* holder, std::int64_t length) {
  *holder = std::make_unique<FlatVector>(length);
  return (*holder)->WriteEntireData();
}

TEST_F(BlockCache, TheLastHolderGivesALargeBlockBackForTheSameLengthOnly) {
  std::unique_ptr<FlatVector> first;
  const double* block = BlockOfNewHolder(&first, kLarge);
  ASSERT_NE(block, nullptr);
  std::unique_ptr<FlatVector> sharing = std::make_unique<FlatVector>(kLarge);
  first->CopyInto(sharing.get());
  first.reset();
  EXPECT_EQ(CachedBlockCount(), 0u) << "a block another holder reads was cached";
  sharing.reset();
  EXPECT_EQ(CachedBlockCount(), 1u);
  EXPECT_EQ(CachedBlockBytes(), kLargeBytes);

  // The cached block is still allocated, so a block of another length cannot be it.
  std::unique_ptr<FlatVector> longer;
  EXPECT_NE(BlockOfNewHolder(&longer, kLarge + 1), block);
  EXPECT_EQ(CachedBlockCount(), 1u);
  std::unique_ptr<FlatVector> same;
  EXPECT_EQ(BlockOfNewHolder(&same, kLarge), block);
  EXPECT_EQ(CachedBlockCount(), 0u);
}

TEST_F(BlockCache, BlocksBelowTheThresholdAreFreedAtOnce) {
  for (const std::int64_t length : {std::int64_t{1}, kLarge - 1}) {
    SCOPED_TRACE(length);
    std::unique_ptr<FlatVector> holder;
    ASSERT_NE(BlockOfNewHolder(&holder, length), nullptr);
    holder.reset();
    EXPECT_EQ(CachedBlockCount(), 0u);
  }
}

TEST_F(BlockCache, KeepsAtMostTheBlockCountAndDropsTheOldestFirst) {
  std::vector<double*> given;
  for (std::size_t i = 0; i <= kCachedBlockMaxCount; ++i) given.push_back(NewBlock(kLarge));
  for (double* block : given) {
    ASSERT_NE(block, nullptr);
    DeleteBlock(block, kLarge);
  }
  EXPECT_EQ(CachedBlockCount(), kCachedBlockMaxCount);
  EXPECT_EQ(CachedBlockBytes(), kCachedBlockMaxCount * kLargeBytes);
  // Every block but the first comes back (their addresses are still allocated, so unique).
  std::set<double*> back;
  for (std::size_t i = 0; i < kCachedBlockMaxCount; ++i) back.insert(NewBlock(kLarge));
  EXPECT_EQ(back, std::set<double*>(given.begin() + 1, given.end()));
  for (double* block : back) DeleteBlock(block, kLarge);
}

TEST_F(BlockCache, KeepsAtMostTheByteCapAndDropsTheOldestFirst) {
  // Three blocks of 0.4 of the cap, never touched (they cost address space only): the third
  // pushes the first out.
  const std::int64_t length =
      static_cast<std::int64_t>(kCachedBlockMaxBytes / sizeof(double) / 10 * 4);
  const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(double);
  double* const blocks[] = {NewBlock(length), NewBlock(length), NewBlock(length)};
  for (double* block : blocks) {
    ASSERT_NE(block, nullptr);
    DeleteBlock(block, length);
  }
  EXPECT_EQ(CachedBlockCount(), 2u);
  EXPECT_EQ(CachedBlockBytes(), 2 * bytes);
  const std::set<double*> back = {NewBlock(length), NewBlock(length)};
  EXPECT_EQ(back, std::set<double*>({blocks[1], blocks[2]}));
  for (double* block : back) DeleteBlock(block, length);

  // A block larger than the cap is not kept, and leaves the others where they are.
  const std::int64_t beyond = static_cast<std::int64_t>(kCachedBlockMaxBytes / sizeof(double)) + 1;
  double* huge = NewBlock(beyond);
  ASSERT_NE(huge, nullptr);
  DeleteBlock(huge, beyond);
  EXPECT_EQ(CachedBlockCount(), 2u);
}

TEST_F(BlockCache, ReleaseFreesEveryCachedBlock) {
  DeleteBlock(NewBlock(kLarge), kLarge);
  DeleteBlock(NewBlock(2 * kLarge), 2 * kLarge);
  ASSERT_EQ(CachedBlockCount(), 2u);
  ReleaseCachedBlocks();
  EXPECT_EQ(CachedBlockCount(), 0u);
  EXPECT_EQ(CachedBlockBytes(), 0u);
  {
    const ScopedCachedBlockRelease guard;
    DeleteBlock(NewBlock(kLarge), kLarge);
    EXPECT_EQ(CachedBlockCount(), 1u);
  }
  EXPECT_EQ(CachedBlockCount(), 0u);
}

TEST_F(BlockCache, TheAllocationLimitRefusesACachedBlockAsANewOne) {
  DeleteBlock(NewBlock(kLarge), kLarge);
  ASSERT_EQ(CachedBlockCount(), 1u);
  const std::size_t previous = SetAllocationLimit(kLargeBytes - 1);
  EXPECT_EQ(NewBlock(kLarge), nullptr);
  FlatVector holder(kLarge);
  std::string text;
  {
    testing::StdoutCapture out;
    EXPECT_EQ(holder.WriteEntireData(), nullptr);
    text = out.Text();
  }
  SetAllocationLimit(previous);
  EXPECT_EQ(text, "Catch exception:std::bad_alloc\n");
  EXPECT_FALSE(holder.HasBlock());
  // The refused block stays cached, and is handed out again once the limit is lifted.
  EXPECT_EQ(CachedBlockCount(), 1u);
  EXPECT_NE(holder.WriteEntireData(), nullptr);
  EXPECT_EQ(CachedBlockCount(), 0u);
}

}  // namespace
}  // namespace KESTREL
