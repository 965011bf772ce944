/*
 * Checks the substitute host's mx and mex functions: how arrays are made, owned, copied and freed,
 * how a call hands its outputs back, and how an error unwinds it. Cases that expect a host error
 * run their body through Call or RunInCall, which turn the error into a CallResult, so the loop
 * over the cases can go on. Many tests note LiveArrayCount() first and compare against that number
 * later, so arrays alive elsewhere do not disturb them. ArrayPtr holds what a test owns, while raw
 * pointers mark arrays whose ownership passes to a struct, a cell or an output, or whose
 * destruction is itself under test. Console writer and interrupt state outlive a single test, so
 * the tests that change them put them back.
 */
#include "host/SubstituteHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using KESTREL::host::ArrayPtr;
using KESTREL::host::Call;
using KESTREL::host::CallResult;
using KESTREL::host::ConsoleCapture;
using KESTREL::host::IsLiveArray;
using KESTREL::host::LiveArrayCount;
using KESTREL::host::MakeBorrowedDoubleMatrix;
using KESTREL::host::MakeFunctionHandle;
using KESTREL::host::MakeSparseFlagged;
namespace errors = KESTREL::host::errors;

// Runs body inside a call with no inputs and no outputs, where the host's errors are caught.
CallResult RunInCall(const std::function<void()>& body) {
  // body is not handed plhs, so it has no way to leave a result here. That matters because this
  // vector dies with the helper, and an output placed in it would have no owner.
  std::vector<mxArray*> outputs;
  return Call([&](int, mxArray*[], int, const mxArray*[]) { body(); }, 0, outputs, {});
}

// Counts its destructions, to see what the error exit unwinds.
struct CountsDestruction {
  // Points at a counter in the test's own frame, outside the call, so the count can still be read
  // after the gateway's frames have been unwound.
  int* runs;
  ~CountsDestruction() { ++*runs; }
};

// ---- Structs ------------------------------------------------------------------------------------

TEST(SubstituteHostStruct, FieldsAreNumberedInCreationOrderAndStartUnset) {
  const char* names[] = {"maxiter", "tolerance", "verbose"};
  ArrayPtr s(mxCreateStructMatrix(1, 1, 3, names));

  // An assertion that ends the test, because the loop below passes the returned names to string
  // comparisons and relies on there being three of them.
  ASSERT_EQ(mxGetNumberOfFields(s.get()), 3);
  for (int field = 0; field < 3; ++field) {
    SCOPED_TRACE(names[field]);
    EXPECT_STREQ(mxGetFieldNameByNumber(s.get(), field), names[field]);
    EXPECT_EQ(mxGetFieldNumber(s.get(), names[field]), field);
    // Both routes to a value, by number and by name, must agree that a new field is unset. Null
    // here means "no value yet", not an error.
    EXPECT_EQ(mxGetFieldByNumber(s.get(), 0, field), nullptr);
    EXPECT_EQ(mxGetField(s.get(), 0, names[field]), nullptr);
  }
  // Names compare exactly; field numbers outside the struct find nothing.
  EXPECT_EQ(mxGetFieldNumber(s.get(), "MaxIter"), -1);
  // The trailing blank must count: a lookup that trimmed or compared prefixes would find field 0.
  EXPECT_EQ(mxGetFieldNumber(s.get(), "maxiter "), -1);
  EXPECT_EQ(mxGetFieldNameByNumber(s.get(), 3), nullptr);
  EXPECT_EQ(mxGetFieldNameByNumber(s.get(), -1), nullptr);
  EXPECT_EQ(mxGetFieldByNumber(s.get(), 0, 3), nullptr);
  EXPECT_EQ(mxGetFieldByNumber(s.get(), 0, -1), nullptr);
  EXPECT_EQ(mxGetField(s.get(), 0, "missing"), nullptr);
  // Asking a non-struct for a field number answers -1, as for an unknown name. Asking it for the
  // field count, a field name or a field value is the host error instead, as the next test shows.
  EXPECT_EQ(mxGetFieldNumber(ArrayPtr(mxCreateDoubleScalar(1.0)).get(), "maxiter"), -1);
}

