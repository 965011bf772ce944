#include "tools/files/MatrixMarket.h"

#include <suitesparse/cholmod.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/data/ByteSize.h"
#include "tools/system/IsolatedLibrary.h"

namespace KESTREL::tools {
namespace {

constexpr IsolatedLibrary kCholmod{"libcholmod.so.3", "libcholmod3",
                                   "Reading a Matrix Market file"};
constexpr const char kBanner[] = "%%MatrixMarket";
// The shortest line an entry can have: "i j" and its line end (a pattern file).
constexpr double kShortestEntryBytes = 4;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// What the banner and the size line say, read before CHOLMOD reads the file, so that a format
// kestrel does not take and a size that cannot be are refused before anything is allocated.
struct Header {
  std::string field;  // real, integer or pattern
  bool symmetric = false;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t entries = 0;
};

Header ReadHeader(const std::string& path, const std::string& what) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line) || line.rfind(kBanner, 0) != 0) {
    throw UsageError(what + " does not start with the Matrix Market banner " + kBanner +
                     "; give a Matrix Market file (.mtx) or a MAT-file");
  }
  std::istringstream banner(line.substr(sizeof kBanner - 1));
  std::string object, format, field, symmetry;
  banner >> object >> format >> field >> symmetry;
  object = Lower(object), format = Lower(format), field = Lower(field), symmetry = Lower(symmetry);
  if (object != "matrix") {
    throw UsageError(what + " holds a Matrix Market '" + object +
                     "', not a matrix; give a file whose banner reads %%MatrixMarket matrix "
                     "coordinate real symmetric (or general)");
  }
  if (format == "array") {
    throw UsageError(what +
                     " is in the Matrix Market array (dense) format; kestrel reads the "
                     "coordinate (sparse) format: write B as coordinate entries, or save a dense B "
                     "in a MAT-file");
  }
  if (format != "coordinate") {
    throw UsageError(what + " has the format '" + format +
                     "' in its banner; kestrel reads the Matrix Market coordinate format");
  }
  if (field == "complex") {
    throw UsageError(what + " holds a complex matrix; the Brockett cost needs a real symmetric B");
  }
  if (field != "real" && field != "integer" && field != "pattern") {
    throw UsageError(what + " has the value type '" + field +
                     "' in its banner; kestrel reads real, integer or pattern values");
  }
  if (symmetry == "skew-symmetric" || symmetry == "hermitian") {
    throw UsageError(what + " holds a " + symmetry +
                     " matrix; B must be symmetric: write it as symmetric or general");
  }
  if (symmetry != "general" && symmetry != "symmetric") {
    throw UsageError(what + " has the symmetry '" + symmetry +
                     "' in its banner; kestrel reads general or symmetric matrices");
  }
  Header header;
  header.field = field;
  header.symmetric = symmetry == "symmetric";
  while (std::getline(file, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '%') continue;  // a comment or blank line
    std::istringstream size(line);
    std::string rest;
    if (!(size >> header.rows >> header.columns >> header.entries) || (size >> rest) ||
        line.find('-') != std::string::npos) {
      throw UsageError(what + " has the size line '" + line +
                       "' where three whole numbers are expected (rows, columns, entries); "
                       "the file is damaged");
    }
    return header;
  }
  throw UsageError(what +
                   " ends before its size line (rows, columns, entries); the file is "
                   "cut short or damaged");
}

