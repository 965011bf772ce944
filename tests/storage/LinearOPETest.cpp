/*
 * Checks that a square operator can be filled with a multiple of the identity, that doing so
 * leaves a sharing copy alone, and that an empty sibling takes its shape without a block.
 */
#include "storage/LinearOPE.h"

#include <gtest/gtest.h>

#include <memory>

namespace KESTREL {
namespace {

TEST(LinearOPE, ScaledIdentity) {
  for (double s : {1.0, 0.0, -2.5}) {
    LinearOPE H(3);
    H.ScaledIdentity(s);
    const double* h = H.ReadData();
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(h[i + 3 * j], i == j ? s : 0.0) << s;
    }
  }
}

TEST(LinearOPE, ScaledIdentityOnASharedOperatorDetachesFirst) {
  LinearOPE H(2), copy(2);
  H.ScaledIdentity(3.0);
  H.CopyInto(&copy);
  // Both operators share one block at this point, so writing in place would also turn H's 3 into
  // 0.
  copy.ScaledIdentity(0.0);
  EXPECT_NE(copy.ReadData(), H.ReadData());
  EXPECT_EQ(H.GetSharedTimes(), 1);
  EXPECT_EQ(H.ReadData()[0], 3.0);
  EXPECT_EQ(copy.ReadData()[0], 0.0);
}

TEST(LinearOPE, NewEmptyLikeIsSquareWithoutBlock) {
  LinearOPE H(4);
  std::unique_ptr<LinearOPE> empty(H.NewEmptyLike());
  EXPECT_EQ(empty->GetNumDims(), 2);
  EXPECT_EQ(empty->GetSize(0), 4);
  EXPECT_EQ(empty->GetSize(1), 4);
  EXPECT_FALSE(empty->HasBlock());
}

}  // namespace
}  // namespace KESTREL