TEST(SubstituteHostStruct, FieldsOfANonStructOrOfAMissingElementAreTheHostError) {
  // Octave raises an error for the fields of an array that is not a struct, and reads past the
  // elements of a struct array for an index beyond them; both are the host error here.
  const char* names[] = {"a"};
  ArrayPtr number(mxCreateDoubleScalar(1.0));
  ArrayPtr cell(mxCreateCellMatrix(1, 1));
  ArrayPtr one(mxCreateStructMatrix(1, 1, 1, names));
  // 0 x 0 elements but one field name: the field list belongs to the struct array itself, so index
  // 0 is already past the elements while the name "a" can still be queried.
  ArrayPtr none(mxCreateStructMatrix(0, 0, 1, names));
  struct Case {
    const char* what;
    std::function<void()> body;
  };
  // The bodies capture the arrays by reference and run later, inside RunInCall. The indices sit
  // right at the edge: element 1 is the first one past a 1x1 struct, and element 0 the first one
  // past an empty one.
  const Case cases[] = {
      {"field count of a double", [&] { mxGetNumberOfFields(number.get()); }},
      {"field name of a cell", [&] { mxGetFieldNameByNumber(cell.get(), 0); }},
      {"field of a double", [&] { mxGetFieldByNumber(number.get(), 0, 0); }},
      {"named field of a cell", [&] { mxGetField(cell.get(), 0, "a"); }},
      {"element 1 of a 1x1 struct", [&] { mxGetFieldByNumber(one.get(), 1, 0); }},
      {"element 0 of an empty struct array", [&] { mxGetFieldByNumber(none.get(), 0, 0); }},
      {"named field of an empty struct array", [&] { mxGetField(none.get(), 0, "a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new call for each case, so that the error ends that call alone and the remaining cases
    // still run.
    const CallResult result = RunInCall(c.body);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_id, errors::kBadArgument) << result.error_message;
  }
  // An empty struct array still has its fields.
  EXPECT_EQ(mxGetNumberOfFields(none.get()), 1);
  EXPECT_STREQ(mxGetFieldNameByNumber(none.get(), 0), "a");
}

// Follows the live count through one struct's life: struct and first value make before + 2,
// replacing the value keeps it at 2, filling "b" makes 3, unsetting "a" brings it back to 2, and
// destroying the struct to 0.
TEST(SubstituteHostStruct, SettingAFieldTakesTheValueAndDestroysTheOneItReplaces) {
  const std::size_t before = LiveArrayCount();
  const char* names[] = {"a", "b"};
  // Held by a raw pointer, not an ArrayPtr, because the explicit mxDestroyArray at the end is part
  // of what is counted.
  mxArray* s = mxCreateStructMatrix(1, 1, 2, names);

  mxArray* first = mxCreateDoubleScalar(1.0);
  mxSetFieldByNumber(s, 0, 0, first);
  EXPECT_EQ(mxGetFieldByNumber(s, 0, 0), first);
  EXPECT_EQ(mxGetField(s, 0, "a"), first);

  mxArray* second = mxCreateDoubleScalar(2.0);
  mxSetFieldByNumber(s, 0, 0, second);
  // second was created while first was still alive, so the two cannot share an address. A live
  // answer here could not come from the memory having been reused.
  EXPECT_FALSE(IsLiveArray(first));
  EXPECT_EQ(mxGetField(s, 0, "a"), second);
  EXPECT_EQ(LiveArrayCount(), before + 2);

  // Storing the value a field already holds keeps it.
  mxSetFieldByNumber(s, 0, 0, second);
  // A setter that destroyed the old value before looking at the new one would leave the field
  // pointing at a dead array, since both are the same array here.
  EXPECT_TRUE(IsLiveArray(second));
  EXPECT_EQ(mxGetScalar(mxGetField(s, 0, "a")), 2.0);

  // The new string goes straight into the field with no owner of its own. The struct takes it
  // over, and wrapping it in an ArrayPtr would destroy it a second time.
  mxSetField(s, 0, "b", mxCreateString("text"));
  EXPECT_TRUE(mxIsChar(mxGetFieldByNumber(s, 0, 1)));
  EXPECT_EQ(LiveArrayCount(), before + 3);

  // Null unsets the field and destroys its value.
  mxSetFieldByNumber(s, 0, 0, nullptr);
  EXPECT_FALSE(IsLiveArray(second));
  EXPECT_EQ(mxGetField(s, 0, "a"), nullptr);

  mxDestroyArray(s);
  EXPECT_EQ(LiveArrayCount(), before);
}

// Elements of a struct array are addressed by one linear index, 0 to 5 for 2 x 3. Each element
// gets its own number in field 0, so two elements sharing storage would show as a wrong value on
// reading back.
TEST(SubstituteHostStruct, MatrixStructKeepsEachElementsFieldsApart) {
  const char* names[] = {"index", "label"};
  ArrayPtr s(mxCreateStructMatrix(2, 3, 2, names));
  EXPECT_EQ(mxGetM(s.get()), 2u);
  EXPECT_EQ(mxGetN(s.get()), 3u);
  ASSERT_EQ(mxGetNumberOfElements(s.get()), 6u);

  for (mwIndex k = 0; k < 6; ++k) {
    mxSetFieldByNumber(s.get(), k, 0, mxCreateDoubleScalar(static_cast<double>(k)));
  }
  mxSetField(s.get(), 4, "label", mxCreateString("fifth"));
  for (mwIndex k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(mxGetScalar(mxGetFieldByNumber(s.get(), k, 0)), static_cast<double>(k));
    // The label was set for element 4 alone, so the other five must still read null.
    EXPECT_EQ(mxGetField(s.get(), k, "label") != nullptr, k == 4);
  }

  // Index 6 is the first one past the six elements. The scalar meant for it is created inside the
  // call and never stored, so it is left to the call, which frees unowned arrays when an error
  // ends it.
  const CallResult past_end =
      RunInCall([&] { mxSetFieldByNumber(s.get(), 6, 0, mxCreateDoubleScalar(0.0)); });
  EXPECT_FALSE(past_end.ok);
  EXPECT_EQ(past_end.error_id, errors::kBadArgument);
}

TEST(SubstituteHostStruct, RejectsFieldNamesThatAreNotDistinctIdentifiers) {
  struct Case {
    const char* what;
    std::vector<const char*> names;
  };
  // The repeated name stands apart from its twin, so comparing neighbours would not find it. The
  // null comes after a valid name, so looking at the first name alone would not find that either.
  const Case cases[] = {
      {"twice the same name", {"alpha", "beta", "alpha"}},
      {"empty name", {""}},
      {"digit first", {"1st"}},
      {"underscore first", {"_x"}},
      {"punctuation", {"step-size"}},
      {"null name", {"ok", nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = LiveArrayCount();
    // A copy, because c is const and its data() would give pointers to const elements, which
    // mxCreateStructMatrix does not accept for its name list.
    std::vector<const char*> names = c.names;
    const CallResult result = RunInCall(
        [&] { mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data()); });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_id, errors::kBadArgument);
    // A refused struct must leave nothing half made behind, whether the bad name comes first or
    // last.
    EXPECT_EQ(LiveArrayCount(), before);
  }
}

// Outside any call nothing can end a call: the error exit throws instead, for the program that
// made the arrays to handle (it used to end the process), and leaks nothing.
TEST(SubstituteHostStruct, TheErrorExitOutsideACallIsAnExceptionOfTheHost) {
  const std::size_t before = LiveArrayCount();
  const char* names[] = {"Tol-rance"};
  try {
    mxCreateStructMatrix(1, 1, 1, names);
    // Reached only if the creation returns. The failure is recorded without ending the test, so
    // the live count below is still checked.
    ADD_FAILURE() << "no error";
  } catch (const KESTREL::host::HostErrorOutsideCall& error) {
    EXPECT_EQ(error.id(), errors::kBadArgument);
    // The message must quote the offending name, so that the reader of the error can find it among
    // several.
    EXPECT_NE(std::string(error.what()).find("\"Tol-rance\", is not a name"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(LiveArrayCount(), before);
  // Inside a call it is the call's error, as before.
  const CallResult result = RunInCall([&] { mxCreateStructMatrix(1, 1, 1, names); });
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_id, errors::kBadArgument);
}

// ---- Cells, destruction and copies
// -----------------------------------------------------------------

TEST(SubstituteHostCell, ElementsAreOwnedLikeFields) {
  ArrayPtr cell(mxCreateCellMatrix(2, 2));
  ASSERT_EQ(mxGetNumberOfElements(cell.get()), 4u);
  // As with struct fields, elements of a new cell read as null until something is stored in them.
  for (mwIndex k = 0; k < 4; ++k) EXPECT_EQ(mxGetCell(cell.get(), k), nullptr);

  mxArray* first = mxCreateDoubleScalar(1.0);
  // Index 3 is the last element of the 2 x 2 cell, which makes index 4 further down the first one
  // outside it.
  mxSetCell(cell.get(), 3, first);
  EXPECT_EQ(mxGetCell(cell.get(), 3), first);
  mxSetCell(cell.get(), 3, mxCreateString("x"));
  // The string was created as an argument, before mxSetCell destroyed first, so it cannot have
  // taken over first's address and made it look alive.
  EXPECT_FALSE(IsLiveArray(first));
  EXPECT_TRUE(mxIsChar(mxGetCell(cell.get(), 3)));
  // Reading a cell past its end gives null, unlike mxGetFieldByNumber, which raises the host error
  // for an element beyond the struct array.
  EXPECT_EQ(mxGetCell(cell.get(), 4), nullptr);
}

TEST(SubstituteHostDestroy, DestroyingAContainerFreesEverythingItHolds) {
  const std::size_t before = LiveArrayCount();
  const char* outer_names[] = {"options", "x"};
  const char* inner_names[] = {"value"};
  mxArray* outer = mxCreateStructMatrix(1, 1, 2, outer_names);
  mxArray* cell = mxCreateCellMatrix(1, 2);
  mxArray* inner = mxCreateStructMatrix(1, 1, 1, inner_names);
  // The containers are filled while the test still owns them and then handed on: the matrix to
  // inner, inner to cell, cell to outer. From there a single destroy of outer has to reach three
  // levels down.
  mxSetFieldByNumber(inner, 0, 0, mxCreateDoubleMatrix(3, 3, mxREAL));
  mxSetCell(cell, 0, inner);
  mxSetCell(cell, 1, mxCreateString("name"));
  mxSetFieldByNumber(outer, 0, 0, cell);
  mxSetFieldByNumber(outer, 0, 1, mxCreateDoubleScalar(4.0));
  // The six arrays are outer, cell, inner, the 3 x 3 matrix, the string and the scalar.
  ASSERT_EQ(LiveArrayCount(), before + 6);

  mxDestroyArray(outer);
  EXPECT_EQ(LiveArrayCount(), before);
  // inner sits two levels below outer, so its death shows that destruction descends through the
  // cell and does not stop at outer's direct fields.
  EXPECT_FALSE(IsLiveArray(inner));
  mxDestroyArray(nullptr);  // a no-op
  EXPECT_EQ(LiveArrayCount(), before);
}

TEST(SubstituteHostDuplicate, CopyIsDeepAndIndependent) {
  const char* names[] = {"x", "f"};
  // Two elements with two fields each, and just two of the four slots get a value: x in element 1
  // and f in element 0. The empty slots let the test see that unset fields stay unset in the copy.
  ArrayPtr original(mxCreateStructMatrix(1, 2, 2, names));
  mxArray* x = mxCreateDoubleMatrix(2, 1, mxREAL);
  mxGetPr(x)[1] = 7.0;
  mxSetFieldByNumber(original.get(), 1, 0, x);
  int handle_runs = 0;
  mxSetFieldByNumber(original.get(), 0, 1,
                     MakeFunctionHandle([&](int, mxArray*[], int, mxArray*[]) { ++handle_runs; }));
  // Counted after the original is complete, so the + 3 below is the copy alone: its struct, its
  // matrix and its function handle.
  const std::size_t before = LiveArrayCount();

  ArrayPtr copy(mxDuplicateArray(original.get()));
  EXPECT_EQ(LiveArrayCount(), before + 3);
  EXPECT_EQ(mxGetN(copy.get()), 2u);
  EXPECT_STREQ(mxGetFieldNameByNumber(copy.get(), 1), "f");
  mxArray* copied_x = mxGetFieldByNumber(copy.get(), 1, 0);
  // Ends the test if the copy shares the matrix, because the write through copied_x that follows
  // would then change the original and make the later checks meaningless.
  ASSERT_NE(copied_x, x);
  EXPECT_EQ(mxGetPr(copied_x)[1], 7.0);
  mxGetPr(copied_x)[1] = -1.0;
  EXPECT_EQ(mxGetPr(x)[1], 7.0);
  EXPECT_EQ(mxGetFieldByNumber(copy.get(), 0, 0), nullptr);

  mxArray* result = nullptr;
  // The copied handle runs the same body, whose reference capture still reaches this test's
  // handle_runs. Calling the copy therefore raises that counter to 1, although the original handle
  // was not called.
  mxArray* arguments[] = {mxGetFieldByNumber(copy.get(), 0, 1)};
  mexCallMATLAB(0, &result, 1, arguments, "feval");
  EXPECT_EQ(handle_runs, 1);
}

// ---- Reading data
// ---------------------------------------------------------------------------------

TEST(SubstituteHostString, GetStringCopiesATextThatFitsAndLeavesTheBufferAloneOtherwise) {
  const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  ASSERT_EQ(forty.size(), 40u);
  struct Case {
    const char* what;
    std::string text;
    mwSize buffer_length;
    std::string expected;
    int expected_return;
  };
  const Case cases[] = {
      // Octave writes nothing when the text and its terminator do not fit (MATLAB cuts).
      {"too long for the buffer", forty, 30, "", 1},
      {"exact fit", "hello", 6, "hello", 0},
      {"one too long", "hello", 5, "", 1},
      {"empty text", "", 1, "", 0},
      {"room for the terminator only", "abc", 1, "", 1},
      {"no room at all", "abc", 0, "", 1},
  };
  constexpr char kUntouched = '#';
  const std::string untouched(64, kUntouched);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArrayPtr text(mxCreateString(c.text.c_str()));
    // Eight characters longer than the length mxGetString is told, so a write past that length
    // lands on filler that can be inspected. For the exact fit of "hello" in 6, the buffer has 14
    // characters and positions 6 to 13 must still hold the filler.
    std::vector<char> buffer(c.buffer_length + 8, kUntouched);
    EXPECT_EQ(mxGetString(text.get(), buffer.data(), c.buffer_length), c.expected_return);
    // On success the text and its terminator are written, so even the empty text accounts for one
    // character. On failure the count is 0, and the loop below then demands that not even a
    // terminator was put at position 0.
    const std::size_t written = c.expected_return == 0 ? c.expected.size() + 1 : 0;
    if (written > 0) {
      EXPECT_EQ(std::string(buffer.data()), c.expected);
    }
    // Nothing but the text and its terminator is written.
    for (std::size_t i = written; i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], kUntouched) << "at " << i;
    }
  }
}

// The number 65.0 would make a valid character code, and the struct has no text at all. Both must
// be refused by class, with the return value 1 and not a host error.
TEST(SubstituteHostString, GetStringOfAnArrayThatIsNotCharFailsAndWritesNothing) {
  const char* names[] = {"a"};
  ArrayPtr number(mxCreateDoubleScalar(65.0));
  ArrayPtr s(mxCreateStructMatrix(1, 1, 1, names));
  for (const mxArray* array : {number.get(), s.get()}) {
    // Seven letters and the terminator fill the buffer exactly, so a change to its text would show
    // in the comparison.
    char buffer[8] = "garbage";
    EXPECT_EQ(mxGetString(array, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "garbage");
  }
}

TEST(SubstituteHostScalar, GetScalarReadsTheFirstElementOfDataArraysOnly) {
  struct Case {
    const char* what;
    mxArray* (*make)();
    double expected;
  };
  // The makers are lambdas without captures, so they convert to plain function pointers, and each
  // array is created just when its case runs. The expected values are exact in double, the int32
  // and single ones included, which is why the comparison needs no tolerance.
  const Case cases[] = {
      {"double scalar", [] { return mxCreateDoubleScalar(2.5); }, 2.5},
      {"double matrix",
       [] {
         mxArray* a = mxCreateDoubleMatrix(2, 2, mxREAL);
         mxGetPr(a)[0] = -3.0;
         // A second, different value, so that a wrong choice of element is noticed: index 0 holds
         // -3 and is the one to be read.
         mxGetPr(a)[1] = 9.0;
         return a;
       },
       -3.0},
      {"char", [] { return mxCreateString("A?"); }, 65.0},
      {"logical", [] { return mxCreateLogicalScalar(true); }, 1.0},
      {"int32",
       [] {
         mxArray* a = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
         static_cast<std::int32_t*>(mxGetData(a))[0] = -7;
         return a;
       },
       -7.0},
      {"single",
       [] {
         mxArray* a = mxCreateNumericMatrix(1, 1, mxSINGLE_CLASS, mxREAL);
         static_cast<float*>(mxGetData(a))[0] = 1.5f;
         return a;
       },
       1.5},
      {"complex: the real part",
       [] {
         mxArray* a = mxCreateDoubleMatrix(1, 1, mxCOMPLEX);
         mxGetPr(a)[0] = 4.0;
         mxGetPi(a)[0] = 5.0;
         return a;
       },
       4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArrayPtr array(c.make());
    EXPECT_EQ(mxGetScalar(array.get()), c.expected);
  }
}

TEST(SubstituteHostScalar, ArraysWithoutAScalarValueAreTheHostError) {
  // Octave raises an error for these instead of inventing a value.
  const char* names[] = {"a"};
  ArrayPtr s(mxCreateStructMatrix(1, 1, 1, names));
  // The struct and the cell below each hold a scalar 3, so there is a number within reach.
  // mxGetScalar must refuse the container all the same and not look inside it.
  mxSetFieldByNumber(s.get(), 0, 0, mxCreateDoubleScalar(3.0));
  ArrayPtr c(mxCreateCellMatrix(1, 1));
  mxSetCell(c.get(), 0, mxCreateDoubleScalar(3.0));
  ArrayPtr handle(MakeFunctionHandle([](int, mxArray*[], int, mxArray*[]) {}));
  ArrayPtr emptyDouble(mxCreateDoubleMatrix(0, 3, mxREAL));
  ArrayPtr emptyText(mxCreateString(""));
  ArrayPtr emptyStruct(mxCreateStructMatrix(0, 1, 1, names));
  const struct {
    const char* what;
    const mxArray* array;
  } cases[] = {{"struct", s.get()},
               {"cell", c.get()},
               {"function handle", handle.get()},
               {"empty double", emptyDouble.get()},
               {"empty string", emptyText.get()},
               {"empty struct array", emptyStruct.get()}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The failure has its own identifier, kNoScalarValue, apart from the kBadArgument raised for a
    // handle's data in the next test. Code that tells the two apart relies on this.
    const CallResult result = RunInCall([&] { mxGetScalar(k.array); });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_id, errors::kNoScalarValue) << result.error_message;
  }
}

TEST(SubstituteHostScalar, DataOfAFunctionHandleIsTheHostError) {
  // Octave aborts the process here.
  ArrayPtr handle(MakeFunctionHandle([](int, mxArray*[], int, mxArray*[]) {}));
  for (const auto& body : std::vector<std::function<void()>>{[&] { mxGetPr(handle.get()); },
                                                             [&] { mxGetData(handle.get()); }}) {
    const CallResult result = RunInCall(body);
    EXPECT_EQ(result.error_id, errors::kBadArgument) << result.error_message;
  }
}

TEST(SubstituteHostMatrix, DoubleMatricesAreZeroFilledWithTheirShape) {
  struct Shape {
    mwSize m, n;
  };
  // Covers both orientations of a rectangle and three kinds of empty. 0 x 4 and 5 x 0 must keep
  // their non-zero extent instead of collapsing to 0 x 0.
  const Shape shapes[] = {{1, 1}, {3, 2}, {2, 3}, {0, 0}, {0, 4}, {5, 0}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.m) + " x " + std::to_string(shape.n));
    ArrayPtr a(mxCreateDoubleMatrix(shape.m, shape.n, mxREAL));
    EXPECT_EQ(mxGetM(a.get()), shape.m);
    EXPECT_EQ(mxGetN(a.get()), shape.n);
    EXPECT_EQ(mxGetNumberOfElements(a.get()), shape.m * shape.n);
    EXPECT_EQ(mxGetNumberOfDimensions(a.get()), 2u);
    EXPECT_EQ(mxGetDimensions(a.get())[0], shape.m);
    EXPECT_EQ(mxGetDimensions(a.get())[1], shape.n);
    EXPECT_EQ(mxIsEmpty(a.get()), shape.m * shape.n == 0);
    EXPECT_FALSE(mxIsComplex(a.get()));
    EXPECT_EQ(mxGetPi(a.get()), nullptr);
    double* pr = mxGetPr(a.get());
    // The data pointer must be non-null for the empty shapes too, so a null from mxGetPr does not
    // mean "empty".
    ASSERT_NE(pr, nullptr);
    // Entry (i, j) lives at i + j·M; every one of the M·N entries is there and zero (the
    // sanitizer build checks that none lies past the block).
    for (mwSize j = 0; j < shape.n; ++j) {
      for (mwSize i = 0; i < shape.m; ++i) {
        EXPECT_EQ(pr[i + j * shape.m], 0.0);
        // Gives each entry its own value: in the 3 x 2 case entry (2, 1) gets 1 + 2 + 10 = 13 at
        // index 5. If two positions overlapped, a later read would find a non-zero value where 0.0
        // is expected.
        pr[i + j * shape.m] = static_cast<double>(1 + i + 10 * j);
      }
    }
    // Entry (0, 0) was set to 1 above. The empty shapes are left out because mxGetScalar raises
    // the host error for them, and outside a call that is an exception.
    if (shape.m * shape.n > 0) {
      EXPECT_EQ(mxGetScalar(a.get()), 1.0);
    }
  }
}

