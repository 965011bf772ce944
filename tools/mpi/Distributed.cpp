/*
 * Builds the distributed problem and supplies the operations that a solve over MPI ranks needs
 * beyond the single-process code. B comes from a file or a grid stencil as a PETSc matrix split by
 * SplitRows, and PetscOperator and ShiftedPreconditioner feed it the columns of dense blocks one
 * at a time. Each rank holds its rows of a column-major block, and the ranks meet through small
 * p×p sums, as in CholeskyQR2, which serves both the drawn start and the retraction. Those sums go
 * through a process-wide callback, so a DistributedSums must be alive before CholeskyQR2 or
 * DrawStart runs on several ranks. Failures surface as RankFailure or InputFailure for the caller
 * to turn into an abort.
 */
#include "tools/mpi/Distributed.h"

#include <petscviewer.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "linalg/BlasLapack.h"
#include "linalg/Reduction.h"
#include "linalg/SkinnyProducts.h"
#include "storage/SharedSpace.h"
#include "tools/command/ShiftedCholesky.h"
#include "utilities/Console.h"
#include "utilities/Random.h"

namespace KESTREL::mpi {
namespace {

// The communicator of the installed sums (one solve per process).
MPI_Comm g_sum_comm = MPI_COMM_NULL;

// The installed callback has no communicator parameter, so this adapter takes it from g_sum_comm;
// it is valid only while a DistributedSums lives.
void SumOverRanks(double* values, std::size_t count) { SumInRankOrder(g_sum_comm, values, count); }

// A PETSc call that failed ends every rank.
void Check(PetscErrorCode code, const char* what) {
  if (code != 0) {
    // The text completes "could not ...", so callers pass a verb phrase such as "assemble B".
    throw RankFailure(std::string("PETSc could not ") + what + " (error " +
                      std::to_string(static_cast<int>(code)) + ")");
  }
}

// A plain narrowing cast: row and column counts given to BLAS must fit BlasInt.
BlasInt AsBlasInt(std::int64_t value) { return static_cast<BlasInt>(value); }

// Compressed rows of this rank's part of B, global column indices.
struct LocalRows {
  // Starts with the 0 that opens the first row; each finished row appends its end, so r local rows
  // end up with r + 1 entries.
  std::vector<PetscInt> starts{0};
  std::vector<PetscInt> columns;
  std::vector<PetscScalar> values;
};

// PETSc copies the three arrays while it assembles, so rows may be destroyed after the call. The
// local column count equals the local row count, which gives the vectors x and y of y = B·x the
// same layout.
Mat FromLocalRows(LocalRows& rows, const RowLayout& layout, MPI_Comm comm) {
  Mat B = nullptr;
  Check(MatCreateMPIAIJWithArrays(comm, static_cast<PetscInt>(layout.Local()),
                                  static_cast<PetscInt>(layout.Local()),
                                  static_cast<PetscInt>(layout.n), static_cast<PetscInt>(layout.n),
                                  rows.starts.data(), rows.columns.data(), rows.values.data(), &B),
        "assemble B");
  return B;
}

// The entries of a Matrix Market coordinate file, both triangles, as (row, column, value) with
// rows and columns from 0; duplicates are summed later by the assembly.
struct Entry {
  std::int64_t row, column;
  double value;
};

// Reads the banner, skips comments, reads the size line and then exactly count entries, turning
// 1-based indices into 0-based ones. Whatever it cannot accept throws InputFailure, and *n is set
// only after every entry has been read.
std::vector<Entry> ReadMatrixMarket(const std::string& path, std::int64_t* n) {
  std::ifstream in(path);
  if (!in) throw InputFailure("cannot open '" + path + "'");
  std::string line;
  if (!std::getline(in, line)) throw InputFailure("'" + path + "' is empty");
  std::string banner, object, format, field, symmetry;
  std::istringstream head(line);
  head >> banner >> object >> format >> field >> symmetry;
  // The format, field and symmetry words are compared in lower case, so "Real" or "Symmetric"
  // passes; the banner itself must match exactly.
  std::transform(field.begin(), field.end(), field.begin(), ::tolower);
  std::transform(symmetry.begin(), symmetry.end(), symmetry.begin(), ::tolower);
  std::transform(format.begin(), format.end(), format.begin(), ::tolower);
  if (banner != "%%MatrixMarket" || format != "coordinate" ||
      (field != "real" && field != "integer" && field != "pattern") ||
      (symmetry != "general" && symmetry != "symmetric")) {
    throw InputFailure("'" + path +
                       "' is not a Matrix Market coordinate file of real, integer or pattern "
                       "values, general or symmetric");
  }
  // The loop body is empty on purpose: the condition consumes blank lines and % lines and leaves
  // the size line in `line`. At the end of the file nothing is left that parses as three numbers,
  // and the check below reports it.
  while (std::getline(in, line) && (line.empty() || line[0] == '%')) {
  }
  std::int64_t rows = 0, columns = 0, count = 0;
  if (!(std::istringstream(line) >> rows >> columns >> count) || rows != columns || rows < 1) {
    throw InputFailure("'" + path + "' has no size line of a square matrix");
  }
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(symmetry == "symmetric" ? 2 * count : count));
  for (std::int64_t k = 0; k < count; ++k) {
    // A pattern file stores no values, so the preset 1.0 stands for each of its entries.
    Entry entry{0, 0, 1.0};
    if (!(in >> entry.row >> entry.column) || (field != "pattern" && !(in >> entry.value)) ||
        entry.row < 1 || entry.row > rows || entry.column < 1 || entry.column > rows) {
      throw InputFailure("'" + path + "': entry " + std::to_string(k + 1) +
                         " is missing or out of range");
    }
    --entry.row;
    --entry.column;
    entries.push_back(entry);
    // A symmetric file stores one triangle: the line "3 1 5.0" becomes (2, 0, 5.0) and (0, 2,
    // 5.0). A diagonal entry is its own mirror and must not be added twice, since duplicates are
    // summed.
    if (symmetry == "symmetric" && entry.row != entry.column) {
      entries.push_back({entry.column, entry.row, entry.value});
    }
  }
  *n = rows;
  return entries;
}

// Rank 0's entries sent to the ranks that own their rows.
LocalRows SpreadRows(std::vector<Entry> entries, const RowLayout& layout, MPI_Comm comm) {
  // The work has three steps: rank 0 sorts the entries and cuts them into one run per owner, a
  // scatter delivers the runs, and each rank compresses its run into rows. All ranks must call
  // this together; the entries of ranks other than 0 are ignored.
  std::vector<int> counts(static_cast<std::size_t>(layout.ranks), 0);
  std::vector<int> offsets(static_cast<std::size_t>(layout.ranks), 0);
  std::vector<long long> owner_begin(static_cast<std::size_t>(layout.ranks) + 1, 0);
  {
    const long long begin = layout.begin;
    // After the gather owner_begin[r] is the first row of rank r, and the extra last slot is n, so
    // rank r owns the rows from owner_begin[r] up to owner_begin[r + 1]. With n = 10 on 4 ranks it
    // holds 0, 3, 6, 8, 10.
    MPI_Allgather(&begin, 1, MPI_LONG_LONG, owner_begin.data(), 1, MPI_LONG_LONG, comm);
    owner_begin.back() = layout.n;
  }
  std::vector<double> packed;
  if (layout.rank == 0) {
    // Sorting by row makes each rank's entries one contiguous run; sorting by column within a row
    // puts duplicates next to each other, which the merge below relies on.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    // Indices travel as doubles so that one scatter carries the whole triple; a double holds
    // integers exactly up to 2^53.
    packed.reserve(entries.size() * 3);
    for (const Entry& entry : entries) {
      packed.push_back(static_cast<double>(entry.row));
      packed.push_back(static_cast<double>(entry.column));
      packed.push_back(entry.value);
    }
    std::size_t at = 0;
    for (int r = 0; r < layout.ranks; ++r) {
      const std::size_t first = at;
      // A single sweep serves all ranks, because both the entries and owner_begin increase. A rank
      // whose rows have no entries gets first == at and a count of 0.
      while (at < entries.size() &&
             entries[at].row < owner_begin[static_cast<std::size_t>(r) + 1]) {
        ++at;
      }
      // Counts and offsets are in doubles, not entries, hence the factor 3: entries 4 to 6 give a
      // count of 9 at offset 12.
      counts[static_cast<std::size_t>(r)] = static_cast<int>(3 * (at - first));
      offsets[static_cast<std::size_t>(r)] = static_cast<int>(3 * first);
    }
  }
  int mine = 0;
  // Each rank must know its count before it can size the receive buffer for the scatter of the
  // triples.
  MPI_Scatter(counts.data(), 1, MPI_INT, &mine, 1, MPI_INT, 0, comm);
  std::vector<double> received(static_cast<std::size_t>(mine));
  MPI_Scatterv(packed.data(), counts.data(), offsets.data(), MPI_DOUBLE, received.data(), mine,
               MPI_DOUBLE, 0, comm);
  // Sorted by row, then column; duplicates summed.
  LocalRows rows;
  // current is the row being filled. A rank owning rows 3 to 5 with entries (3,1), (3,3) and (5,5)
  // ends with starts 0, 2, 2, 3: the empty row 4 repeats the previous end.
  std::int64_t current = layout.begin;
  for (std::size_t k = 0; k + 2 < received.size(); k += 3) {
    const auto row = static_cast<std::int64_t>(received[k]);
    const auto column = static_cast<PetscInt>(received[k + 1]);
    // Closes the current row and any empty rows before the row of this entry.
    while (current < row) {
      rows.starts.push_back(static_cast<PetscInt>(rows.columns.size()));
      ++current;
    }
    // The size test says that the current row already has an entry; without it, an equal column at
    // the end of the previous row would be merged into this one.
    if (rows.columns.size() > static_cast<std::size_t>(rows.starts.back()) &&
        rows.columns.back() == column) {
      rows.values.back() += received[k + 2];
    } else {
      rows.columns.push_back(column);
      rows.values.push_back(received[k + 2]);
    }
  }
  // Closes the last filled row and any empty ones behind it, so that starts has Local() + 1
  // entries even on a rank that received nothing.
  while (current < layout.end) {
    rows.starts.push_back(static_cast<PetscInt>(rows.columns.size()));
    ++current;
  }
  return rows;
}

// Runs apply(x, y) for each column j of the local×m blocks X and Y, with the work vectors x and
// y holding column j of each in place.
void ColumnByColumn(const double* X, std::int64_t m, double* Y, std::int64_t local, Vec x, Vec y,
                    const std::function<void(Vec, Vec)>& apply) {
  // The vectors borrow the memory of the block and nothing is copied, so apply writes straight
  // into Y. Both must have local length `local`, and each array must be released before the next
  // one is placed. The work vectors belong to the calling object, so two calls on one object must
  // not overlap.
  for (std::int64_t j = 0; j < m; ++j) {
    Check(VecPlaceArray(x, X + j * local), "take a column of a block");
    Check(VecPlaceArray(y, Y + j * local), "take a column of a block");
    apply(x, y);
    Check(VecResetArray(x), "release a column of a block");
    Check(VecResetArray(y), "release a column of a block");
  }
}

// The tolerance is 0, so mirrored entries must be exactly equal; values that differ only by
// rounding are refused. The test is collective, and all ranks must reach it.
void RequireSymmetric(Mat B) {
  PetscBool symmetric = PETSC_FALSE;
  Check(MatIsSymmetric(B, 0.0, &symmetric), "test B's symmetry");
  if (!symmetric) {
    throw InputFailure(
        "B is not symmetric: give a symmetric matrix (a Matrix Market file may "
        "store its lower triangle as 'symmetric')");
  }
}

}  // namespace

