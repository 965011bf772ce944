// MAT-files through libmatio: the module's six arguments from a file saved by MATLAB or Octave,
// and the fifteen results to a MAT 5 file that MATLAB's and Octave's `load` read.
#ifndef KESTREL_TOOLS_FILES_MATFILE_H
#define KESTREL_TOOLS_FILES_MATFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/data/ModuleData.h"
#include "tools/files/OutputFile.h"
#include "utilities/Memory.h"

namespace KESTREL::tools {

// Reads the variables B, D and X, real matrices of any numeric class (double, single, the
// integer classes) or logical, converted to double (double matrices are used where libmatio
// read them); complex ones are refused. D may be a column or a row (SciPy saves a 1-D array as
// a 1-by-p row) and becomes the p-by-1 column; B and X keep the shapes they have. When present,
// also the scalars HasHHR and ParamSet (numeric or logical) and the 1-by-1 struct
// params, whose fields must be real scalars or text. A missing, unreadable or ill-typed variable
// is a UsageError saying which and what to do. Things the module accepts but that are probably
// not meant (a text value of a numeric parameter) are added to warnings.
//
// A damaged file is refused, naming the variable, before anything of it is used: one cut short
// or holding fewer values than its dimensions say (MatLayout.h), one libmatio cannot read or
// reads only in part, and one whose header claims more than the file could hold even
// compressed, or (all variables together) more than available_memory, which is checked before
// the variable is inflated or allocated.
//
// A sparse B (real, of any numeric class or logical, square, symmetric) becomes input.sparse_B; its
// row indices and column starts are checked against its size and each other before they are used,
// duplicate entries are summed. With optional_start, D and X may be absent and are then left empty
// (the kestrel command makes them from --p, --d and --seed).
ModuleInput ReadModuleInput(const std::string& path, std::vector<std::string>& warnings,
                            std::optional<std::uint64_t> available_memory = AvailableMemoryBytes(),
                            bool optional_start = false);

// The names of the result variables, in the order of the module's results: the final point as a
// struct with the fields of result 0, then the scalars, counters and histories.
extern const char* const kResultVariableNames[15];

// Writes the results under kResultVariableNames and the solver actually used as the text
// variable "method" to target, as OutputFile.h describes. libmatio reports no failed write, so the
// file is read back and compared before it is put in place. A file that cannot be written is a
// UsageError.
void WriteResults(const OutputTarget& target, const ModuleResult& result,
                  const std::string& method);
// The same into output's temporary, read back and checked, for the caller to commit with the
// other outputs.
void PrepareResults(PendingOutput& output, const ModuleResult& result, const std::string& method);
// The same for a path, resolved as the --output option resolves it.
void WriteResults(const std::string& path, const ModuleResult& result, const std::string& method);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_FILES_MATFILE_H