TEST(SubstituteHostMatrix, BorrowedMatrixReadsTheCallersValuesInPlaceAndCopiesOnDuplicate) {
  std::vector<double> values = {4, 5, 6, 7, 8, 9};
  const std::size_t live_before = LiveArrayCount();
  {
    // The array refers to values' own storage, so the vector has to outlive it and must not
    // reallocate meanwhile. The test changes elements in place but never the vector's size.
    ArrayPtr a(MakeBorrowedDoubleMatrix(values.data(), 2, 3));
    EXPECT_TRUE(mxIsDouble(a.get()));
    EXPECT_EQ(mxGetM(a.get()), 2u);
    EXPECT_EQ(mxGetN(a.get()), 3u);
    EXPECT_EQ(mxGetPr(a.get()), values.data());
    EXPECT_EQ(mxGetData(a.get()), static_cast<void*>(values.data()));
    EXPECT_EQ(mxGetScalar(a.get()), 4.0);

    ArrayPtr copy(mxDuplicateArray(a.get()));
    const double* copied = mxGetPr(copy.get());
    // Ends the test if the duplicate still points into the caller's storage, since the comparison
    // of values below would then pass without proving a copy.
    ASSERT_NE(copied, values.data());
    EXPECT_EQ(std::vector<double>(copied, copied + 6), values);
    values[0] = -1;  // the copy owns its values
    EXPECT_EQ(mxGetScalar(copy.get()), 4.0);
    // The same write seen from the other side: the borrowed array shows -1 at once, while the copy
    // made earlier still gives 4.
    EXPECT_EQ(mxGetScalar(a.get()), -1.0);

    // An empty borrowed matrix needs no values, like any empty array it still has data.
    ArrayPtr empty(MakeBorrowedDoubleMatrix(nullptr, 0, 3));
    EXPECT_NE(mxGetPr(empty.get()), nullptr);
    EXPECT_TRUE(mxIsEmpty(empty.get()));
  }
  // Destroying the arrays freed them but left the caller's values alone.
  EXPECT_EQ(LiveArrayCount(), live_before);
  EXPECT_EQ(values[5], 9.0);
}