// With n = 10 on 4 ranks, base is 2 and extra is 2: the ranks own rows 0–2, 3–5, 6–7 and 8–9. The
// min term counts the longer ranks before this one. The result must agree with the layout of
// PETSc's matrices, since blocks and B are combined row by row.
RowLayout SplitRows(std::int64_t n, MPI_Comm comm) {
  RowLayout layout;
  MPI_Comm_rank(comm, &layout.rank);
  MPI_Comm_size(comm, &layout.ranks);
  layout.n = n;
  const std::int64_t base = n / layout.ranks, extra = n % layout.ranks;
  layout.begin = layout.rank * base + std::min<std::int64_t>(layout.rank, extra);
  layout.end = layout.begin + base + (layout.rank < extra ? 1 : 0);
  return layout;
}

// Floating-point addition depends on its order, and a reduction inside MPI may choose one itself.
// Here every rank gathers all contributions and adds them in the same order, at the cost of count
// × ranks doubles of memory. It is collective: all ranks must call it with the same count.
void SumInRankOrder(MPI_Comm comm, double* values, std::size_t count) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  if (ranks == 1 || count == 0) return;
  // Kept between calls: this runs after every inner product of a solve.
  thread_local std::vector<double> all;
  // For count = 2 on 3 ranks the layout is a0 b0 a1 b1 a2 b2, so value i of rank r sits at r·count
  // + i.
  all.resize(count * static_cast<std::size_t>(ranks));
  MPI_Allgather(values, static_cast<int>(count), MPI_DOUBLE, all.data(), static_cast<int>(count),
                MPI_DOUBLE, comm);
  for (std::size_t i = 0; i < count; ++i) {
    double sum = all[i];
    for (int r = 1; r < ranks; ++r) sum += all[static_cast<std::size_t>(r) * count + i];
    values[i] = sum;
  }
}

