/*
 * Copies an element and its temporary data into a new host struct, one column of doubles per
 * field. The names are collected and checked before any host array is made, so a refused name
 * leaves nothing to free. The values are then filled in field by field, looked up by the name the
 * host reports.
 */
#include "gateway/ElementExchange.h"

#include <cstring>
#include <vector>

#include "linalg/BlasLapack.h"
#include "storage/SharedSpace.h"

namespace KESTREL {
namespace {

constexpr char kMainField[] = "main";

// A real L-by-1 matrix holding a copy of the L values.
mxArray* ColumnOf(const double* values, std::int64_t length) {
  // A null block gives a 0-by-1 column whatever length says.
  const std::int64_t rows = values != nullptr ? length : 0;
  mxArray* column = mxCreateDoubleMatrix(static_cast<mwSize>(rows), 1, mxREAL);
  if (rows > 0) {
    const BlasInt n = static_cast<BlasInt>(rows), one = 1;
    dcopy_(&n, values, &one, mxGetPr(column), &one);
  }
  return column;
}

}  // namespace

std::string ElementToHostStruct(mxArray** out, const Element* element) {
  const Element::TempDataMap& temps = element->GetTempDataMap();
  std::vector<std::string> names;
  names.reserve(temps.size() + 1);
  for (const auto& entry : temps) names.push_back(entry.first);
  names.emplace_back(kMainField);
  for (const std::string& name : names) {
    // 29 characters is the longest name that passes.
    if (name.size() >= kHostFieldNameBuffer) {
      return "The lengths of field names should be less than 30!";
    }
  }
  // These pointers borrow from the strings in names, which must not change until the struct has
  // been created.
  std::vector<const char*> fieldNames;
  for (const std::string& name : names) fieldNames.push_back(name.c_str());
  mxArray* result =
      mxCreateStructMatrix(1, 1, static_cast<int>(fieldNames.size()), fieldNames.data());
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    const char* field = mxGetFieldNameByNumber(result, i);
    mxArray* value = nullptr;
    if (std::strcmp(field, kMainField) == 0) {
      value = ColumnOf(element->ReadData(), element->GetLength());
    } else {
      // A datum that only wraps an element has no block of its own: a 0-by-1 field.
      const SharedSpace* temp = temps.at(field).get();
      value = ColumnOf(temp->ReadData(), temp->GetLength());
    }
    // The struct owns the column from here on, so destroying the struct frees it as well.
    mxSetFieldByNumber(result, 0, i, value);
  }
  *out = result;
  return std::string();
}

}  // namespace KESTREL