TEST(SubstituteHostMatrix, ComplexAndNumericMatricesKeepSeparateZeroFilledParts) {
  ArrayPtr z(mxCreateDoubleMatrix(2, 2, mxCOMPLEX));
  ASSERT_TRUE(mxIsComplex(z.get()));
  double* re = mxGetPr(z.get());
  double* im = mxGetPi(z.get());
  ASSERT_NE(im, nullptr);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(re[k], 0.0);
    EXPECT_EQ(im[k], 0.0);
    // Writes the imaginary part while the real part is being checked. If the two shared storage or
    // were interleaved, a later re[k] would read 1 instead of 0.
    im[k] = 1.0;
  }
  EXPECT_EQ(re[3], 0.0);

  ArrayPtr ints(mxCreateNumericMatrix(2, 3, mxINT32_CLASS, mxREAL));
  // mxGetPr answers null for a class other than double instead of offering int32 data as doubles.
  // mxGetData is the way to the values, and the caller casts to the type of the class.
  EXPECT_EQ(mxGetPr(ints.get()), nullptr);
  const auto* values = static_cast<const std::int32_t*>(mxGetData(ints.get()));
  ASSERT_NE(values, nullptr);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(values[k], 0);

  ArrayPtr singles(mxCreateNumericMatrix(3, 1, mxSINGLE_CLASS, mxCOMPLEX));
  // The same rule for the imaginary part: null from mxGetPi for single data, although the array is
  // complex, and the values through mxGetImagData.
  EXPECT_EQ(mxGetPi(singles.get()), nullptr);
  const auto* imaginary = static_cast<const float*>(mxGetImagData(singles.get()));
  ASSERT_NE(imaginary, nullptr);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(imaginary[k], 0.0f);
}

// ---- Sparse arrays ------------------------------------------------------------------------------

// The 3 x 4 matrix [0 2 0 0; 1 0 0 5; 0 3 0 0] in compressed columns: column 2 is empty.
struct SmallSparse {
  static constexpr mwSize m = 3, n = 4, nnz = 4;
  // Row and column numbers count from 0. Column j owns the entries jc[j] up to but not including
  // jc[j + 1]: column 1 has entries 1 and 2, which are rows 0 and 2 with values 2 and 3, column 2
  // runs from 3 to 3 and is empty, and column 3 has entry 3, row 1, value 5.
  const mwIndex ir[nnz] = {1, 0, 2, 1};
  const mwIndex jc[n + 1] = {0, 1, 3, 3, 4};
  const double pr[nnz] = {1, 2, 3, 5};
  // nzmax must be at least nnz, which is 4, because the row numbers and values are copied into the
  // new array's storage without a check. A larger nzmax leaves spare room at the end.
  ArrayPtr Make(mwSize nzmax) const {
    ArrayPtr a(mxCreateSparse(m, n, nzmax, mxREAL));
    std::copy(ir, ir + nnz, mxGetIr(a.get()));
    std::copy(jc, jc + n + 1, mxGetJc(a.get()));
    std::copy(pr, pr + nnz, mxGetPr(a.get()));
    return a;
  }
};

TEST(SubstituteHostSparse, CreatedEmptyWithRoomForAtLeastOneEntry) {
  for (mwSize nzmax : {0, 1, 7}) {
    SCOPED_TRACE(nzmax);
    ArrayPtr a(mxCreateSparse(5, 3, nzmax, mxREAL));
    EXPECT_TRUE(mxIsSparse(a.get()));
    EXPECT_TRUE(mxIsDouble(a.get()));
    EXPECT_FALSE(mxIsComplex(a.get()));
    EXPECT_EQ(mxGetM(a.get()), 5u);
    EXPECT_EQ(mxGetN(a.get()), 3u);
    EXPECT_EQ(mxGetNumberOfElements(a.get()), 15u);
    // Asking for no room still gives one entry, so the pointers checked next have something to
    // point at. The caller must therefore not take mxGetNzmax for the number of entries stored;
    // that is the last column start.
    EXPECT_EQ(mxGetNzmax(a.get()), std::max<mwSize>(nzmax, 1));
    ASSERT_NE(mxGetIr(a.get()), nullptr);
    ASSERT_NE(mxGetPr(a.get()), nullptr);
    ASSERT_NE(mxGetJc(a.get()), nullptr);
    // Three columns need four column starts, hence j <= 3. All of them zero is what makes the new
    // matrix a valid empty one.
    for (mwSize j = 0; j <= 3; ++j) EXPECT_EQ(mxGetJc(a.get())[j], 0u);
    EXPECT_EQ(mxGetPi(a.get()), nullptr);
    // Nothing is stored yet, but the value is read from the first entry's room, which exists even
    // for nzmax 0 and is zero.
    EXPECT_EQ(mxGetScalar(a.get()), 0.0);
  }
  ArrayPtr c(mxCreateSparse(2, 2, 3, mxCOMPLEX));
  EXPECT_TRUE(mxIsComplex(c.get()));
  ASSERT_NE(mxGetPi(c.get()), nullptr);
  // No columns still has the one column start.
  ArrayPtr none(mxCreateSparse(0, 0, 0, mxREAL));
  EXPECT_TRUE(mxIsEmpty(none.get()));
  EXPECT_EQ(mxGetJc(none.get())[0], 0u);
}