// The communicator is set before the callback that reads it, and the destructor clears them in the
// opposite order. Both are process-wide, so only one instance may be alive at a time: the end of
// any instance removes the sum.
DistributedSums::DistributedSums(MPI_Comm comm) {
  g_sum_comm = comm;
  SetProcessSum(SumOverRanks);
}

DistributedSums::~DistributedSums() {
  SetProcessSum(nullptr);
  g_sum_comm = MPI_COMM_NULL;
}

// Each pass forms YᵀY over all ranks, factors it as RᵀR and replaces Y by Y·R⁻¹. The second pass
// removes most of the orthogonality error that the first leaves when Y is ill-conditioned. For the
// single column (3, 4), G is 25, R is 5 and Y becomes (0.6, 0.8); the second pass finds G = 1, and
// the combined R stays 5. When it returns false, Y may already hold the result of the first pass.
bool CholeskyQR2(double* Y, std::int64_t local, std::int64_t p, double* R) {
  std::vector<double> G(static_cast<std::size_t>(p * p));
  const BlasInt rows = AsBlasInt(local), cols = AsBlasInt(p);
  const double one = 1.0;
  for (int pass = 0; pass < 2; ++pass) {
    SkinnyGram(local, p, p, Y, local, Y, local, G.data(), p);
    // Only this p×p sum crosses ranks. Afterwards each rank holds the same G, factors it on its
    // own and takes the same branch at the test of info.
    SumOverProcesses(G.data(), G.size());
    BlasInt info = 0;
    dpotrf_("u", &cols, G.data(), &cols, &info, kBlasCharLen);
    if (info != 0) return false;
    // dpotrf leaves the part below the diagonal untouched, so it still holds Gram values; it is
    // cleared because G is copied out as R.
    for (std::int64_t j = 0; j < p; ++j) {
      for (std::int64_t i = j + 1; i < p; ++i) G[static_cast<std::size_t>(i + j * p)] = 0.0;
    }
    // A rank may own no rows; BLAS then requires no work, and a leading dimension of 0 would be
    // rejected.
    if (local > 0) {
      dtrsm_("r", "u", "n", "n", &rows, &cols, &one, G.data(), &cols, Y, &rows, kBlasCharLen,
             kBlasCharLen, kBlasCharLen, kBlasCharLen);
    }
    if (R == nullptr) continue;
    if (pass == 0) {
      std::copy(G.begin(), G.end(), R);
    } else {
      // R ← R₂·R₁, both upper triangular.
      std::vector<double> product(G.size(), 0.0);
      // Entry (i, j) needs only k from i to j, because G is zero for k < i and the first factor is
      // zero for k > j. A separate product buffer is used since R is still being read.
      for (std::int64_t j = 0; j < p; ++j) {
        for (std::int64_t i = 0; i <= j; ++i) {
          double sum = 0.0;
          for (std::int64_t k = i; k <= j; ++k)
            sum += G[static_cast<std::size_t>(i + k * p)] * R[k + j * p];
          product[static_cast<std::size_t>(i + j * p)] = sum;
        }
      }
      std::copy(product.begin(), product.end(), R);
    }
  }
  return true;
}

