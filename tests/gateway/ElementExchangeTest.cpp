/*
 * Converts elements, with and without named temporaries, to host structs and reads the result back
 * field by field. Each test fills a FlatVector, may attach temporaries through AddToTempData, and
 * calls ElementToHostStruct, which answers with an empty string on success and an error text
 * otherwise. The struct belongs to the test afterwards, so a successful conversion is followed by
 * mxDestroyArray.
 */
#include "gateway/ElementExchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/SharedSpace.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::FlatVector;

void AddNumbers(const Element& e, const std::string& name, std::vector<double> values) {
  SharedSpace* temp = new SharedSpace(1, static_cast<std::int64_t>(values.size()));
  double* data = temp->WriteEntireData();
  for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
  e.AddToTempData(name, temp);
}

std::vector<std::string> FieldNames(const mxArray* s) {
  std::vector<std::string> names;
  for (int i = 0; i < mxGetNumberOfFields(s); ++i) names.push_back(mxGetFieldNameByNumber(s, i));
  return names;
}

// Copies the values out, so the vector stays valid after the struct is destroyed. One column is
// expected whatever the element's shape: a 2 by 2 element arrives as 4 by 1.
std::vector<double> Column(const mxArray* s, int field) {
  const mxArray* value = mxGetFieldByNumber(s, 0, field);
  EXPECT_EQ(mxGetN(value), 1u);
  const double* data = mxGetPr(value);
  return std::vector<double>(data, data + mxGetM(value));
}

TEST(ElementExchange, TemporariesInNameOrderThenMain) {
  FlatVector x(2, 2);
  x.Assign({1, 2, 3, 4});
  // HHRTau goes in before HHR, so the expected field order cannot come from the order of
  // insertion.
  AddNumbers(x, "HHRTau", {0.5, 0.25});
  AddNumbers(x, "HHR", {9, 8, 7, 6});
  mxArray* s = nullptr;
  EXPECT_EQ(ElementToHostStruct(&s, &x), "");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(mxIsStruct(s));
  EXPECT_EQ(FieldNames(s), (std::vector<std::string>{"HHR", "HHRTau", "main"}));
  EXPECT_EQ(Column(s, 0), (std::vector<double>{9, 8, 7, 6}));
  EXPECT_EQ(Column(s, 1), (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(Column(s, 2), (std::vector<double>{1, 2, 3, 4}));
  mxDestroyArray(s);
}

TEST(ElementExchange, WithoutTemporariesOnlyMain) {
  FlatVector x(3);
  x.Assign({1, 2, 3});
  mxArray* s = nullptr;
  EXPECT_EQ(ElementToHostStruct(&s, &x), "");
  EXPECT_EQ(FieldNames(s), (std::vector<std::string>{"main"}));
  mxDestroyArray(s);
}

TEST(ElementExchange, AWrappedElementIsAnEmptyField) {
  FlatVector x(2), egrad(2);
  x.Assign({1, 2});
  egrad.Assign({5, 6});
  FlatVector* copy = egrad.NewEmptyLike();
  egrad.CopyInto(copy);
  SharedSpace* wrapper = new SharedSpace(copy);
  x.AddToTempData("EGrad", wrapper);
  mxArray* s = nullptr;
  EXPECT_EQ(ElementToHostStruct(&s, &x), "");
  EXPECT_EQ(mxGetM(mxGetFieldByNumber(s, 0, 0)), 0u);
  EXPECT_EQ(mxGetN(mxGetFieldByNumber(s, 0, 0)), 1u);
  mxDestroyArray(s);
}

TEST(ElementExchange, NamesOfThirtyCharactersAreRefused) {
  FlatVector x(1);
  x.Assign({1});
  AddNumbers(x, std::string(29, 'a'), {1});
  mxArray* s = nullptr;
  EXPECT_EQ(ElementToHostStruct(&s, &x), "");
  mxDestroyArray(s);

  // The 29-character temporary is still attached, so a single name that is too long refuses the
  // whole element. The live count shows that no half-built struct stays behind.
  AddNumbers(x, std::string(30, 'b'), {2});
  const std::size_t liveBefore = host::LiveArrayCount();
  s = nullptr;
  EXPECT_EQ(ElementToHostStruct(&s, &x), "The lengths of field names should be less than 30!");
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(host::LiveArrayCount(), liveBefore);
}

}  // namespace
}  // namespace KESTREL