TEST(SubstituteHostSparse, FullArraysHaveNoIndicesAndCountTheirElementsAsRoom) {
  ArrayPtr full(mxCreateDoubleMatrix(3, 2, mxREAL));
  EXPECT_FALSE(mxIsSparse(full.get()));
  EXPECT_EQ(mxGetIr(full.get()), nullptr);
  EXPECT_EQ(mxGetJc(full.get()), nullptr);
  // For a full array the room is its element count, 3 x 2 = 6, whatever the values are; zeros
  // count as well.
  EXPECT_EQ(mxGetNzmax(full.get()), 6u);
}

TEST(SubstituteHostSparse, KeepsWhatTheCallerStoresAndDuplicatesItDeeply) {
  const SmallSparse small;
  // Room for 6 with 4 stored, so that the copy can be seen to keep the room of the original and
  // not to shrink to the entries in use.
  ArrayPtr a = small.Make(6);
  EXPECT_EQ(mxGetScalar(a.get()), 1.0);  // the first stored value, not B(1,1)
  ArrayPtr copy(mxDuplicateArray(a.get()));
  ASSERT_TRUE(mxIsSparse(copy.get()));
  EXPECT_EQ(mxGetNzmax(copy.get()), 6u);
  // Changing the original leaves the copy as it was.
  mxGetIr(a.get())[0] = 2;
  mxGetJc(a.get())[4] = 3;
  mxGetPr(a.get())[0] = -1;
  EXPECT_EQ(mxGetM(copy.get()), small.m);
  EXPECT_EQ(mxGetN(copy.get()), small.n);
  // One element of each of the three index and value arrays was changed in the original, so a copy
  // sharing any one of them would differ from small here or in the column starts below.
  for (mwSize k = 0; k < small.nnz; ++k) {
    EXPECT_EQ(mxGetIr(copy.get())[k], small.ir[k]);
    EXPECT_EQ(mxGetPr(copy.get())[k], small.pr[k]);
  }
  for (mwSize j = 0; j <= small.n; ++j) EXPECT_EQ(mxGetJc(copy.get())[j], small.jc[j]);
}

TEST(SubstituteHostSparse, BadComplexityIsTheHostError) {
  const CallResult r = RunInCall([] { mxCreateSparse(2, 2, 1, static_cast<mxComplexity>(7)); });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_id, errors::kBadArgument);
}

TEST(SubstituteHostQueries, ClassPredicatesAgreeWithTheConstructor) {
  struct Case {
    const char* what;
    mxArray* (*make)();
    mxClassID class_id;
    const char* class_name;
    bool numeric, empty, complex, sparse;
  };
  // Some rows fix less obvious rules: logical and char are not numeric, a 0 x 1 single is empty,
  // and a 1 x 1 struct without fields is not, because emptiness goes by elements and not by
  // fields.
  const Case cases[] = {
      {"double", [] { return mxCreateDoubleScalar(1.0); }, mxDOUBLE_CLASS, "double", true, false,
       false, false},
      {"complex double", [] { return mxCreateDoubleMatrix(1, 2, mxCOMPLEX); }, mxDOUBLE_CLASS,
       "double", true, false, true, false},
      {"sparse double", [] { return MakeSparseFlagged(4, 4, 2); }, mxDOUBLE_CLASS, "double", true,
       false, false, true},
      {"int32", [] { return mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL); }, mxINT32_CLASS,
       "int32", true, false, false, false},
      {"single", [] { return mxCreateNumericMatrix(0, 1, mxSINGLE_CLASS, mxREAL); }, mxSINGLE_CLASS,
       "single", true, true, false, false},
      {"char", [] { return mxCreateString("abc"); }, mxCHAR_CLASS, "char", false, false, false,
       false},
      {"logical", [] { return mxCreateLogicalScalar(false); }, mxLOGICAL_CLASS, "logical", false,
       false, false, false},
      {"cell", [] { return mxCreateCellMatrix(0, 0); }, mxCELL_CLASS, "cell", false, true, false,
       false},
      {"struct", [] { return mxCreateStructMatrix(1, 1, 0, nullptr); }, mxSTRUCT_CLASS, "struct",
       false, false, false, false},
      {"function handle",
       [] { return MakeFunctionHandle([](int, mxArray*[], int, mxArray*[]) {}); }, mxFUNCTION_CLASS,
       "function_handle", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArrayPtr a(c.make());
    EXPECT_EQ(mxGetClassID(a.get()), c.class_id);
    EXPECT_STREQ(mxGetClassName(a.get()), c.class_name);
    EXPECT_TRUE(mxIsClass(a.get(), c.class_name));
    // "numeric" names a group of classes, not a class, so mxIsClass must say no even for a double.
    // mxIsNumeric is the question to ask for the group.
    EXPECT_FALSE(mxIsClass(a.get(), "numeric"));
    EXPECT_EQ(mxIsDouble(a.get()), c.class_id == mxDOUBLE_CLASS);
    EXPECT_EQ(mxIsChar(a.get()), c.class_id == mxCHAR_CLASS);
    EXPECT_EQ(mxIsLogical(a.get()), c.class_id == mxLOGICAL_CLASS);
    EXPECT_EQ(mxIsCell(a.get()), c.class_id == mxCELL_CLASS);
    EXPECT_EQ(mxIsStruct(a.get()), c.class_id == mxSTRUCT_CLASS);
    EXPECT_EQ(mxIsFunctionHandle(a.get()), c.class_id == mxFUNCTION_CLASS);
    EXPECT_EQ(mxIsNumeric(a.get()), c.numeric);
    EXPECT_EQ(mxIsEmpty(a.get()), c.empty);
    EXPECT_EQ(mxIsComplex(a.get()), c.complex);
    EXPECT_EQ(mxIsSparse(a.get()), c.sparse);
  }
}

// ---- Console
// -----------------------------------------------------------------------------------------

std::string g_written;
// The writer is installed as a plain function and has no captures, so the text it receives is
// gathered in a variable at file scope. A test that uses it must clear that variable first.
void RecordWrite(const char* text) { g_written += text; }

TEST(SubstituteHostConsole, CaptureCollectsFormattedPrintsAndWarnings) {
  ConsoleCapture capture;
  // The return value is the number of characters printed, the newline included: 2 for 42, 7 for
  // the word, 5 for 3.142, two blanks and the newline make 17.
  EXPECT_EQ(mexPrintf("%d %s %.3f\n", 42, "kestrel", 3.14159), 17);
  // Long enough to overflow a small fixed formatting buffer. The bar printed after it shows that
  // the whole line came through and that no newline was added.
  const std::string long_line(2000, 'x');
  mexPrintf("%s|", long_line.c_str());
  // The identifier does not appear in the expected text. The console gets the prefix, the
  // formatted message and a newline, the same form as the warning without an identifier.
  mexWarnMsgIdAndTxt("Kestrel:test:option", "unknown option \"%s\"", "tol");
  mexWarnMsgTxt("plain");
  EXPECT_EQ(capture.Text(), "42 kestrel 3.142\n" + long_line +
                                "|Warning: unknown option \"tol\"\nWarning: plain\n");
}

