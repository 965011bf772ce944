/*
 * Exercises a holder that carries either numbers of its own or a wrapped element. Copies share
 * storage, so the tests follow ownership through the share count and by comparing block addresses.
 * A copy carries over the source's kind, replacing or deleting whatever element the target had.
 */
#include "storage/SharedSpace.h"

#include <gtest/gtest.h>

#include "support/Capture.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::FlatVector;

// A SharedSpace wrapping a copy (sharing storage) of values.
SharedSpace* Wrapping(const FlatVector& values) {
  // The wrapper takes ownership of this copy and deletes it with itself, so egrad's share count
  // falls again when a wrapper goes.
  FlatVector* copy = values.NewEmptyLike();
  values.CopyInto(copy);
  return new SharedSpace(copy);
}

TEST(SharedSpace, CopyOfAWrapperGivesTheTargetItsOwnElementSharingStorage) {
  FlatVector egrad(3);
  egrad.Assign({1, 2, 3});
  SharedSpace* source = Wrapping(egrad);
  SharedSpace target(1, 2);
  source->CopyInto(&target);
  ASSERT_NE(target.GetSharedElement(), nullptr);
  EXPECT_NE(target.GetSharedElement(), source->GetSharedElement());
  EXPECT_EQ(target.GetSharedElement()->ReadData(), egrad.ReadData());
  // The three shares are egrad, the element in source and the one in target; deleting source
  // leaves two.
  EXPECT_EQ(egrad.GetSharedTimes(), 3);
  delete source;
  EXPECT_EQ(egrad.GetSharedTimes(), 2);
}

TEST(SharedSpace, CopyWithoutElementDeletesTheTargetsElement) {
  FlatVector egrad(3);
  egrad.Assign({1, 2, 3});
  SharedSpace* target = Wrapping(egrad);
  SharedSpace numbers(1, 2);
  numbers.WriteEntireData()[0] = 4;
  numbers.CopyInto(target);
  EXPECT_EQ(target->GetSharedElement(), nullptr);
  // The target's old element held the second share, so a count of 1 proves it was deleted and not
  // just detached.
  EXPECT_EQ(egrad.GetSharedTimes(), 1);
  EXPECT_EQ(target->ReadData(), numbers.ReadData());
  delete target;
}

TEST(SharedSpace, NewEmptyLikeTakesTheShapeButNoBlock) {
  SharedSpace numbers(1, 2);
  numbers.WriteEntireData();
  std::unique_ptr<SharedSpace> empty(numbers.NewEmptyLike());
  EXPECT_EQ(numbers.GetSharedTimes(), 1);
  EXPECT_FALSE(empty->HasBlock());
  EXPECT_EQ(empty->GetNumDims(), 1);
  EXPECT_EQ(empty->GetSize(0), 2);

  // Without a block or an element the shape is not carried over: 4 x 5 becomes a single dimension
  // of length 1.
  SharedSpace blockless(2, 4, 5);
  std::unique_ptr<SharedSpace> unit(blockless.NewEmptyLike());
  EXPECT_EQ(unit->GetNumDims(), 1);
  EXPECT_EQ(unit->GetSize(0), 1);
}

TEST(SharedSpace, NewEmptyLikeOfAWrapperWrapsASharingCopy) {
  FlatVector nu(2);
  nu.Assign({1, 2});
  std::unique_ptr<SharedSpace> source(Wrapping(nu));
  std::unique_ptr<SharedSpace> empty(source->NewEmptyLike());
  ASSERT_NE(empty->GetSharedElement(), nullptr);
  EXPECT_EQ(empty->GetSharedElement()->ReadData(), nu.ReadData());
  EXPECT_FALSE(empty->HasBlock());
}

TEST(SharedSpace, PrintOfAWrapperShowsOnlyTheElementValues) {
  FlatVector egrad(2);
  egrad.Assign({1.5, -2});
  SharedSpace* temp = Wrapping(egrad);
  SharedSpace* inner = new SharedSpace(1, 1);
  // The value is distinctive, and its decimal point keeps it from matching part of a printed
  // address.
  inner->WriteEntireData()[0] = 987.25;
  temp->GetSharedElement()->AddToTempData("inner", inner);  // not printed: main data only
  testing::ConsoleCapture console;
  testing::StdoutCapture out;
  temp->Print("EGrad");
  EXPECT_EQ(console.Text(), "");
  const std::string text = out.Text();
  // Only the start of the header is compared, which leaves the count and address open.
  EXPECT_EQ(text.rfind("EGrad, shared times:", 0), 0u) << text;
  EXPECT_NE(text.find("\n1.5\n-2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("987.25"), std::string::npos) << text;
  delete temp;
}

}  // namespace
}  // namespace KESTREL