// A whole number in the format's syntax: decimal digits only (no sign, point or exponent).
bool IsIndexText(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The entry lines as the format has them, checked after CHOLMOD has read the file (which
// refuses what it cannot read with its own reason): exactly as many as the size line says
// (CHOLMOD stops reading there, and would solve another B), indices and values in the format's
// own syntax, and for a symmetric file the lower triangle only (CHOLMOD would add an entry
// above the diagonal to its lower partner).
void CheckEntryLines(const std::string& path, const Header& header, const std::string& what) {
  std::ifstream file(path);
  std::string line;
  std::uint64_t number = 0;
  bool sized = false;
  std::uint64_t entries = 0;
  const bool pattern = header.field == "pattern";
  const auto refuse = [&](const std::string& why) {
    throw UsageError(what + ", line " + std::to_string(number) + " ('" + line + "'): " + why);
  };
  while (std::getline(file, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '%') continue;  // banner, comment, blank
    if (!sized) {
      sized = true;  // the size line, read before
      continue;
    }
    std::istringstream fields(line);
    std::string row, column, value, rest;
    fields >> row >> column;
    if (!pattern) fields >> value;
    if (fields >> rest) {
      refuse(std::string("an entry holds ") + (pattern ? "two" : "three") +
             " numbers (row, column" + (pattern ? "" : ", value") + "); the file is damaged");
    }
    if (!IsIndexText(row) || !IsIndexText(column)) {
      refuse("the row and the column must be whole numbers in decimal digits");
    }
    if (!pattern && !IsDecimalNumber(value, header.field == "integer")) {
      refuse("'" + value + "' is not a Matrix Market " + header.field +
             " value (decimal digits, an optional point and exponent)");
    }
    if (header.symmetric && std::stoull(row) < std::stoull(column)) {
      refuse(
          "an entry above the diagonal in a file labelled symmetric, which holds the lower "
          "triangle only; write the file as general, or keep only the entries with row >= "
          "column");
    }
    ++entries;
  }
  if (entries != header.entries) {
    throw UsageError(what + " says in its size line that it holds " +
                     std::to_string(header.entries) + " entries, but it holds " +
                     std::to_string(entries) +
                     "; the size line and the entries must agree (the file is damaged)");
  }
}

// The most memory reading the file takes: CHOLMOD's triplets and its compressed columns, the
// entries they become (twice over for a mirrored triangle) and the matrix made of them.
double ReadingBytes(const Header& header) {
  const double stored = static_cast<double>(header.entries);
  const double entries = header.symmetric ? 2 * stored : stored;
  const double n = static_cast<double>(header.rows);
  const double cholmod = stored * 3 * 8 + SparseBytes(n, stored);
  return cholmod + entries * sizeof(SparseEntry) + SparseBytes(n, entries);
}

void CheckSizes(const Header& header, const std::string& what, std::uint64_t file_bytes,
                std::optional<std::uint64_t> available) {
  const std::string size = std::to_string(header.rows) + "-by-" + std::to_string(header.columns);
  if (header.rows != header.columns) {
    throw UsageError(what + " holds a " + size + " matrix; B must be square (n-by-n)");
  }
  if (header.rows == 0) throw UsageError(what + " holds an empty (0-by-0) matrix; B needs n >= 1");
  if (static_cast<double>(header.entries) * kShortestEntryBytes > static_cast<double>(file_bytes)) {
    throw UsageError(what + " says it holds " + std::to_string(header.entries) +
                     " entries, more than its " + std::to_string(file_bytes) +
                     " bytes can hold; the file is cut short or damaged");
  }
  const double needed = ReadingBytes(header);
  if (!MayAllocate(needed, available)) {
    throw UsageError(what + " holds a " + size + " matrix with " + std::to_string(header.entries) +
                     " entries, whose reading needs about " + ByteSizeText(needed) +
                     " of memory, more than the " + ByteSizeText(static_cast<double>(*available)) +
                     " this machine has available; use a smaller matrix");
  }
}

// CHOLMOD's functions and its C library's stdio, all from its own namespace: a FILE must be
// opened by the C library that reads it.
struct Cholmod {
  int (*start)(cholmod_common*) = IsolatedFunction<int (*)(cholmod_common*)>(kCholmod,
                                                                             "cholmod_l_start");
  int (*finish)(cholmod_common*) = IsolatedFunction<int (*)(cholmod_common*)>(kCholmod,
                                                                              "cholmod_l_finish");
  cholmod_sparse* (*read_sparse)(FILE*, cholmod_common*) =
      IsolatedFunction<cholmod_sparse* (*)(FILE*, cholmod_common*)>(kCholmod,
                                                                    "cholmod_l_read_sparse");
  int (*free_sparse)(cholmod_sparse**, cholmod_common*) =
      IsolatedFunction<int (*)(cholmod_sparse**, cholmod_common*)>(kCholmod,
                                                                   "cholmod_l_free_sparse");
  FILE* (*open)(const char*,
                const char*) = IsolatedFunction<FILE* (*)(const char*, const char*)>(kCholmod,
                                                                                     "fopen");
  int (*close)(FILE*) = IsolatedFunction<int (*)(FILE*)>(kCholmod, "fclose");
};

// CHOLMOD reports an error through the handler of its common object; the first one is kept for
// the message (what follows it is CHOLMOD cleaning up). Reads run one at a time.
std::string g_cholmod_error;
int g_cholmod_status = 0;

void KeepCholmodError(int status, const char* /*file*/, int /*line*/, const char* message) {
  if (g_cholmod_error.empty() && message != nullptr) {  // the first
    g_cholmod_error = message;
    g_cholmod_status = status;
  }
}

// CHOLMOD's workspace for one read, finished on every way out.
class CholmodSession {
 public:
  explicit CholmodSession(const Cholmod& cholmod) : cholmod_(cholmod) {
    cholmod_.start(&common_);
    common_.print = 0;
    common_.error_handler = KeepCholmodError;
  }
  ~CholmodSession() { cholmod_.finish(&common_); }
  CholmodSession(const CholmodSession&) = delete;
  CholmodSession& operator=(const CholmodSession&) = delete;

  cholmod_common* common() { return &common_; }

 private:
  const Cholmod& cholmod_;
  cholmod_common common_{};
};

SparseMatrix ToSparseMatrix(const cholmod_sparse& read, const Header& header,
                            const std::string& what) {
  if (read.xtype != CHOLMOD_REAL || read.itype != CHOLMOD_LONG || read.nrow != header.rows ||
      read.ncol != header.columns || read.p == nullptr || read.i == nullptr || read.x == nullptr) {
    throw UsageError(what +
                     " was read by CHOLMOD into a form kestrel does not expect; write it "
                     "as %%MatrixMarket matrix coordinate real symmetric");
  }
  const auto* starts = static_cast<const SuiteSparse_long*>(read.p);
  const auto* rows = static_cast<const SuiteSparse_long*>(read.i);
  const auto* values = static_cast<const double*>(read.x);
  const auto* counts = static_cast<const SuiteSparse_long*>(read.nz);
  std::vector<SparseEntry> entries;
  for (std::size_t j = 0; j < read.ncol; ++j) {
    const SuiteSparse_long end = read.packed ? starts[j + 1] : starts[j] + counts[j];
    for (SuiteSparse_long k = starts[j]; k < end; ++k) {
      // CHOLMOD gives a pattern file values of its own (a diagonally dominant matrix); kestrel's
      // pattern entries are 1.
      const double value = header.field == "pattern" ? 1.0 : values[k];
      if (!std::isfinite(value)) {
        throw UsageError(what + ": B(" + std::to_string(rows[k] + 1) + "," + std::to_string(j + 1) +
                         ") is not a finite number; B must be finite");
      }
      entries.push_back({rows[k], static_cast<std::int64_t>(j), value});
    }
  }
  // CHOLMOD keeps one triangle of a symmetric file (stype != 0).
  return FromEntries(read.nrow, std::move(entries), read.stype != 0);
}

}  // namespace

bool IsMatrixMarketFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char start[sizeof kBanner - 1] = {};
  return file.read(start, sizeof start) && std::equal(start, start + sizeof start, kBanner);
}