TEST(SubstituteHostConsole, CapturesNestAndTheInstalledWriterResumesAfterThem) {
  g_written.clear();
  // The earlier writer is kept so that it can be put back at the end; otherwise later tests would
  // go on printing into g_written.
  const KESTREL::host::ConsoleWriter previous = KESTREL::host::SetConsoleWriter(&RecordWrite);
  mexPrintf("a");
  {
    ConsoleCapture outer;
    mexPrintf("b");
    {
      ConsoleCapture inner;
      mexPrintf("c");
      // A letter goes to the innermost capture and nowhere else: c stays in inner, b and d in
      // outer, a and e reach the installed writer. Ending a capture does not pass its text
      // outward.
      EXPECT_EQ(inner.Text(), "c");
    }
    mexPrintf("d");
    EXPECT_EQ(outer.Text(), "bd");
  }
  mexPrintf("e");
  // Setting a writer returns the one it replaces. Getting RecordWrite back shows that the captures
  // restored it and did not leave one of their own installed.
  EXPECT_EQ(KESTREL::host::SetConsoleWriter(previous), &RecordWrite);
  EXPECT_EQ(g_written, "ae");
}

// ---- Calls, feval and the error exit
// -------------------------------------------------------------

TEST(SubstituteHostCall, ReturnsOutputsToTheCallerAndFreesWhatTheGatewayLeaked) {
  const std::size_t before = LiveArrayCount();
  ArrayPtr input(mxCreateDoubleScalar(3.0));
  std::vector<mxArray*> outputs;
  const CallResult result = Call(
      [](int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
        ASSERT_EQ(nlhs, 2);
        ASSERT_EQ(nrhs, 1);
        plhs[0] = mxCreateDoubleScalar(2.0 * mxGetScalar(prhs[0]));
        plhs[1] = mxCreateString("done");
        mxCreateDoubleMatrix(5, 5, mxREAL);  // forgotten
      },
      2, outputs, {input.get()});
  EXPECT_TRUE(result.ok) << result.error_message;
  // The forgotten matrix is counted as leaked; the two arrays placed in plhs are not, since they
  // go to the caller.
  EXPECT_EQ(result.leaked_arrays, 1u);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(mxGetScalar(outputs[0]), 6.0);
  EXPECT_TRUE(mxIsChar(outputs[1]));
  // The input and the two outputs are alive. The leaked matrix has already been freed, or this
  // would be 4.
  EXPECT_EQ(LiveArrayCount(), before + 3);
  for (mxArray* output : outputs) mxDestroyArray(output);

  // With no output requested, plhs[0] may still carry a result (MATLAB's ans).
  const CallResult answer =
      Call([](int, mxArray* plhs[], int, const mxArray*[]) { plhs[0] = mxCreateDoubleScalar(1.0); },
           0, outputs, {});
  EXPECT_TRUE(answer.ok);
  // outputs came in with the two pointers destroyed above and leaves with one entry, so Call
  // replaces the vector's contents and does not append to them.
  ASSERT_EQ(outputs.size(), 1u);
  mxDestroyArray(outputs[0]);
  EXPECT_EQ(LiveArrayCount(), before + 1);
}

TEST(SubstituteHostCall, RejectsOutputsTheCallerCouldNotOwnAndFreesThem) {
  struct Case {
    const char* what;
    int nlhs;
    std::function<void(mxArray* plhs[], const mxArray* prhs[])> body;
    const char* expected_id;
  };
  // In these cases the caller could not destroy each output exactly once: one slot is empty, or
  // the array belongs to the caller already, appears twice, sits inside a struct or is gone. The
  // last case ends by an exception after its output was made.
  const Case cases[] = {
      {"an output left unassigned", 2,
       [](mxArray* plhs[], const mxArray*[]) { plhs[0] = mxCreateDoubleScalar(1.0); },
       errors::kUnassignedOutput},
      {"the input returned", 1,
       [](mxArray* plhs[], const mxArray* prhs[]) { plhs[0] = const_cast<mxArray*>(prhs[0]); },
       errors::kBadOutput},
      {"one array in two outputs", 2,
       [](mxArray* plhs[], const mxArray*[]) { plhs[0] = plhs[1] = mxCreateDoubleScalar(1.0); },
       errors::kBadOutput},
      {"an output a struct holds too", 1,
       [](mxArray* plhs[], const mxArray*[]) {
         const char* names[] = {"a"};
         mxArray* s = mxCreateStructMatrix(1, 1, 1, names);
         plhs[0] = mxCreateDoubleScalar(1.0);
         mxSetFieldByNumber(s, 0, 0, plhs[0]);
       },
       errors::kBadOutput},
      {"a destroyed output", 1,
       [](mxArray* plhs[], const mxArray*[]) {
         plhs[0] = mxCreateDoubleScalar(1.0);
         mxDestroyArray(plhs[0]);
       },
       errors::kBadOutput},
      {"a C++ exception escaping", 1,
       [](mxArray* plhs[], const mxArray*[]) {
         plhs[0] = mxCreateDoubleScalar(1.0);
         throw std::runtime_error("boom");
       },
       errors::kUncaughtException},
  };
  ArrayPtr input(mxCreateDoubleScalar(3.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted with the input alive. Returning to this number means the call freed what the gateway
    // made, including outputs already placed in plhs, and did not free the input.
    const std::size_t before = LiveArrayCount();
    std::vector<mxArray*> outputs;
    const CallResult result =
        Call([&](int, mxArray* plhs[], int, const mxArray* prhs[]) { c.body(plhs, prhs); }, c.nlhs,
             outputs, {input.get()});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_id, c.expected_id) << result.error_message;
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(LiveArrayCount(), before);
    EXPECT_EQ(mxGetScalar(input.get()), 3.0);
  }
}

TEST(SubstituteHostFeval, CallsTheHandleWithTheArgumentsAfterIt) {
  int seen_nlhs = -1;
  int seen_nrhs = -1;
  ArrayPtr add(MakeFunctionHandle([&](int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    seen_nlhs = nlhs;
    seen_nrhs = nrhs;
    // prhs starts with the first argument after the handle, so three arguments to feval arrive as
    // nrhs = 2, and 2.0 + 3.5 gives the 5.5 expected below.
    plhs[0] = mxCreateDoubleScalar(mxGetScalar(prhs[0]) + mxGetScalar(prhs[1]));
  }));
  const std::size_t before = LiveArrayCount();
  std::vector<mxArray*> outputs;
  const CallResult result = Call(
      [](int, mxArray* plhs[], int, const mxArray* prhs[]) {
        ArrayPtr a(mxCreateDoubleScalar(2.0));
        ArrayPtr b(mxCreateDoubleScalar(3.5));
        mxArray* arguments[] = {const_cast<mxArray*>(prhs[0]), a.get(), b.get()};
        mxArray* sum = nullptr;
        EXPECT_EQ(mexCallMATLAB(1, &sum, 3, arguments, "feval"), 0);
        plhs[0] = sum;  // the result is the caller's to give on
      },
      1, outputs, {add.get()});
  ASSERT_TRUE(result.ok) << result.error_message;
  // sum was made in the callback and passed on through plhs, so it is not a leak, and the scalars
  // a and b were freed by their ArrayPtr when the gateway returned.
  EXPECT_EQ(result.leaked_arrays, 0u);
  EXPECT_EQ(seen_nlhs, 1);
  EXPECT_EQ(seen_nrhs, 2);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(mxGetScalar(outputs[0]), 5.5);
  mxDestroyArray(outputs[0]);
  EXPECT_EQ(LiveArrayCount(), before);
}

