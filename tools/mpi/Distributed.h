// The pieces of a solve spread over MPI ranks (docs/distributed.md): the row layout, the sum over
// ranks in rank order, B as a PETSc matrix behind the problem's operator, the QF retraction by
// Cholesky-QR2, and the drawn start. The library's solvers, manifold and problem run above them
// unchanged.
#ifndef KESTREL_TOOLS_MPI_DISTRIBUTED_H
#define KESTREL_TOOLS_MPI_DISTRIBUTED_H

#include <mpi.h>
#include <petscmat.h>
#include <petscpc.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "manifolds/stiefel/Stiefel.h"
#include "problems/brockett/SymmetricOperator.h"

namespace KESTREL::mpi {

// A failure that ends every rank: the message is printed by the rank that saw it, which then
// aborts the job (MPI_Abort), so that no rank waits for it in a collective.
class RankFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An input file that cannot be used (its reader's rank ends every rank with status 2).
class InputFailure : public RankFailure {
 public:
  using RankFailure::RankFailure;
};

// This rank's rows of an n-row block: PETSc's default split, n/r rows each and one more for the
// first n mod r ranks.
struct RowLayout {
  std::int64_t n = 0;
  std::int64_t begin = 0;  // the first row of this rank
  std::int64_t end = 0;    // one past its last row
  int rank = 0;
  int ranks = 1;
  std::int64_t Local() const { return end - begin; }
};

RowLayout SplitRows(std::int64_t n, MPI_Comm comm);

// values[0 .. count) ← their sums over the ranks of comm, added in rank order (rank 0's first):
// the same bits on every rank and on every run with the same rank count.
void SumInRankOrder(MPI_Comm comm, double* values, std::size_t count);

// Installs SumInRankOrder over comm as the library's sum over processes for as long as it lives.
class DistributedSums {
 public:
  explicit DistributedSums(MPI_Comm comm);
  ~DistributedSums();
  DistributedSums(const DistributedSums&) = delete;
  DistributedSums& operator=(const DistributedSums&) = delete;
};

// Y ← Q, the factor of Y = Q·R with R upper triangular and a positive diagonal, for the rows of
// Y spread over the ranks (each rank its local×p block, column-major): two passes of
// Cholesky-QR through the library's sum over processes; R (p×p, when not null) gets the factor.
// False when a Gram matrix is not positive definite, the same on every rank.
bool CholeskyQR2(double* Y, std::int64_t local, std::int64_t p, double* R);

// The Stiefel manifold of a rank's rows: parameter set 3, its QF retraction by Cholesky-QR2.
class DistributedStiefel : public Stiefel {
 public:
  DistributedStiefel(std::int64_t local_rows, std::int64_t p);
  void RetractionQF(const Element* x, const Element* etax, Element* result) override;
  // The differentiated retraction from the factor R the retraction leaves on its result
  // ("CholR"), by the single process's formula; the cotangent vector, which only the dense
  // quasi-Newton methods ask for, is not available.
  void coTangentVectorQF(const Element* x, const Element* etax, const Element* y,
                         const Element* xiy, Element* result) override;
  void DiffRetractionQF(const Element* x, const Element* etax, const Element* y, const Element* xix,
                        Element* result, bool IsEtaXiSameDir) override;
};

// B as a distributed PETSc matrix: Y = B·X for this rank's rows, column by column (MatMult
// sends and receives the ghost rows). Order() is the rank's row count.
class PetscOperator : public SymmetricOperator {
 public:
  explicit PetscOperator(Mat B);
  ~PetscOperator() override;
  void Apply(const double* X, std::int64_t p, double* Y) const override;
  std::int64_t Order() const override { return local_; }

 private:
  Mat B_;
  Vec x_, y_;
  std::int64_t local_;
};

// The start drawn as the single-process module draws it for seed (the same n·p standard normal
// numbers, column by column), this rank's rows of it, orthonormalised by Cholesky-QR2.
std::vector<double> DrawStart(const RowLayout& rows, std::int64_t p, std::uint32_t seed);

// The 2-D Laplacian of a k×k grid (5-point stencil, Dirichlet), this rank's rows assembled here.
Mat GridLaplacian(std::int64_t k, const RowLayout& rows, MPI_Comm comm);

// B from a Matrix Market file (read on rank 0, its rows sent to their ranks) or PETSc's binary
// format (a name ending in .petsc, read by every rank with MatLoad), in SplitRows's layout. A file
// that cannot be read, or a B that is not symmetric, is a RankFailure.
Mat ReadMatrix(const std::string& path, MPI_Comm comm, std::int64_t* n);

// Gershgorin's lower bound of B's spectrum, less a margin: a shift below the smallest
// eigenvalue (exact min and max reductions, so every rank has the same).
double GershgorinShift(Mat B, MPI_Comm comm);

// K⁻¹ = a PETSc preconditioner ("jacobi" or "gamg") of K = B − σI, applied to an n_loc×m block.
class ShiftedPreconditioner {
 public:
  ShiftedPreconditioner(Mat B, double sigma, const std::string& type);
  ~ShiftedPreconditioner();
  void Solve(const double* R, std::int64_t m, double* Y) const;

 private:
  Mat K_;
  PC pc_;
  Vec r_, y_;
  std::int64_t local_;
};

}  // namespace KESTREL::mpi

#endif  // KESTREL_TOOLS_MPI_DISTRIBUTED_H