// The base class sees only this rank's rows, so its n is the local row count, not the global one.
DistributedStiefel::DistributedStiefel(std::int64_t local_rows, std::int64_t p)
    : Stiefel(local_rows, p) {
  SelectParamSet3();
}

// Forms X + η in a buffer of its own, orthonormalises it over the ranks, and leaves the factor R
// on the result for DiffRetractionQF. It returns without touching result when x, etax or the
// factor has no data.
void DistributedStiefel::RetractionQF(const Element* x, const Element* etax, Element* result) {
  const double* X = x->ReadData();
  const double* eta = etax->ReadData();
  if (X == nullptr || eta == nullptr) return;
  const std::int64_t length = x->GetLength();
  std::vector<double> Y(static_cast<std::size_t>(length));
  std::transform(X, X + length, eta, Y.begin(), [](double a, double b) { return a + b; });
  auto factor = std::make_unique<SharedSpace>(2, p, p);
  double* R = factor->WriteEntireData();
  if (R == nullptr) return;
  // Success or failure is the same on every rank, so either all of them fill in NaN or none does.
  if (!CholeskyQR2(Y.data(), n, p, R)) {
    // Only a step far beyond any radius (or a non-finite one) makes X + η rank-deficient: the
    // trial point is then not a number, and the solver rejects it.
    std::fill(Y.begin(), Y.end(), std::numeric_limits<double>::quiet_NaN());
  }
  double* out = result->WriteEntireData();
  if (out == nullptr) return;
  std::copy(Y.begin(), Y.end(), out);
  // X + η = Y·R: the differentiated retraction at Y needs R.
  SharedSpace* raw = factor.release();
  // Ownership leaves the unique_ptr here, so this method must not delete the factor. The name
  // "CholR" is the one DiffRetractionQF looks up.
  result->AddToTempData("CholR", raw);
}

