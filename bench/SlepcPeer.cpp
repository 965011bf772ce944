// The SLEPc peer of kestrel-mpi (bench/README.md, "Kestrel over MPI"): the p smallest eigenpairs
// of the same B, on the same ranks, with SLEPc's LOBPCG or Krylov–Schur, to a relative residual
// ||Bx - λx|| / |λ| below --tol. Prints one JSON line from rank 0: seconds of EPSSolve, the
// products with B (column by column; Krylov–Schur only), the eigenvalues' sum weighted as the
// Brockett cost with D = (p, ..., 1), and the largest relative residual.
#include <mpi.h>
#include <slepceps.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/mpi/Distributed.h"

namespace {

// Counts the products with B.
struct Counted {
  Mat B;
  long long products = 0;
};

PetscErrorCode CountedMult(Mat shell, Vec x, Vec y) {
  Counted* counted = nullptr;
  MatShellGetContext(shell, &counted);
  ++counted->products;
  return MatMult(counted->B, x, y);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace KESTREL::mpi;
  SlepcInitializeNoArguments();
  int rank = 0;
  MPI_Comm_rank(PETSC_COMM_WORLD, &rank);
  std::string input, type = "lobpcg";
  long long grid = 0, p = 10;
  double tol = 1e-8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--input") input = value;
    if (key == "--grid") grid = std::stoll(value);
    if (key == "--p") p = std::stoll(value);
    if (key == "--type") type = value;
    if (key == "--tol") tol = std::stod(value);
  }
  std::int64_t n = grid * grid;
  Mat B = grid > 0 ? GridLaplacian(grid, SplitRows(n, PETSC_COMM_WORLD), PETSC_COMM_WORLD)
                   : ReadMatrix(input, PETSC_COMM_WORLD, &n);
  PetscInt local = 0, columns = 0;
  MatGetLocalSize(B, &local, &columns);
  Counted counted{B};
  Mat shell = nullptr;
  MatCreateShell(PETSC_COMM_WORLD, local, local, static_cast<PetscInt>(n), static_cast<PetscInt>(n),
                 &counted, &shell);
  MatShellSetOperation(shell, MATOP_MULT, reinterpret_cast<void (*)(void)>(CountedMult));
  MatSetOption(shell, MAT_SYMMETRIC, PETSC_TRUE);

  EPS eps = nullptr;
  EPSCreate(PETSC_COMM_WORLD, &eps);
  // LOBPCG takes its default preconditioner from the matrix itself (block Jacobi with ILU), so
  // it gets B; Krylov–Schur gets the counting shell.
  EPSSetOperators(eps, type == "krylovschur" ? shell : B, nullptr);
  EPSSetProblemType(eps, EPS_HEP);
  EPSSetType(eps, type == "krylovschur" ? EPSKRYLOVSCHUR : EPSLOBPCG);
  EPSSetWhichEigenpairs(eps, EPS_SMALLEST_REAL);
  EPSSetDimensions(eps, static_cast<PetscInt>(p), PETSC_DEFAULT, PETSC_DEFAULT);
  EPSSetTolerances(eps, tol, 100000);
  const auto began = std::chrono::steady_clock::now();
  EPSSolve(eps);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  PetscInt converged = 0, iterations = 0;
  EPSGetConverged(eps, &converged);
  EPSGetIterationNumber(eps, &iterations);
  double cost = 0.0, worst = 0.0;
  Vec x = nullptr, r = nullptr;
  MatCreateVecs(B, &x, &r);
  for (PetscInt k = 0; k < std::min<PetscInt>(converged, static_cast<PetscInt>(p)); ++k) {
    PetscScalar lambda = 0.0;
    EPSGetEigenpair(eps, k, &lambda, nullptr, x, nullptr);
    cost += static_cast<double>(p - k) * lambda;
    MatMult(B, x, r);
    VecAXPY(r, -lambda, x);
    PetscReal residual = 0.0, norm = 0.0;
    VecNorm(r, NORM_2, &residual);
    VecNorm(x, NORM_2, &norm);
    worst = std::max(worst, residual / (norm * std::fabs(lambda)));
  }
  if (rank == 0) {
    std::printf(
        "{\"peer\": \"SLEPc %s\", \"n\": %lld, \"p\": %lld, \"tol\": %g, \"seconds\": %.6f, "
        "\"iterations\": %d, \"products\": %lld, \"converged\": %d, \"cost\": %.17g, "
        "\"relative_residual\": %.3e}\n",
        type.c_str(), static_cast<long long>(n), p, tol, seconds, static_cast<int>(iterations),
        counted.products, static_cast<int>(converged), cost, worst);
  }
  VecDestroy(&x);
  VecDestroy(&r);
  EPSDestroy(&eps);
  MatDestroy(&shell);
  MatDestroy(&B);
  SlepcFinalize();
  return 0;
}
