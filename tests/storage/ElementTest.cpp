// Named temporaries on elements.
#include "storage/Element.h"

#include <gtest/gtest.h>

#include "storage/SharedSpace.h"
#include "support/Capture.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::FlatVector;

// A temporary of n numbers, all equal to value.
SharedSpace* Numbers(std::int64_t n, double value) {
  // The caller owns the returned holder until it passes it on. It has one dimension of length n,
  // and its block is filled completely before anyone reads it.
  auto* temp = new SharedSpace(1, n);
  double* data = temp->WriteEntireData();
  for (std::int64_t i = 0; i < n; ++i) data[i] = value;
  return temp;
}

void AddNumbers(const Element& e, const std::string& name, double value) {
  SharedSpace* temp = Numbers(1, value);
  // AddToTempData takes the pointer by reference and leaves it null, so the element is responsible
  // for the holder afterwards and this helper has nothing to delete.
  e.AddToTempData(name, temp);
  EXPECT_EQ(temp, nullptr);
}

std::vector<std::string> Names(const Element& e) {
  std::vector<std::string> names;
  for (const auto& entry : e.GetTempDataMap()) names.push_back(entry.first);
  return names;
}

TEST(Element, EveryWriteAccessDropsTheTemporaries) {
  const struct {
    const char* access;
    // The lambdas capture nothing, so they convert to plain function pointers and one table can
    // hold every kind of write.
    void (*write)(FlatVector&);
  } accesses[] = {
      {"WriteEntireData", [](FlatVector& v) { v.WriteEntireData(); }},
      {"WritePartialData", [](FlatVector& v) { v.WritePartialData(); }},
      {"FillUniform", [](FlatVector& v) { v.FillUniform(0, 1); }},
      {"FillGaussian", [](FlatVector& v) { v.FillGaussian(0, 1); }},
  };
  for (const auto& a : accesses) {
    // Each row gets a fresh vector with two temporaries, so an empty map can only come from the
    // write under test and not from an earlier row.
    FlatVector v(2);
    v.Assign({1, 2});  // sole owner: the write keeps the block but not the temporaries
    AddNumbers(v, "HHR", 1);
    AddNumbers(v, "beta", 2);
    a.write(v);
    EXPECT_TRUE(v.GetTempDataMap().empty()) << a.access;
  }
}

TEST(Element, ReadingAndCopyingKeepTheTemporaries) {
  FlatVector v(2), target(2);
  v.Assign({1, 2});
  AddNumbers(v, "a", 1);
  v.ReadData();
  v.NewStorageOnWrite();
  v.CopyOnWrite();
  // The copy comes last because it makes the storage shared; until then v is the sole owner and
  // the two calls above have no sharing to undo.
  v.CopyInto(&target);
  EXPECT_EQ(Names(v), (std::vector<std::string>{"a"}));
}

TEST(Element, AddingUnderAnExistingNameKeepsTheExistingHolder) {
  FlatVector v(2);
  v.Assign({1, 2});
  AddNumbers(v, "beta", 1.0);
  // The address is taken before the second add. Finding it unchanged while the value goes from 1
  // to 7 shows that the numbers moved into the old holder, so pointers obtained earlier stay
  // usable.
  const SharedSpace* existing = v.GetTempData("beta");
  AddNumbers(v, "beta", 7.0);
  EXPECT_EQ(v.GetTempData("beta"), existing);
  EXPECT_EQ(v.GetTempData("beta")->ReadData()[0], 7.0);
  EXPECT_EQ(v.GetTempDataMap().size(), 1u);
}

TEST(Element, MissingTemporaryIsReportedOnceOnTheHostConsole) {
  FlatVector v(2);
  testing::ConsoleCapture console;
  testing::StdoutCapture out;
  EXPECT_EQ(v.GetTempData("EGrad"), nullptr);
  EXPECT_EQ(v.GetTempDataMutable("HHR"), nullptr);
  // Asking for or removing a missing name is silent: the expected text has two lines, one for each
  // getter above, and none for these two calls.
  EXPECT_FALSE(v.TempDataExist("EGrad"));
  v.RemoveFromTempData("EGrad");
  EXPECT_EQ(console.Text(),
            "Error: TempData EGrad does not exist!\nError: TempData HHR does not exist!\n");
  EXPECT_EQ(out.Text(), "");
}

TEST(Element, CopyMakesTheTargetsNamesEqualTheSources) {
  FlatVector source(2);
  source.Assign({1, 2});
  AddNumbers(source, "a", 10);
  const struct {
    std::vector<std::string> targetNames;
  } cases[] = {{{}}, {{"a"}}, {{"a", "b", "c"}}, {{"b", "c"}}};
  for (const auto& c : cases) {
    FlatVector target(2);
    target.Assign({5, 5});
    for (const auto& name : c.targetNames) AddNumbers(target, name, -1);
    // Existence is checked first because GetTempData on a missing name reports an error on the
    // console.
    const SharedSpace* targetA = target.TempDataExist("a") ? target.GetTempData("a") : nullptr;
    source.CopyInto(&target);
    EXPECT_EQ(Names(target), (std::vector<std::string>{"a"}));
    EXPECT_EQ(target.GetTempData("a")->ReadData()[0], 10.0);
    if (targetA != nullptr) {
      // An existing holder with a block of its own is reused and receives the values.
      EXPECT_EQ(target.GetTempData("a"), targetA);
      EXPECT_NE(target.GetTempData("a")->ReadData(), source.GetTempData("a")->ReadData());
    } else {
      // A new temporary shares the source's storage.
      EXPECT_EQ(target.GetTempData("a")->ReadData(), source.GetTempData("a")->ReadData());
    }
  }
  // A source without temporaries must clear the target's as well, or they would describe data that
  // the copy has replaced.
  FlatVector bare(2), target(2);
  bare.Assign({0, 0});
  AddNumbers(target, "a", 1);
  AddNumbers(target, "z", 1);
  bare.CopyInto(&target);
  EXPECT_TRUE(target.GetTempDataMap().empty());
}

TEST(Element, CopyIntoItselfChangesNothing) {
  FlatVector v(2);
  v.Assign({3, 4});
  AddNumbers(v, "a", 1);
  const SharedSpace* a = v.GetTempData("a");
  // Source and target are one object here, so dropping the target's storage or temporaries before
  // copying would destroy what is to be copied. The count of 1 shows that no extra share was taken
  // either.
  v.CopyInto(&v);
  EXPECT_EQ(v.GetTempData("a"), a);
  EXPECT_EQ(v.GetSharedTimes(), 1);
  EXPECT_EQ(v.Values(), (std::vector<double>{3, 4}));
}

TEST(Element, DefaultRandInManifoldOnlyWarns) {
  FlatVector v(2);
  v.Assign({1, 2});
  testing::StdoutCapture out;
  v.RandInManifold();
  EXPECT_EQ(out.Text(), "Warning: RandInManifold has not been overloaded!\n");
  EXPECT_EQ(v.Values(), (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace KESTREL
