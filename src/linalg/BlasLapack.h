// Declarations of the BLAS and LAPACK routines Kestrel calls, with the reference Fortran calling
// convention: every argument by address, option characters as strings, and gfortran's hidden
// string lengths (one size_t per character argument, after all other arguments; a library
// without them, such as MATLAB's on Windows, never reads the trailing arguments).
//
// Every integer argument (sizes, leading dimensions, increments, pivot arrays, status) has the
// one type BlasInt. It is 64-bit by default, matching an ILP64 library such as Debian's
// libopenblas64 or MATLAB's libmwblas/libmwlapack, and 32-bit when KESTREL_BLAS_LP64 is defined
// for an LP64 host library such as Octave's. A mismatch between BlasInt and the linked library
// corrupts results silently, so tests/linalg keeps a check that fails loudly on one.
#ifndef KESTREL_LINALG_BLASLAPACK_H
#define KESTREL_LINALG_BLASLAPACK_H

#include <cstddef>
#include <cstdint>

namespace KESTREL {

#ifdef KESTREL_BLAS_LP64
using BlasInt = std::int32_t;
#else
using BlasInt = std::int64_t;
#endif

// A Fortran LOGICAL has the width of the default INTEGER, so it follows BlasInt.
using BlasLogical = BlasInt;

// The eigenvalue selector dgees calls when sorting is requested (unused by Kestrel's calls,
// which pass "N", but the argument must have the right type).
using BlasSelect2 = BlasLogical (*)(const double* wr, const double* wi);

// Length of a one-character option string, for the hidden length arguments.
constexpr std::size_t kBlasCharLen = 1;

}  // namespace KESTREL

// The routines' link names. The Unix libraries (gfortran's convention: OpenBLAS, the reference
// BLAS, MATLAB's libmwblas and libmwlapack on Linux and macOS) export dgemm_; MATLAB's libraries
// on Windows export dgemm. Kestrel spells every routine with the underscore, and each spelling
// goes through this one macro, so the declarations below and every call take the platform's
// name. KESTREL_BLAS_BARE_NAMES or KESTREL_BLAS_UNDERSCORED_NAMES overrides the choice for a
// library that follows the other convention.
#if defined(KESTREL_BLAS_BARE_NAMES) || \
    (defined(_WIN32) && !defined(KESTREL_BLAS_UNDERSCORED_NAMES))
#define KESTREL_BLAS_SYMBOL(name) name
#else
#define KESTREL_BLAS_SYMBOL(name) name##_
#endif

// Where the link name is the spelling itself, the expansion stops there (a macro is not expanded
// again inside its own expansion).
#define daxpy_ KESTREL_BLAS_SYMBOL(daxpy)
#define dcopy_ KESTREL_BLAS_SYMBOL(dcopy)
#define ddot_ KESTREL_BLAS_SYMBOL(ddot)
#define dscal_ KESTREL_BLAS_SYMBOL(dscal)
#define dgemv_ KESTREL_BLAS_SYMBOL(dgemv)
#define dger_ KESTREL_BLAS_SYMBOL(dger)
#define dgemm_ KESTREL_BLAS_SYMBOL(dgemm)
#define dtrsm_ KESTREL_BLAS_SYMBOL(dtrsm)
#define dgeqrf_ KESTREL_BLAS_SYMBOL(dgeqrf)
#define dgeqp3_ KESTREL_BLAS_SYMBOL(dgeqp3)
#define dorgqr_ KESTREL_BLAS_SYMBOL(dorgqr)
#define dormqr_ KESTREL_BLAS_SYMBOL(dormqr)
#define dlarfx_ KESTREL_BLAS_SYMBOL(dlarfx)
#define dlarft_ KESTREL_BLAS_SYMBOL(dlarft)
#define dgees_ KESTREL_BLAS_SYMBOL(dgees)
#define dsyev_ KESTREL_BLAS_SYMBOL(dsyev)
#define dgetrf_ KESTREL_BLAS_SYMBOL(dgetrf)
#define dgetrs_ KESTREL_BLAS_SYMBOL(dgetrs)
#define dpotrf_ KESTREL_BLAS_SYMBOL(dpotrf)