void DistributedStiefel::coTangentVectorQF(const Element*, const Element*, const Element*,
                                           const Element*, Element*) {
  throw RankFailure("the cotangent vector of the QF retraction is not available across ranks");
}

// The point y must be the result of RetractionQF; without its "CholR" the method returns and
// leaves result as it was. R and Y carry all that is needed of x and etax, so those arguments are
// unused. The tangent vector is copied first and then transformed in place, hence the partial
// write, which keeps the copied data.
void DistributedStiefel::DiffRetractionQF(const Element*, const Element*, const Element* y,
                                          const Element* xix, Element* result, bool) {
  // The factor R of X + η = Y·R that the retraction left on Y (a positive diagonal).
  const SharedSpace* factor = y->GetTempData("CholR");
  const double* R = factor == nullptr ? nullptr : factor->ReadData();
  const double* Y = y->ReadData();
  if (R == nullptr || Y == nullptr || xix->ReadData() == nullptr) return;
  xix->CopyInto(result);
  double* xi = result->WritePartialData();
  if (xi != nullptr) DiffRetractionQFByFactor(R, p, Y, xi);
}

// B is borrowed: the destructor frees the two work vectors but not the matrix, so the caller must
// keep B alive while Apply is used and destroy it itself.
PetscOperator::PetscOperator(Mat B) : B_(B) {
  PetscInt rows = 0, columns = 0;
  Check(MatGetLocalSize(B_, &rows, &columns), "read B's layout");
  local_ = rows;
  Check(MatCreateVecs(B_, &x_, &y_), "make the work vectors of B");
}

PetscOperator::~PetscOperator() {
  VecDestroy(&x_);
  VecDestroy(&y_);
}

void PetscOperator::Apply(const double* X, std::int64_t p, double* Y) const {
  ColumnByColumn(X, p, Y, local_, x_, y_,
                 [this](Vec x, Vec y) { Check(MatMult(B_, x, y), "multiply with B"); });
}

// Each rank draws all n·p numbers and keeps only its own rows, so the values before
// orthonormalisation do not depend on the number of ranks. A DistributedSums must be installed,
// because CholeskyQR2 sums over the ranks.
std::vector<double> DrawStart(const RowLayout& rows, std::int64_t p, std::uint32_t seed) {
  std::vector<double> X(static_cast<std::size_t>(rows.Local() * p));
  SeedRandom(seed);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < rows.n; ++i) {
      // The draw comes before the ownership test; drawing only the owned rows would shift the
      // sequence for every later row. On a rank with rows 3 to 5, row 4 of column 1 lands at index
      // (4 − 3) + 1·3 = 4.
      const double draw = NextNormal();
      if (i >= rows.begin && i < rows.end) {
        X[static_cast<std::size_t>((i - rows.begin) + j * rows.Local())] = draw;
      }
    }
  }
  if (!CholeskyQR2(X.data(), rows.Local(), p, nullptr)) {
    throw RankFailure("the drawn start is rank-deficient; draw another with --seed");
  }
  return X;
}