TEST(SubstituteHostFeval, RejectsOtherFunctionsNonHandlesAndBadResults) {
  struct Case {
    const char* what;
    const char* function;
    std::function<std::vector<ArrayPtr>()> arguments;
    const char* expected_id;
    const char* expected_text;
  };
  // Builds an argument list holding just a handle with the given body. The lists are made inside
  // the call, by the case's function, so the handles are arrays of that call.
  const auto handle = [](KESTREL::host::HandleBody body) {
    std::vector<ArrayPtr> arguments;
    arguments.emplace_back(MakeFunctionHandle(std::move(body)));
    return arguments;
  };
  const auto returns_one = [](int, mxArray* plhs[], int, mxArray*[]) {
    plhs[0] = mxCreateDoubleScalar(1.0);
  };
  const Case cases[] = {
      {"another function", "sin", [&] { return handle(returns_one); }, errors::kUnknownFunction,
       "\"sin\""},
      {"a double first", "feval",
       [] {
         std::vector<ArrayPtr> arguments;
         arguments.emplace_back(mxCreateDoubleScalar(1.0));
         return arguments;
       },
       errors::kNotAHandle, "double"},
      {"no arguments", "feval", [] { return std::vector<ArrayPtr>(); }, errors::kNotAHandle,
       "function handle"},
      {"a result left unassigned", "feval",
       [&] { return handle([](int, mxArray*[], int, mxArray*[]) {}); }, errors::kUnassignedOutput,
       "output 1"},
      {"an argument returned", "feval",
       [&] {
         // Inside the handle prhs[0] is the scalar appended below, not the handle itself. Giving
         // it back would leave one array with two owners, the caller's argument list and the
         // result.
         std::vector<ArrayPtr> arguments =
             handle([](int, mxArray* plhs[], int, mxArray* prhs[]) { plhs[0] = prhs[0]; });
         arguments.emplace_back(mxCreateDoubleScalar(1.0));
         return arguments;
       },
       errors::kBadOutput, "input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = LiveArrayCount();
    // Set after mexCallMATLAB, so it stays false only if the error leaves the body at that call
    // instead of coming back as a return code.
    bool returned = false;
    const CallResult result = RunInCall([&] {
      // The owners live inside the body, so the unwinding destroys them and the leak count below
      // is 0. The second vector merely lends the raw pointers to mexCallMATLAB.
      std::vector<ArrayPtr> owned = c.arguments();
      std::vector<mxArray*> arguments;
      for (const ArrayPtr& argument : owned) arguments.push_back(argument.get());
      mxArray* out = nullptr;
      mexCallMATLAB(1, &out, static_cast<int>(arguments.size()), arguments.data(), c.function);
      returned = true;
    });
    EXPECT_FALSE(returned);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_id, c.expected_id);
    EXPECT_NE(result.error_message.find(c.expected_text), std::string::npos)
        << result.error_message;
    EXPECT_EQ(result.leaked_arrays, 0u);
    EXPECT_EQ(LiveArrayCount(), before);
  }
}

TEST(SubstituteHostFeval, AHandleLikeOctavesLeavesTheResultsItDoesNotGiveNull) {
  // Octave's feval of a function that returns fewer values than asked (an empty varargout, an
  // anonymous function of pause(0)) leaves the other result slots null instead of failing.
  ArrayPtr one(MakeFunctionHandle(
      [](int, mxArray* plhs[], int, mxArray*[]) { plhs[0] = mxCreateDoubleScalar(7.0); },
      KESTREL::host::UnsetResults::kNull));
  ArrayPtr none(MakeFunctionHandle([](int, mxArray*[], int, mxArray*[]) {},
                                   KESTREL::host::UnsetResults::kNull));
  const std::size_t before = LiveArrayCount();
  std::vector<mxArray*> outputs;
  const CallResult result = Call(
      [](int, mxArray*[], int, const mxArray* prhs[]) {
        mxArray* results[2] = {nullptr, nullptr};
        mxArray* first[] = {const_cast<mxArray*>(prhs[0])};
        EXPECT_EQ(mexCallMATLAB(2, results, 1, first, "feval"), 0);
        ASSERT_NE(results[0], nullptr);
        EXPECT_EQ(mxGetScalar(results[0]), 7.0);
        EXPECT_EQ(results[1], nullptr);
        mxDestroyArray(results[0]);
        // results[1] was null before the call, so it cannot show whether the slot was written.
        // This slot starts non-null and must come back null.
        mxArray* nothing = reinterpret_cast<mxArray*>(&results);  // any non-null marker
        mxArray* second[] = {const_cast<mxArray*>(prhs[1])};
        EXPECT_EQ(mexCallMATLAB(1, &nothing, 1, second, "feval"), 0);
        EXPECT_EQ(nothing, nullptr);
      },
      0, outputs, {one.get(), none.get()});
  ASSERT_TRUE(result.ok) << result.error_message;
  // The one result that was given was destroyed by the gateway, and the null slots own nothing, so
  // there is nothing left to free.
  EXPECT_EQ(result.leaked_arrays, 0u);
  EXPECT_EQ(LiveArrayCount(), before);
}

// ---- Interrupts ---------------------------------------------------------------------------------

TEST(SubstituteHostInterrupt, PendingFromARequestOrAChosenPollUntilTheOutermostCallReturns) {
  using KESTREL::host::InterruptAfterPolls;
  using KESTREL::host::InterruptPending;
  using KESTREL::host::InterruptPollCount;
  using KESTREL::host::RequestInterrupt;
  std::vector<bool> seen;
  std::vector<mxArray*> outputs;
  // The third poll of the call reports the interrupt, and every later one does too; a call
  // nested in a callback sees it, and does not clear it.
  InterruptAfterPolls(3);
  // The poll count is compared as a difference, so polls made before this test do not matter.
  const std::uint64_t polls = InterruptPollCount();
  ArrayPtr inner(MakeFunctionHandle([&](int, mxArray* plhs[], int, mxArray*[]) {
    std::vector<mxArray*> none;
    const CallResult nested =
        Call([&](int, mxArray*[], int, const mxArray*[]) { seen.push_back(InterruptPending()); }, 0,
             none, {});
    EXPECT_TRUE(nested.ok);
    plhs[0] = mxCreateDoubleScalar(0.0);
  }));
  const CallResult result = Call(
      [&](int, mxArray*[], int, const mxArray* prhs[]) {
        for (int k = 0; k < 3; ++k) seen.push_back(InterruptPending());
        mxArray* answer = nullptr;
        mxArray* arguments[] = {const_cast<mxArray*>(prhs[0])};
        mexCallMATLAB(1, &answer, 1, arguments, "feval");
        mxDestroyArray(answer);
        seen.push_back(InterruptPending());
      },
      0, outputs, {inner.get()});
  ASSERT_TRUE(result.ok) << result.error_message;
  // Three polls in the loop give false, false, true; then one in the nested call and one after
  // feval, both true. The last value shows that the nested call's return did not clear the
  // interrupt. Those are also the five polls counted below.
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true, true}));
  EXPECT_EQ(InterruptPollCount() - polls, 5u);
  // The outermost call has cleared it; a request (what a SIGINT handler makes) sets it again.
  EXPECT_FALSE(InterruptPending());
  RequestInterrupt();
  EXPECT_TRUE(InterruptPending());
  // No call is running that would clear the request on its return, so it is cleared by hand.
  // Otherwise it would still be pending when the test ends.
  KESTREL::host::ClearInterrupt();
  EXPECT_FALSE(InterruptPending());
}

TEST(SubstituteHostErrorExit, UnwindsTheGatewayRunningEveryDestructor) {
  const std::size_t before = LiveArrayCount();
  int destructions = 0;
  bool reached_after_error = false;
  std::vector<mxArray*> outputs;
  const CallResult result = Call(
      [&](int, mxArray* plhs[], int, const mxArray*[]) {
        // One object on the stack and one held by a unique_ptr: an error exit that jumped over the
        // frames would leave the counter at 0, and one that runs the destructors brings it to 2.
        CountsDestruction local{&destructions};
        std::unique_ptr<CountsDestruction> owned(new CountsDestruction{&destructions});
        ArrayPtr scratch(mxCreateDoubleMatrix(4, 4, mxREAL));  // freed by its owner
        mxCreateString("unowned");                             // freed by the host
        plhs[0] = mxCreateDoubleScalar(1.0);                   // set before the error
        mexErrMsgTxt("the iterate is not finite");
        reached_after_error = true;
      },
      1, outputs, {});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_message, "the iterate is not finite");
  // mexErrMsgTxt takes no identifier, so the result has the message and an empty error_id. A
  // caller cannot tell a failure by the identifier alone and must look at ok.
  EXPECT_EQ(result.error_id, "");
  EXPECT_EQ(destructions, 2);
  EXPECT_FALSE(reached_after_error);
  EXPECT_TRUE(outputs.empty());
  // Counts the string nobody owned. scratch was freed by its ArrayPtr, and the output set before
  // the error is freed too but not reported as a leak.
  EXPECT_EQ(result.leaked_arrays, 1u);
  EXPECT_EQ(LiveArrayCount(), before);
}

