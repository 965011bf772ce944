#include "tools/command/AlgebraicMultigrid.h"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tools/data/ModuleData.h"
#include "tools/system/IsolatedLibrary.h"

namespace KESTREL::tools {
namespace {

// Deep-bound, not in a namespace of its own: Open MPI, which hypre starts, loads its plug-ins
// with dlopen, and that crashes inside a second namespace.
constexpr IsolatedLibrary kHypre{"libHYPRE-2.26.0.so", "libhypre-2.26.0", "--precond amg", true};

template <typename F>
F HypreFunction(const char* name) {
  return IsolatedFunction<F>(kHypre, name);
}
#define KESTREL_HYPRE(name) decltype(&::name) name = HypreFunction<decltype(&::name)>(#name)

// hypre's functions (and the two of MPI that start and end it), taken once; their types are
// those of hypre's own headers.
struct Functions {
  int (*mpi_initialized)(int*) = HypreFunction<int (*)(int*)>("MPI_Initialized");
  int (*mpi_finalized)(int*) = HypreFunction<int (*)(int*)>("MPI_Finalized");
  int (*mpi_init)(int*, char***) = HypreFunction<int (*)(int*, char***)>("MPI_Init");
  int (*mpi_finalize)() = HypreFunction<int (*)()>("MPI_Finalize");
  // MPI_COMM_SELF is, in Open MPI, the address of this object.
  MPI_Comm comm_self = static_cast<MPI_Comm>(IsolatedSymbol(kHypre, "ompi_mpi_comm_self"));
  KESTREL_HYPRE(HYPRE_Init);
  KESTREL_HYPRE(HYPRE_Finalize);
  KESTREL_HYPRE(HYPRE_IJMatrixCreate);
  KESTREL_HYPRE(HYPRE_IJMatrixSetObjectType);
  KESTREL_HYPRE(HYPRE_IJMatrixSetRowSizes);
  KESTREL_HYPRE(HYPRE_IJMatrixInitialize);
  KESTREL_HYPRE(HYPRE_IJMatrixSetValues);
  KESTREL_HYPRE(HYPRE_IJMatrixAssemble);
  KESTREL_HYPRE(HYPRE_IJMatrixGetObject);
  KESTREL_HYPRE(HYPRE_IJMatrixDestroy);
  KESTREL_HYPRE(HYPRE_IJVectorCreate);
  KESTREL_HYPRE(HYPRE_IJVectorSetObjectType);
  KESTREL_HYPRE(HYPRE_IJVectorInitialize);
  KESTREL_HYPRE(HYPRE_IJVectorSetValues);
  KESTREL_HYPRE(HYPRE_IJVectorAssemble);
  KESTREL_HYPRE(HYPRE_IJVectorGetObject);
  KESTREL_HYPRE(HYPRE_IJVectorGetValues);
  KESTREL_HYPRE(HYPRE_IJVectorDestroy);
  KESTREL_HYPRE(HYPRE_BoomerAMGCreate);
  KESTREL_HYPRE(HYPRE_BoomerAMGDestroy);
  KESTREL_HYPRE(HYPRE_BoomerAMGSetup);
  KESTREL_HYPRE(HYPRE_BoomerAMGSolve);
  KESTREL_HYPRE(HYPRE_BoomerAMGSetMaxIter);
  KESTREL_HYPRE(HYPRE_BoomerAMGSetTol);
  KESTREL_HYPRE(HYPRE_BoomerAMGSetRelaxType);
  KESTREL_HYPRE(HYPRE_BoomerAMGSetPrintLevel);
  KESTREL_HYPRE(HYPRE_ClearAllErrors);
};
#undef KESTREL_HYPRE

// MPI and hypre, started on first use and finished when the process exits (Open MPI removes its
// session files then).
class Session {
 public:
  Session() {
    int started = 0;
    f.mpi_initialized(&started);
    if (started == 0) {
      if (f.mpi_init(nullptr, nullptr) != 0) {
        throw UsageError(
            "--precond amg: MPI, on which hypre runs, could not start; see its message above, "
            "or use --precond cholesky or jacobi");
      }
      ownsMpi_ = true;
    }
    f.HYPRE_Init();
  }
  ~Session() { Finish(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // hypre, then MPI where this session started it; once.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    f.HYPRE_Finalize();
    int finished = 0;
    f.mpi_finalized(&finished);
    if (ownsMpi_ && finished == 0) f.mpi_finalize();
  }

  const Functions f;

 private:
  bool ownsMpi_ = false;
  bool finished_ = false;
};

// Set once the session has been made (its static lives from then until the process exits).
Session* g_session = nullptr;

const Functions& Hypre() {
  static Session session;
  g_session = &session;
  return session.f;
}

}  // namespace

void FinishMultigridSession() {
  if (g_session != nullptr) g_session->Finish();
}

struct AlgebraicMultigrid::State {
  HYPRE_IJMatrix matrix = nullptr;
  HYPRE_IJVector right = nullptr, solution = nullptr;
  HYPRE_ParCSRMatrix parMatrix = nullptr;
  HYPRE_ParVector parRight = nullptr, parSolution = nullptr;
  HYPRE_Solver solver = nullptr;
  std::vector<HYPRE_Int> indices;  // 0, …, n − 1
  std::vector<double> zeros;

