// Matrix Market input of the kestrel command: a sparse B read by CHOLMOD's reader (Debian's
// libcholmod3), loaded in a namespace of its own (IsolatedLibrary.h).
//
// Read: the coordinate format with real, integer or pattern values (pattern entries are 1), as a
// general or a symmetric matrix; duplicate entries are summed and a symmetric file's triangle is
// mirrored. A general file must hold a symmetric matrix. Refused with a UsageError that says why:
// no Matrix Market banner, the array (dense) format, complex values, a skew-symmetric or Hermitian
// file, a non-square or empty matrix, a size line that is missing or lies (more entries than the
// file's bytes can hold), a matrix whose arrays would not fit in the available memory (checked
// from the size line, before anything is allocated), and whatever CHOLMOD finds (an entry out of
// range, a file cut short, a malformed line).
#ifndef KESTREL_TOOLS_FILES_MATRIXMARKET_H
#define KESTREL_TOOLS_FILES_MATRIXMARKET_H

#include <cstdint>
#include <optional>
#include <string>

#include "tools/data/SparseMatrix.h"
#include "utilities/Memory.h"

namespace KESTREL::tools {

// Whether the file at path starts with the Matrix Market banner "%%MatrixMarket".
bool IsMatrixMarketFile(const std::string& path);

// From the banner and the size line alone: B's order and the bytes of its arrays once read (the
// mirrored triangle of a symmetric file included), for a run's memory before B is read. The
// banner and the size line are checked as ReadMatrixMarket checks them.
struct MatrixMarketShape {
  std::uint64_t n = 0;
  double bytes = 0;
};
MatrixMarketShape ReadMatrixMarketShape(const std::string& path);

SparseMatrix ReadMatrixMarket(
    const std::string& path,
    std::optional<std::uint64_t> available_memory = AvailableMemoryBytes());

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_FILES_MATRIXMARKET_H
