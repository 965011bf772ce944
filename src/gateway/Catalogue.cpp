/*
 * Answers the catalogue query by walking the solver registry and copying it into newly made host
 * arrays. IsCatalogueCall recognises the query; MethodCatalogue then makes one struct element per
 * registry entry and has ParametersOf build the nested struct of that entry's keys. Fields are set
 * by number, so each list of field names, its count and the indices used after it must change
 * together.
 */
#include "gateway/Catalogue.h"

#include <string>
#include <variant>
#include <vector>

#include "solvers/SolverRegistry.h"

namespace KESTREL {
namespace {

const char* KindName(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::kReal:
      return "real";
    case ParameterKind::kInteger:
      return "integer";
    case ParameterKind::kFlag:
      return "flag";
    case ParameterKind::kEnumeration:
      return "enumeration";
  }
  // Reached only by a value outside the enumerators above, which is then reported as real.
  return "real";
}

// Any alternative other than double must be std::int64_t, or std::get throws. An integer default
// of 3 becomes 3.0.
double AsDouble(const Parameter::Value& value) {
  if (const double* real = std::get_if<double>(&value)) return *real;
  return static_cast<double>(std::get<std::int64_t>(value));
}

// Tables are compared by address, not by content, and the chain must not be empty. With a chain
// {a, b, c}, a key declared in a gives "every solver", in b "family", in c "method".
const char* ScopeOf(const SolverEntry& entry, const MethodKey& key) {
  const std::vector<const ParameterTable*> chain = entry.Chain();
  if (key.declaredIn == chain.front()) return "every solver";
  if (chain.size() > 1 && key.declaredIn == chain[1]) return "family";
  return "method";
}

mxArray* NamesOf(const Parameter& parameter) {
  const std::vector<const char*>& names = parameter.Names();
  // No names give a 0-by-0 cell, three names a 1-by-3 cell.
  mxArray* cell = mxCreateCellMatrix(names.empty() ? 0 : 1, names.size());
  for (std::size_t k = 0; k < names.size(); ++k) mxSetCell(cell, k, mxCreateString(names[k]));
  return cell;
}

mxArray* ParametersOf(const SolverEntry& entry) {
  const std::vector<MethodKey> keys = entry.Keys();
  const char* fields[] = {"key", "kind", "default", "values", "meaning", "scope"};
  mxArray* parameters = mxCreateStructMatrix(1, keys.size(), 6, fields);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const Parameter& parameter = *keys[k].parameter;
    mxSetFieldByNumber(parameters, k, 0, mxCreateString(parameter.Key()));
    mxSetFieldByNumber(parameters, k, 1, mxCreateString(KindName(parameter.Kind())));
    mxSetFieldByNumber(parameters, k, 2, mxCreateDoubleScalar(AsDouble(keys[k].byDefault)));
    mxSetFieldByNumber(parameters, k, 3, NamesOf(parameter));
    mxSetFieldByNumber(parameters, k, 4, mxCreateString(parameter.Meaning()));
    mxSetFieldByNumber(parameters, k, 5, mxCreateString(ScopeOf(entry, keys[k])));
  }
  return parameters;
}

}  // namespace

bool IsCatalogueCall(int nrhs, const mxArray* prhs[]) {
  if (nrhs != 1 || prhs[0] == nullptr || !mxIsChar(prhs[0])) return false;
  char text[16] = {0};
  // The length test comes before the copy: 7 characters and the terminating null fit the 16 bytes.
  // The comparison is case-sensitive.
  return mxGetNumberOfElements(prhs[0]) == 7 && mxGetString(prhs[0], text, sizeof text) == 0 &&
         std::string(text) == "methods";
}

CallError MethodCatalogue(int nlhs, mxArray* plhs[]) {
  if (nlhs > 1) {
    return Fail("kestrel:gateway:argumentCount",
                "The catalogue call ('methods') has one result, the list of the solvers; the "
                "call asked for " +
                    std::to_string(nlhs) + ".");
  }
  const std::vector<SolverEntry>& registry = SolverRegistry();
  const char* fields[] = {"name", "family", "summary", "parameters"};
  mxArray* catalogue = mxCreateStructMatrix(1, registry.size(), 4, fields);
  for (std::size_t k = 0; k < registry.size(); ++k) {
    const SolverEntry& entry = registry[k];
    mxSetFieldByNumber(catalogue, k, 0, mxCreateString(entry.name));
    mxSetFieldByNumber(catalogue, k, 1, mxCreateString(SolverFamilyName(entry.family)));
    mxSetFieldByNumber(catalogue, k, 2, mxCreateString(entry.summary));
    mxSetFieldByNumber(catalogue, k, 3, ParametersOf(entry));
  }
  // Stored even when nlhs is 0, since the host has room for one result then too.
  plhs[0] = catalogue;
  return CallError{};
}

}  // namespace KESTREL