  ~State() {
    const Functions& f = Hypre();
    if (solver != nullptr) f.HYPRE_BoomerAMGDestroy(solver);
    if (solution != nullptr) f.HYPRE_IJVectorDestroy(solution);
    if (right != nullptr) f.HYPRE_IJVectorDestroy(right);
    if (matrix != nullptr) f.HYPRE_IJMatrixDestroy(matrix);
  }
};

namespace {

// An n-long ParCSR vector in one process.
void MakeVector(const Functions& f, HYPRE_Int n, HYPRE_IJVector* vector, HYPRE_ParVector* par) {
  f.HYPRE_IJVectorCreate(f.comm_self, 0, n - 1, vector);
  f.HYPRE_IJVectorSetObjectType(*vector, HYPRE_PARCSR);
  f.HYPRE_IJVectorInitialize(*vector);
  f.HYPRE_IJVectorAssemble(*vector);
  f.HYPRE_IJVectorGetObject(*vector, reinterpret_cast<void**>(par));
}

}  // namespace

AlgebraicMultigrid::AlgebraicMultigrid(const SparseMatrix& B, double sigma)
    : state_(std::make_unique<State>()) {
  if (!DeepBindAvailable()) {
    throw UsageError(
        "--precond amg is not available in a build with the address sanitizer (it refuses the "
        "way hypre is loaded); use --precond cholesky or jacobi there");
  }
  if (B.n == 0 || B.n > static_cast<std::size_t>(std::numeric_limits<HYPRE_Int>::max()) ||
      B.NonZeros() + B.n > static_cast<std::size_t>(std::numeric_limits<HYPRE_Int>::max())) {
    throw UsageError("--precond amg: hypre takes at most 2^31 - 1 rows and entries (B has n = " +
                     std::to_string(B.n) + ", " + std::to_string(B.NonZeros()) +
                     " entries); use --precond jacobi");
  }
  const Functions& f = Hypre();
  const auto n = static_cast<HYPRE_Int>(B.n);

  // The rows of K = B − σI (B is symmetric: its column j is its row j), each with its diagonal.
  std::vector<HYPRE_Int> sizes(B.n), columns;
  std::vector<double> values;
  columns.reserve(B.NonZeros() + B.n);
  values.reserve(B.NonZeros() + B.n);
  for (std::size_t j = 0; j < B.n; ++j) {
    bool diagonal = false;
    const std::size_t first = columns.size();
    for (std::int64_t k = B.column_starts[j]; k < B.column_starts[j + 1]; ++k) {
      const auto i = static_cast<std::size_t>(B.rows[static_cast<std::size_t>(k)]);
      double value = B.values[static_cast<std::size_t>(k)];
      if (i == j) {
        value -= sigma;
        diagonal = true;
        if (!(value > 0)) {
          throw UsageError("--precond amg: B(" + std::to_string(j + 1) + "," +
                           std::to_string(j + 1) + ") - sigma is not positive (sigma = " +
                           std::to_string(sigma) + "); give a smaller --shift");
        }
      }
      columns.push_back(static_cast<HYPRE_Int>(i));
      values.push_back(value);
    }
    if (!diagonal) {
      if (!(-sigma > 0)) {
        throw UsageError("--precond amg: B(" + std::to_string(j + 1) + "," + std::to_string(j + 1) +
                         ") - sigma is not positive (sigma = " + std::to_string(sigma) +
                         "); give a smaller --shift");
      }
      columns.push_back(static_cast<HYPRE_Int>(j));
      values.push_back(-sigma);
    }
    sizes[j] = static_cast<HYPRE_Int>(columns.size() - first);
  }
  state_->indices.resize(B.n);
  for (std::size_t j = 0; j < B.n; ++j) state_->indices[j] = static_cast<HYPRE_Int>(j);
  state_->zeros.assign(B.n, 0.0);

  f.HYPRE_IJMatrixCreate(f.comm_self, 0, n - 1, 0, n - 1, &state_->matrix);
  f.HYPRE_IJMatrixSetObjectType(state_->matrix, HYPRE_PARCSR);
  f.HYPRE_IJMatrixSetRowSizes(state_->matrix, sizes.data());
  f.HYPRE_IJMatrixInitialize(state_->matrix);
  f.HYPRE_IJMatrixSetValues(state_->matrix, n, sizes.data(), state_->indices.data(), columns.data(),
                            values.data());
  f.HYPRE_IJMatrixAssemble(state_->matrix);
  f.HYPRE_IJMatrixGetObject(state_->matrix, reinterpret_cast<void**>(&state_->parMatrix));
  MakeVector(f, n, &state_->right, &state_->parRight);
  MakeVector(f, n, &state_->solution, &state_->parSolution);

  // One V-cycle from zero per application, with a symmetric smoother: a fixed SPD operator.
  f.HYPRE_BoomerAMGCreate(&state_->solver);
  f.HYPRE_BoomerAMGSetPrintLevel(state_->solver, 0);
  f.HYPRE_BoomerAMGSetMaxIter(state_->solver, 1);
  f.HYPRE_BoomerAMGSetTol(state_->solver, 0.0);
  f.HYPRE_BoomerAMGSetRelaxType(state_->solver, 6);  // hybrid symmetric Gauss–Seidel
  if (f.HYPRE_BoomerAMGSetup(state_->solver, state_->parMatrix, state_->parRight,
                             state_->parSolution) != 0) {
    f.HYPRE_ClearAllErrors();
    throw UsageError(
        "--precond amg: hypre could not build the multigrid hierarchy of B - sigma*I (out of "
        "memory?); use --precond jacobi");
  }
}

AlgebraicMultigrid::~AlgebraicMultigrid() = default;

void AlgebraicMultigrid::Solve(const double* R, std::int64_t m, double* Y) const {
  const Functions& f = Hypre();
  const auto n = static_cast<HYPRE_Int>(state_->indices.size());
  const std::size_t length = state_->indices.size();
  for (std::int64_t c = 0; c < m; ++c) {
    const double* r = R + static_cast<std::size_t>(c) * length;
    double* y = Y + static_cast<std::size_t>(c) * length;
    f.HYPRE_IJVectorSetValues(state_->right, n, state_->indices.data(), r);
    f.HYPRE_IJVectorSetValues(state_->solution, n, state_->indices.data(), state_->zeros.data());
    // A cycle reports "not converged" (it was asked for one iteration at tolerance 0): hypre's
    // error flag is cleared, the cycle's result is what is wanted.
    f.HYPRE_BoomerAMGSolve(state_->solver, state_->parMatrix, state_->parRight,
                           state_->parSolution);
    f.HYPRE_ClearAllErrors();
    f.HYPRE_IJVectorGetValues(state_->solution, n, state_->indices.data(), y);
  }
}

}  // namespace KESTREL::tools