// The columns of row `row` of the k×k grid's Laplacian, in increasing order, with their values.
int GridRow(std::int64_t k, std::int64_t row, PetscInt columns[5], PetscScalar values[5]) {
  // For k = 3, row 5 is the point i = 2, j = 1. It gets columns 2, 4, 5 and 8 with values −1, −1,
  // 4, −1; the test i + 1 < k keeps it from being joined to row 6, which starts the next grid
  // line.
  const std::int64_t i = row % k, j = row / k;
  int count = 0;
  const auto add = [&](std::int64_t column, double value) {
    columns[count] = static_cast<PetscInt>(column);
    values[count++] = value;
  };
  if (j > 0) add(row - k, -1.0);
  if (i > 0) add(row - 1, -1.0);
  add(row, 4.0);
  if (i + 1 < k) add(row + 1, -1.0);
  if (j + 1 < k) add(row + k, -1.0);
  return count;
}

Mat GridLaplacian(std::int64_t k, const RowLayout& rows, MPI_Comm comm) {
  // Row by row into storage preallocated to each row's entries on and off this rank's diagonal
  // block, so that B exists once while it is made.
  const auto local = static_cast<std::size_t>(rows.Local());
  // Two passes call GridRow: one to count, one to insert. In the 3×3 grid on two ranks, rank 1
  // owns rows 5 to 8, so row 5 has two entries on the diagonal block (5, 8) and two off it (2, 4).
  // The passes must agree, since the storage is sized by the first.
  std::vector<PetscInt> on(local, 0), off(local, 0);
  PetscInt columns[5];
  PetscScalar values[5];
  for (std::int64_t row = rows.begin; row < rows.end; ++row) {
    const int count = GridRow(k, row, columns, values);
    for (int c = 0; c < count; ++c) {
      const bool mine = columns[c] >= rows.begin && columns[c] < rows.end;
      ++(mine ? on : off)[static_cast<std::size_t>(row - rows.begin)];
    }
  }
  Mat B = nullptr;
  Check(MatCreateAIJ(comm, static_cast<PetscInt>(local), static_cast<PetscInt>(local),
                     static_cast<PetscInt>(rows.n), static_cast<PetscInt>(rows.n), 0, on.data(), 0,
                     off.data(), &B),
        "make the grid's B");
  for (std::int64_t row = rows.begin; row < rows.end; ++row) {
    const int count = GridRow(k, row, columns, values);
    const auto at = static_cast<PetscInt>(row);
    Check(MatSetValues(B, 1, &at, count, columns, values, INSERT_VALUES), "set a row of B");
  }
  // Inserted values are usable only after this collective pair, which also sets up the exchange of
  // ghost rows.
  Check(MatAssemblyBegin(B, MAT_FINAL_ASSEMBLY), "assemble B");
  Check(MatAssemblyEnd(B, MAT_FINAL_ASSEMBLY), "assemble B");
  return B;
}

Mat ReadMatrix(const std::string& path, MPI_Comm comm, std::int64_t* n) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  // The ending is compared case-sensitively, and the name must have at least one character before
  // it.
  const bool binary = path.size() > 6 && (path.compare(path.size() - 6, 6, ".petsc") == 0);
  Mat B = nullptr;
  if (binary) {
    PetscViewer viewer = nullptr;
    Check(PetscViewerBinaryOpen(comm, path.c_str(), FILE_MODE_READ, &viewer),
          ("open '" + path + "'").c_str());
    Check(MatCreate(comm, &B), "make B");
    // The type must be set before MatLoad fills the matrix; with no sizes given, PETSc chooses its
    // default row split, which SplitRows reproduces.
    Check(MatSetType(B, MATMPIAIJ), "make B sparse");
    Check(MatLoad(B, viewer), ("read B from '" + path + "'").c_str());
    PetscViewerDestroy(&viewer);
    PetscInt rows = 0, columns = 0;
    Check(MatGetSize(B, &rows, &columns), "read B's size");
    if (rows != columns) throw InputFailure("B in '" + path + "' is not square");
    *n = rows;
  } else {
    std::vector<Entry> entries;
    long long size = 0;
    std::string failure;
    if (rank == 0) {
      // The error is kept as text and thrown again below. Only rank 0 throws, while the others go
      // on to the broadcast and wait there, so the caller must answer an InputFailure by aborting
      // the job.
      try {
        std::int64_t order = 0;
        entries = ReadMatrixMarket(path, &order);
        size = order;
      } catch (const InputFailure& error) {
        failure = error.what();
      }
    }
    if (rank == 0 && !failure.empty()) throw InputFailure(failure);
    MPI_Bcast(&size, 1, MPI_LONG_LONG, 0, comm);
    *n = size;
    // All ranks know the size now, so each computes its layout without further messages; only rank
    // 0 has entries to give to SpreadRows.
    const RowLayout layout = SplitRows(size, comm);
    LocalRows local = SpreadRows(std::move(entries), layout, comm);
    B = FromLocalRows(local, layout, comm);
  }
  RequireSymmetric(B);
  return B;
}

