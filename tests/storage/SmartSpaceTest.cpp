// Copy-on-write sharing of blocks between holders.
#include "storage/SmartSpace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/Capture.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::FlatVector;

// A vector knows its shape from construction but holds no block until the first write, so the
// count reads 0 and then 1. The length is 4·2·1 = 8, and the trailing dimension of 1 still counts
// as a dimension.
TEST(SmartSpace, ShapeOnlyUntilWritten) {
  FlatVector v(4, 2, 1);
  EXPECT_EQ(v.GetNumDims(), 3);
  EXPECT_EQ(v.GetLength(), 8);
  EXPECT_FALSE(v.HasBlock());
  EXPECT_EQ(v.ReadData(), nullptr);
  EXPECT_EQ(v.GetSharedTimes(), 0);
  ASSERT_NE(v.WriteEntireData(), nullptr);
  EXPECT_EQ(v.GetSharedTimes(), 1);
}

TEST(SmartSpace, CopySharesTheBlockUntilAHolderWrites) {
  FlatVector a(3);
  a.Assign({1, 2, 3});
  FlatVector b(3);
  // b holds no block yet, so the copy makes it a second holder of a's block and moves no values.
  a.CopyInto(&b);
  EXPECT_EQ(b.ReadData(), a.ReadData());
  EXPECT_EQ(a.GetSharedTimes(), 2);
  // Both holders must use the same counter object, not two equal numbers, or one would not notice
  // when the other lets go.
  EXPECT_EQ(a.GetSharedTimesAddress(), b.GetSharedTimesAddress());

  double* partial = b.WritePartialData();  // keeps the values in a private block
  ASSERT_NE(partial, nullptr);
  EXPECT_NE(b.ReadData(), a.ReadData());
  EXPECT_EQ(a.GetSharedTimes(), 1);
  EXPECT_EQ(b.GetSharedTimes(), 1);
  EXPECT_EQ(b.Values(), (std::vector<double>{1, 2, 3}));
  partial[0] = 10;
  EXPECT_EQ(a.Values(), (std::vector<double>{1, 2, 3}));
}

TEST(SmartSpace, WriteEntireDataOnASoleOwnerKeepsBlockAndValues) {
  FlatVector a(2);
  a.Assign({5, 6});
  // Remembered before the write, because a sole owner must get this same address back with its
  // values intact.
  const double* block = a.ReadData();
  EXPECT_EQ(a.WriteEntireData(), block);
  EXPECT_EQ(a.Values(), (std::vector<double>{5, 6}));
}

TEST(SmartSpace, WriteEntireDataOnASharingHolderGivesAFreshBlock) {
  FlatVector a(2), b(2);
  a.Assign({5, 6});
  a.CopyInto(&b);
  // Only the address and a's side are checked here. Unlike WritePartialData, this call is not
  // asked to carry the old values into the new block.
  double* fresh = b.WriteEntireData();
  EXPECT_NE(fresh, a.ReadData());
  EXPECT_EQ(a.GetSharedTimes(), 1);
  EXPECT_EQ(a.Values(), (std::vector<double>{5, 6}));
}

TEST(SmartSpace, CopyIntoSelfOrIntoASharingHolderChangesNoCounter) {
  FlatVector a(2), b(2);
  a.Assign({1, 2});
  a.CopyInto(&a);
  EXPECT_EQ(a.GetSharedTimes(), 1);
  a.CopyInto(&b);
  // One block with two holders counts 2 however often the copy is repeated, in either direction.
  // Counting again would keep the block from ever reaching its last release.
  a.CopyInto(&b);
  b.CopyInto(&a);
  EXPECT_EQ(a.GetSharedTimes(), 2);
}

TEST(SmartSpace, CopyIntoASoleOwnerOfTheSameShapeCopiesTheValues) {
  FlatVector a(3), b(3), c(3);
  a.Assign({1, 2, 3});
  // Giving b its own block first makes it a sole owner, which is what selects copying by value
  // instead of sharing.
  b.Assign({0, 0, 0});
  a.CopyInto(&c);  // a now shared by two holders
  const double* bBlock = b.ReadData();
  a.CopyInto(&b);
  EXPECT_EQ(b.ReadData(), bBlock);
  EXPECT_EQ(b.GetSharedTimes(), 1);
  // The two holders are still a and c; b received the values without joining them.
  EXPECT_EQ(a.GetSharedTimes(), 2);
  EXPECT_EQ(b.Values(), (std::vector<double>{1, 2, 3}));
}

