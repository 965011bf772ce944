// The groups of benchmark cases; main registers them before Google Benchmark parses its flags.
#ifndef KESTREL_BENCH_REGISTRATION_H
#define KESTREL_BENCH_REGISTRATION_H

namespace KESTREL::bench {

// The floor and the pieces at every size.
void RegisterPieces();
// The product with B alone: the symmetric kernel, dgemm and one read of the lower triangle.
void RegisterProducts();
// The product with a sparse B alone (a grid Laplacian) and one read of its arrays.
void RegisterSparseProducts();
// The skinny products and the long vector operations around a sparse product, at 10^5 and 10^6
// rows.
void RegisterLongVectors();
// The copy of one block of doubles on one thread and in slices on the worker pool.
void RegisterCopies();
// One direction of LRBFGS and one inner iteration of the truncated conjugate gradient.
void RegisterMethodPieces();
// Whole solves through mexFunction, for the methods the module's solver table knows.
void RegisterSolves();

}  // namespace KESTREL::bench

#endif  // KESTREL_BENCH_REGISTRATION_H