TEST(SubstituteHostErrorExit, ErrorInsideAFevalCallbackUnwindsTheOuterGateway) {
  bool callback_returned = false;
  ArrayPtr failing(MakeFunctionHandle([&](int, mxArray* plhs[], int nrhs, mxArray*[]) {
    plhs[0] = mxCreateDoubleScalar(1.0);  // a result made before the failure
    // nrhs leaves out the handle: feval is given the handle and x, the callback sees one argument,
    // and so the message reads "1 argument" without the s.
    mexErrMsgIdAndTxt("Kestrel:test:badCost", "cost undefined with %d argument%s", nrhs,
                      nrhs == 1 ? "" : "s");
    callback_returned = true;
  }));
  const std::size_t before = LiveArrayCount();
  int destructions = 0;
  bool gateway_resumed = false;
  std::vector<mxArray*> outputs;
  const CallResult result = Call(
      [&](int, mxArray*[], int, const mxArray* prhs[]) {
        CountsDestruction local{&destructions};
        ArrayPtr x(mxCreateDoubleMatrix(3, 1, mxREAL));
        mxArray* arguments[] = {const_cast<mxArray*>(prhs[0]), x.get()};
        mxArray* cost = nullptr;
        // The error raised in the callback passes through here and on out of the gateway, so cost
        // is not assigned and the two lines below do not run.
        mexCallMATLAB(1, &cost, 2, arguments, "feval");
        gateway_resumed = true;
        mxDestroyArray(cost);
      },
      0, outputs, {failing.get()});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_id, "Kestrel:test:badCost");
  EXPECT_EQ(result.error_message, "cost undefined with 1 argument");
  EXPECT_FALSE(callback_returned);
  EXPECT_FALSE(gateway_resumed);
  EXPECT_EQ(destructions, 1);
  // The result the callback had placed in its plhs before failing was freed without counting as a
  // leak, and x was freed by its owner during the unwinding.
  EXPECT_EQ(result.leaked_arrays, 0u);
  EXPECT_EQ(LiveArrayCount(), before);
  EXPECT_TRUE(IsLiveArray(failing.get()));
}

// ---- Validation
// ------------------------------------------------------------------------------------

TEST(SubstituteHostValidation, MisusedArraysRaiseTheHostErrorInsteadOfCorruptingMemory) {
  // Destroys a new array; nothing is created after it, so no new array can take its address.
  const auto destroyed = [] {
    mxArray* gone = mxCreateDoubleScalar(1.0);
    mxDestroyArray(gone);
    return gone;
  };
  int not_an_array = 0;
  const char* names[] = {"a"};
  using Body = std::function<void(const mxArray* input)>;
  struct Case {
    const char* what;
    Body body;
    const char* expected_id;
  };
  // The expected identifiers fall into groups: kNullArray and kInvalidArray for pointers that are
  // no live array, kReadOnly for changing or giving away an input, kOwnership for an array that
  // already has an owner, and kBadArgument and kOutOfMemory for requests that cannot be met.
  const Case cases[] = {
      {"a null array", [](const mxArray*) { mxGetM(nullptr); }, errors::kNullArray},
      {"a destroyed array", [&](const mxArray*) { mxGetN(destroyed()); }, errors::kInvalidArray},
      {"a pointer the host never made",
       [&](const mxArray*) { mxIsDouble(reinterpret_cast<const mxArray*>(&not_an_array)); },
       errors::kInvalidArray},
      {"destroying twice", [&](const mxArray*) { mxDestroyArray(destroyed()); },
       errors::kInvalidArray},
      {"destroying an input",
       [](const mxArray* input) { mxDestroyArray(const_cast<mxArray*>(input)); },
       errors::kReadOnly},
      {"destroying the field of an input",
       [](const mxArray* input) { mxDestroyArray(mxGetFieldByNumber(input, 0, 0)); },
       errors::kOwnership},
      {"setting a field of an input",
       [](const mxArray* input) {
         // The value keeps its own owner because the store is refused and nothing takes it over.
         // The unwinding then frees it, which keeps the leak count at 0.
         ArrayPtr value(mxCreateDoubleScalar(2.0));
         mxSetFieldByNumber(const_cast<mxArray*>(input), 0, 0, value.get());
       },
       errors::kReadOnly},
      {"storing an input",
       [&](const mxArray* input) {
         ArrayPtr s(mxCreateStructMatrix(1, 1, 1, names));
         mxSetFieldByNumber(s.get(), 0, 0, const_cast<mxArray*>(input));
       },
       errors::kReadOnly},
      {"destroying an array a struct holds",
       [&](const mxArray*) {
         ArrayPtr s(mxCreateStructMatrix(1, 1, 1, names));
         mxArray* value = mxCreateDoubleScalar(1.0);
         mxSetFieldByNumber(s.get(), 0, 0, value);
         mxDestroyArray(value);
       },
       errors::kOwnership},
      {"storing one array in two structs",
       [&](const mxArray*) {
         ArrayPtr first(mxCreateStructMatrix(1, 1, 1, names));
         ArrayPtr second(mxCreateCellMatrix(1, 1));
         // Left without an ArrayPtr because the first store hands it to first, which frees it
         // during the unwinding. The second store must be refused, or both containers would
         // destroy it.
         mxArray* value = mxCreateDoubleScalar(1.0);
         mxSetFieldByNumber(first.get(), 0, 0, value);
         mxSetCell(second.get(), 0, value);
       },
       errors::kOwnership},
      {"storing a struct inside itself",
       [&](const mxArray*) {
         ArrayPtr outer(mxCreateStructMatrix(1, 1, 1, names));
         mxArray* inner = mxCreateCellMatrix(1, 1);
         mxSetFieldByNumber(outer.get(), 0, 0, inner);
         // inner already belongs to outer, so this would close a ring: each would own the other,
         // and destroying either would lead back to itself.
         mxSetCell(inner, 0, outer.get());
       },
       errors::kOwnership},
      {"a field of an array that is not a struct",
       [](const mxArray*) {
         ArrayPtr number(mxCreateDoubleScalar(1.0));
         mxSetFieldByNumber(number.get(), 0, 0, nullptr);
       },
       errors::kBadArgument},
      {"a field that does not exist",
       [&](const mxArray*) {
         ArrayPtr s(mxCreateStructMatrix(1, 1, 1, names));
         mxSetField(s.get(), 0, "b", nullptr);
       },
       errors::kBadArgument},
      {"a numeric matrix of a class that is not numeric",
       [](const mxArray*) { mxCreateNumericMatrix(1, 1, mxCHAR_CLASS, mxREAL); },
       errors::kBadArgument},
      {"a matrix larger than memory",
       [](const mxArray*) { mxCreateDoubleMatrix(mwSize(1) << 40, mwSize(1) << 40, mxREAL); },
       errors::kOutOfMemory},
  };
  // Shared by all cases, and its field holds 5 so that each case can check afterwards that the
  // attempt left the input as it was.
  ArrayPtr input(mxCreateStructMatrix(1, 1, 1, names));
  mxSetFieldByNumber(input.get(), 0, 0, mxCreateDoubleScalar(5.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken with the input and its field alive. Each case must come back to this number, so
    // neither the refused operation nor its cleanup may free part of the input or leave an array
    // behind.
    const std::size_t before = LiveArrayCount();
    std::vector<mxArray*> outputs;
    const CallResult result =
        Call([&](int, mxArray*[], int, const mxArray* prhs[]) { c.body(prhs[0]); }, 0, outputs,
             {input.get()});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_id, c.expected_id) << result.error_message;
    EXPECT_EQ(result.leaked_arrays, 0u);
    EXPECT_EQ(LiveArrayCount(), before);
    EXPECT_EQ(mxGetScalar(mxGetFieldByNumber(input.get(), 0, 0)), 5.0);
  }
  // Once the call is over its input is the caller's again.
  mxSetFieldByNumber(input.get(), 0, 0, nullptr);
  EXPECT_EQ(mxGetFieldByNumber(input.get(), 0, 0), nullptr);
}

}  // namespace