// Each row gives the lower bound diagonal − Σ|off-diagonal|, and the smallest over all rows bounds
// the spectrum from below. In the 3×3 grid the middle row gives 4 − 4 = 0 and a corner gives 4 − 2
// = 2, so the bound is 0 and the margin is taken relative to the largest diagonal, 4.
double GershgorinShift(Mat B, MPI_Comm comm) {
  PetscInt first = 0, last = 0;
  Check(MatGetOwnershipRange(B, &first, &last), "read B's rows");
  double bound = INFINITY, largest = 0.0;
  for (PetscInt row = first; row < last; ++row) {
    PetscInt count = 0;
    const PetscInt* columns = nullptr;
    const PetscScalar* values = nullptr;
    Check(MatGetRow(B, row, &count, &columns, &values), "read a row of B");
    // A row that stores no diagonal entry counts as having a diagonal of 0.
    double diagonal = 0.0, others = 0.0;
    for (PetscInt k = 0; k < count; ++k) {
      if (columns[k] == row) {
        diagonal = values[k];
      } else {
        others += std::fabs(values[k]);
      }
    }
    // PETSc lends one row at a time, so each must be given back before the next is read.
    Check(MatRestoreRow(B, row, &count, &columns, &values), "release a row of B");
    bound = std::min(bound, diagonal - others);
    largest = std::max(largest, std::fabs(diagonal));
  }
  // Negating the bound turns its minimum into a maximum, so one reduction serves both numbers. A
  // rank without rows contributes −∞ and 0, which change nothing.
  double reduced[2] = {-bound, largest};
  MPI_Allreduce(MPI_IN_PLACE, reduced, 2, MPI_DOUBLE, MPI_MAX, comm);
  // The command's margin below the bound (DefaultShift's).
  return -reduced[0] - tools::kShiftMargin * (reduced[1] > 0 ? reduced[1] : 1.0);
}

// Builds K from a copy, because MatShift changes its argument and the problem still needs the
// unshifted B. K is positive definite when sigma lies below the smallest eigenvalue of B. Any type
// other than "gamg" selects Jacobi, so the caller must have checked the name.
ShiftedPreconditioner::ShiftedPreconditioner(Mat B, double sigma, const std::string& type) {
  Check(MatDuplicate(B, MAT_COPY_VALUES, &K_), "copy B");
  Check(MatShift(K_, -sigma), "shift B");
  MPI_Comm comm = PETSC_COMM_WORLD;
  Check(PetscObjectGetComm(reinterpret_cast<PetscObject>(B), &comm), "read B's communicator");
  Check(PCCreate(comm, &pc_), "make the preconditioner");
  Check(PCSetOperators(pc_, K_, K_), "give the preconditioner its matrix");
  Check(PCSetType(pc_, type == "gamg" ? PCGAMG : PCJACOBI), "choose the preconditioner");
  // Set up here rather than at the first PCApply, so that a failure names the preconditioner and
  // the cost falls outside the solve.
  Check(PCSetUp(pc_), ("set up the " + type + " preconditioner").c_str());
  Check(MatCreateVecs(K_, &r_, &y_), "make the preconditioner's vectors");
  PetscInt rows = 0, columns = 0;
  Check(MatGetLocalSize(K_, &rows, &columns), "read K's layout");
  local_ = rows;
}

ShiftedPreconditioner::~ShiftedPreconditioner() {
  VecDestroy(&r_);
  VecDestroy(&y_);
  PCDestroy(&pc_);
  MatDestroy(&K_);
}

// R and Y are local×m column-major blocks with the same row split as K. Like PetscOperator::Apply,
// it is const yet uses the object's work vectors, and all ranks must call it together with the
// same m.
void ShiftedPreconditioner::Solve(const double* R, std::int64_t m, double* Y) const {
  ColumnByColumn(R, m, Y, local_, r_, y_,
                 [this](Vec r, Vec y) { Check(PCApply(pc_, r, y), "apply the preconditioner"); });
}

}  // namespace KESTREL::mpi