TEST(SmartSpace, CopyIntoADifferentShapeReplacesTheTargetsShape) {
  // The target starts with 5 entries in one dimension and must end with 2·3 = 6 in two, so its old
  // block cannot be reused and it shares the source's.
  FlatVector source(2, 3), target(5);
  source.Assign({1, 2, 3, 4, 5, 6});
  target.Assign({9, 9, 9, 9, 9});
  source.CopyInto(&target);
  EXPECT_EQ(target.GetNumDims(), 2);
  EXPECT_EQ(target.GetSize(0), 2);
  EXPECT_EQ(target.GetSize(1), 3);
  EXPECT_EQ(target.GetLength(), 6);
  EXPECT_EQ(target.ReadData(), source.ReadData());
  EXPECT_EQ(source.GetSharedTimes(), 2);
}

TEST(SmartSpace, CopyFromAnEmptySourceLeavesTheTargetEmpty) {
  // The source is never written, so it has a shape but no block to share.
  FlatVector source(4), target(4), other(4);
  target.Assign({1, 2, 3, 4});
  target.CopyInto(&other);
  source.CopyInto(&target);
  EXPECT_FALSE(target.HasBlock());
  EXPECT_EQ(other.GetSharedTimes(), 1);  // target let go of the shared block
}

TEST(SmartSpace, LastHolderReleasesTheBlock) {
  // Under the address sanitizer a leaked or twice-freed block fails this test program.
  auto* a = new FlatVector(3);
  a->Assign({1, 2, 3});
  FlatVector b(3);
  a->CopyInto(&b);
  // This leaves b as the last holder, so the block must outlive this delete and be freed when b
  // goes out of scope.
  delete a;
  EXPECT_EQ(b.GetSharedTimes(), 1);
  EXPECT_EQ(b.Values(), (std::vector<double>{1, 2, 3}));
}

TEST(SmartSpace, FillsDrawFromTheGenerator) {
  FlatVector u(1000), g(1000);
  u.FillUniform(-2.0, 3.0);
  g.FillGaussian(1.0, 2.0);
  double mean = 0.0;
  for (double v : u.Values()) {
    EXPECT_GE(v, -2.0);
    EXPECT_LE(v, 3.0);
  }
  // Each draw adds a thousandth of itself, so the sum is the mean of the 1000 values. The
  // tolerance below comes to 10/31.6, about 0.32.
  for (double v : g.Values()) mean += v / 1000.0;
  // (g + 1)·2 has mean 2 and standard deviation 2; five standard errors of the mean.
  EXPECT_NEAR(mean, 2.0, 5.0 * 2.0 / std::sqrt(1000.0));
}

TEST(SmartSpace, FailedAllocationLeavesNoBlockAndSaysSo) {
  // 2^31 · 2^31 doubles cannot be allocated; a product past 2^63 saturates and fails too.
  const std::int64_t big = std::int64_t{1} << 31;
  // The length 2^62 still fits in 64 bits, but at 8 bytes an entry the block would need 2^65
  // bytes.
  FlatVector huge(big, big);
  FlatVector overflowing(big, big, big);
  EXPECT_EQ(overflowing.GetLength(), std::numeric_limits<std::int64_t>::max());
  for (FlatVector* v : {&huge, &overflowing}) {
    // A new capture for each vector starts with empty text, so the message must come from that
    // vector's own calls.
    testing::StdoutCapture out;
    EXPECT_EQ(v->WriteEntireData(), nullptr);
    EXPECT_EQ(v->WritePartialData(), nullptr);
    v->FillGaussian(0, 1);  // must not write through a null block
    EXPECT_FALSE(v->HasBlock());
    EXPECT_EQ(v->GetSharedTimes(), 0);
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix.
    EXPECT_EQ(out.Text().rfind("Catch exception:", 0), 0u) << out.Text();
  }
}

}  // namespace
}  // namespace KESTREL