extern "C" {

// BLAS level 1.
void daxpy_(const KESTREL::BlasInt* n, const double* alpha, const double* x,
            const KESTREL::BlasInt* incx, double* y, const KESTREL::BlasInt* incy);
void dcopy_(const KESTREL::BlasInt* n, const double* x, const KESTREL::BlasInt* incx, double* y,
            const KESTREL::BlasInt* incy);
double ddot_(const KESTREL::BlasInt* n, const double* x, const KESTREL::BlasInt* incx,
             const double* y, const KESTREL::BlasInt* incy);
void dscal_(const KESTREL::BlasInt* n, const double* alpha, double* x,
            const KESTREL::BlasInt* incx);

// BLAS level 2.
void dgemv_(const char* trans, const KESTREL::BlasInt* m, const KESTREL::BlasInt* n,
            const double* alpha, const double* a, const KESTREL::BlasInt* lda, const double* x,
            const KESTREL::BlasInt* incx, const double* beta, double* y,
            const KESTREL::BlasInt* incy, std::size_t trans_len);
void dger_(const KESTREL::BlasInt* m, const KESTREL::BlasInt* n, const double* alpha,
           const double* x, const KESTREL::BlasInt* incx, const double* y,
           const KESTREL::BlasInt* incy, double* a, const KESTREL::BlasInt* lda);

// BLAS level 3.
void dgemm_(const char* transa, const char* transb, const KESTREL::BlasInt* m,
            const KESTREL::BlasInt* n, const KESTREL::BlasInt* k, const double* alpha,
            const double* a, const KESTREL::BlasInt* lda, const double* b,
            const KESTREL::BlasInt* ldb, const double* beta, double* c, const KESTREL::BlasInt* ldc,
            std::size_t transa_len, std::size_t transb_len);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const KESTREL::BlasInt* m, const KESTREL::BlasInt* n, const double* alpha,
            const double* a, const KESTREL::BlasInt* lda, double* b, const KESTREL::BlasInt* ldb,
            std::size_t side_len, std::size_t uplo_len, std::size_t transa_len,
            std::size_t diag_len);

// LAPACK: QR without and with column pivoting, forming and applying Q, one Householder
// reflector.
void dgeqrf_(const KESTREL::BlasInt* m, const KESTREL::BlasInt* n, double* a,
             const KESTREL::BlasInt* lda, double* tau, double* work, const KESTREL::BlasInt* lwork,
             KESTREL::BlasInt* info);
void dgeqp3_(const KESTREL::BlasInt* m, const KESTREL::BlasInt* n, double* a,
             const KESTREL::BlasInt* lda, KESTREL::BlasInt* jpvt, double* tau, double* work,
             const KESTREL::BlasInt* lwork, KESTREL::BlasInt* info);
void dorgqr_(const KESTREL::BlasInt* m, const KESTREL::BlasInt* n, const KESTREL::BlasInt* k,
             double* a, const KESTREL::BlasInt* lda, const double* tau, double* work,
             const KESTREL::BlasInt* lwork, KESTREL::BlasInt* info);
void dormqr_(const char* side, const char* trans, const KESTREL::BlasInt* m,
             const KESTREL::BlasInt* n, const KESTREL::BlasInt* k, const double* a,
             const KESTREL::BlasInt* lda, const double* tau, double* c, const KESTREL::BlasInt* ldc,
             double* work, const KESTREL::BlasInt* lwork, KESTREL::BlasInt* info,
             std::size_t side_len, std::size_t trans_len);
void dlarfx_(const char* side, const KESTREL::BlasInt* m, const KESTREL::BlasInt* n,
             const double* v, const double* tau, double* c, const KESTREL::BlasInt* ldc,
             double* work, std::size_t side_len);

// LAPACK: the triangular factor T of a block of reflectors, Q = I − V·T·Vᵀ (the tests' reference
// for the block code of src/manifolds/stiefel).
void dlarft_(const char* direct, const char* storev, const KESTREL::BlasInt* n,
             const KESTREL::BlasInt* k, const double* v, const KESTREL::BlasInt* ldv,
             const double* tau, double* t, const KESTREL::BlasInt* ldt, std::size_t direct_len,
             std::size_t storev_len);

// LAPACK: real Schur form.
void dgees_(const char* jobvs, const char* sort, KESTREL::BlasSelect2 select,
            const KESTREL::BlasInt* n, double* a, const KESTREL::BlasInt* lda,
            KESTREL::BlasInt* sdim, double* wr, double* wi, double* vs,
            const KESTREL::BlasInt* ldvs, double* work, const KESTREL::BlasInt* lwork,
            KESTREL::BlasLogical* bwork, KESTREL::BlasInt* info, std::size_t jobvs_len,
            std::size_t sort_len);

// LAPACK: eigenvalues (and optionally eigenvectors) of a symmetric matrix, ascending.
// The Cholesky factor of a symmetric positive-definite matrix (uplo "u": A = RᵀR, R upper).
void dpotrf_(const char* uplo, const KESTREL::BlasInt* n, double* a, const KESTREL::BlasInt* lda,
             KESTREL::BlasInt* info, std::size_t uplo_len);
void dsyev_(const char* jobz, const char* uplo, const KESTREL::BlasInt* n, double* a,
            const KESTREL::BlasInt* lda, double* w, double* work, const KESTREL::BlasInt* lwork,
            KESTREL::BlasInt* info, std::size_t jobz_len, std::size_t uplo_len);

// LAPACK: LU factorisation and solve.
void dgetrf_(const KESTREL::BlasInt* m, const KESTREL::BlasInt* n, double* a,
             const KESTREL::BlasInt* lda, KESTREL::BlasInt* ipiv, KESTREL::BlasInt* info);
void dgetrs_(const char* trans, const KESTREL::BlasInt* n, const KESTREL::BlasInt* nrhs,
             const double* a, const KESTREL::BlasInt* lda, const KESTREL::BlasInt* ipiv, double* b,
             const KESTREL::BlasInt* ldb, KESTREL::BlasInt* info, std::size_t trans_len);

}  // extern "C"

#endif  // KESTREL_LINALG_BLASLAPACK_H