MatrixMarketShape ReadMatrixMarketShape(const std::string& path) {
  const Header header = ReadHeader(path, "--input '" + path + "'");
  const double stored = static_cast<double>(header.entries);
  const double n = static_cast<double>(header.rows);
  return {header.rows, SparseBytes(n, header.symmetric ? 2 * stored : stored)};
}

SparseMatrix ReadMatrixMarket(const std::string& path,
                              std::optional<std::uint64_t> available_memory) {
  const std::string what = "--input '" + path + "'";
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    throw UsageError(what + " is not a readable file; give the path of a Matrix Market file");
  }
  const Header header = ReadHeader(path, what);
  CheckSizes(header, what, std::filesystem::file_size(path, error), available_memory);

  static const Cholmod cholmod;
  CholmodSession session(cholmod);
  const std::unique_ptr<FILE, int (*)(FILE*)> file(cholmod.open(path.c_str(), "r"), cholmod.close);
  if (!file) throw UsageError(what + " cannot be opened; check that it is readable");
  g_cholmod_error.clear();
  g_cholmod_status = 0;
  cholmod_sparse* read = cholmod.read_sparse(file.get(), session.common());
  if (read == nullptr && g_cholmod_status == CHOLMOD_OUT_OF_MEMORY) {
    // Not a damaged file: the memory the reading needs could not be had.
    throw UsageError(what + " holds a " + std::to_string(header.rows) + "-by-" +
                     std::to_string(header.columns) + " matrix with " +
                     std::to_string(header.entries) +
                     " entries, which CHOLMOD ran out of memory reading (about " +
                     ByteSizeText(ReadingBytes(header)) +
                     " are needed); free memory, raise the process's memory limit, or use a "
                     "smaller matrix");
  }
  if (read == nullptr) {
    throw UsageError(what + " cannot be read as a Matrix Market file (CHOLMOD: " +
                     (g_cholmod_error.empty() ? std::string("no reason given") : g_cholmod_error) +
                     "); the file is damaged: check its size line and that every entry lies "
                     "within the matrix");
  }
  const auto freer = [&](cholmod_sparse* matrix) {
    cholmod.free_sparse(&matrix, session.common());
  };
  const std::unique_ptr<cholmod_sparse, decltype(freer)> owned(read, freer);
  CheckEntryLines(path, header, what);
  SparseMatrix matrix = ToSparseMatrix(*read, header, what);
  if (!header.symmetric) RequireSymmetric(matrix, what);
  return matrix;
}

}  // namespace KESTREL::tools
