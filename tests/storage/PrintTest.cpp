// The three print layouts and the banners, each checked on its own channel.
#include <gtest/gtest.h>

#include <sstream>

#include "storage/SharedSpace.h"
#include "support/Capture.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::FlatVector;

// The address differs from run to run, so the expected text has to be built from the object that
// was printed.
std::string Address(const SmartSpace& s) {
  std::ostringstream text;
  text << static_cast<const void*>(s.GetSharedTimesAddress());
  return text.str();
}

TEST(Print, EmptyDataPrintsItsShape) {
  FlatVector matrix(3, 2), cube(4, 2, 1);
  SharedSpace shapeless(new FlatVector(1));
  testing::StdoutCapture out;
  matrix.Print("x");
  cube.Print("x");
  // The qualified call bypasses the holder's own Print, which would show the wrapped element
  // instead.
  shapeless.SmartSpace::Print("s");  // the holder's own storage: no shape at all
  EXPECT_EQ(out.Text(),
            "x is an empty data with size 3 x 2\n"
            "x is an empty data with size 4 x 2 x 1\n"
            "s is an empty data with size 0\n");
}

TEST(Print, VectorLayout) {
  // Trailing dimensions of 1 still give the one-value-per-line layout. The sharer exists to raise
  // the printed count to 2.
  FlatVector v(4, 1, 1), sharer(4, 1, 1);
  v.Assign({1, 2.5, -3, 1e-7});
  v.CopyInto(&sharer);
  testing::StdoutCapture out;
  v.Print("v");
  EXPECT_EQ(out.Text(),
            "v, shared times:2, shared times address:" + Address(v) + "\n1\n2.5\n-3\n1e-07\n");
}

TEST(Print, MatrixLayoutPrintsRowsWithTabs) {
  FlatVector m(2, 3, 1);
  // With two rows, entry (i, j) sits at i + 2 * j, so the first printed row takes positions 0, 2
  // and 4: 1, 3, 5. A tab follows the last value of a row too.
  m.Assign({1, 2, 3, 4, 5, 6});  // column-major
  testing::StdoutCapture out;
  m.Print("m");
  EXPECT_EQ(out.Text(),
            "m, shared times:1, shared times address:" + Address(m) + "\n1\t3\t5\t\n2\t4\t6\t\n");
}

TEST(Print, SliceLayoutPrintsEachTrailingIndex) {
  FlatVector c(2, 1, 2);
  // Each slice holds 2 x 1 values, so slice 0 prints 1 and 2 and slice 1 prints 3 and 4. Every
  // slice has its own header, which omits the address.
  c.Assign({1, 2, 3, 4});
  testing::StdoutCapture out;
  c.Print("c");
  EXPECT_EQ(out.Text(),
            "c(:,:,0), shared times:1\n1\t\n2\t\n"
            "c(:,:,1), shared times:1\n3\t\n4\t\n");
}

TEST(Print, ElementBannersGoToTheConsoleAndDataToStandardOutput) {
  FlatVector x(2);
  x.Assign({1, 2});
  SharedSpace* tau = new SharedSpace(1, 1);
  tau->WriteEntireData()[0] = 0.5;
  x.AddToTempData("tau", tau);
  // The two channels are captured apart, so the test fixes the text of each but not how banners
  // and data interleave.
  testing::ConsoleCapture console;
  testing::StdoutCapture out;
  x.Print("x", false);
  EXPECT_EQ(console.Text(),
            "=================Main data: x=========================\n"
            "=================Temp data in x ================\n"
            "=================end of output: x=========================\n");
  const std::string tauAddress = Address(*x.GetTempData("tau"));
  EXPECT_EQ(out.Text(), "x, shared times:1, shared times address:" + Address(x) +
                            "\n1\n2\ntau, shared times:1, shared times address:" + tauAddress +
                            "\n0.5\n");
}

TEST(Print, OnlyMainOrNoTemporariesPrintsNoBanner) {
  FlatVector x(1);
  x.Assign({7});
  testing::ConsoleCapture console;
  testing::StdoutCapture out;
  // The first print allows temporaries but x has none; the second has one but asks for main data
  // only. Both must give the same plain text, and the capture accumulates them.
  x.Print("x", false);
  SharedSpace* t = new SharedSpace(1, 1);
  t->WriteEntireData()[0] = 1;
  x.AddToTempData("t", t);
  x.Print("x", true);
  EXPECT_EQ(console.Text(), "");
  const std::string once = "x, shared times:1, shared times address:" + Address(x) + "\n7\n";
  EXPECT_EQ(out.Text(), once + once);
}

}  // namespace
}  // namespace KESTREL
