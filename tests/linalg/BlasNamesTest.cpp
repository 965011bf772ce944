// The link names BlasLapack.h gives the routines. Compiled twice: as the platform chooses (here,
// with the underscore) and with KESTREL_BLAS_BARE_NAMES, the names of MATLAB's libraries on
// Windows. Nothing is called, so neither program links a BLAS.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "linalg/BlasLapack.h"

namespace {

#define KESTREL_TEST_NAME_OF(spelling) KESTREL_TEST_TEXT(spelling)
#define KESTREL_TEST_TEXT(name) #name

TEST(BlasNames, EverySpellingMapsToThePlatformsLinkName) {
#if defined(KESTREL_BLAS_BARE_NAMES)
  const std::string suffix;
#else
  const std::string suffix = "_";
#endif
  const std::pair<const char*, const char*> names[] = {
      {KESTREL_TEST_NAME_OF(daxpy_), "daxpy"},   {KESTREL_TEST_NAME_OF(dcopy_), "dcopy"},
      {KESTREL_TEST_NAME_OF(ddot_), "ddot"},     {KESTREL_TEST_NAME_OF(dscal_), "dscal"},
      {KESTREL_TEST_NAME_OF(dgemv_), "dgemv"},   {KESTREL_TEST_NAME_OF(dger_), "dger"},
      {KESTREL_TEST_NAME_OF(dgemm_), "dgemm"},   {KESTREL_TEST_NAME_OF(dtrsm_), "dtrsm"},
      {KESTREL_TEST_NAME_OF(dgeqrf_), "dgeqrf"}, {KESTREL_TEST_NAME_OF(dgeqp3_), "dgeqp3"},
      {KESTREL_TEST_NAME_OF(dorgqr_), "dorgqr"}, {KESTREL_TEST_NAME_OF(dormqr_), "dormqr"},
      {KESTREL_TEST_NAME_OF(dlarfx_), "dlarfx"}, {KESTREL_TEST_NAME_OF(dlarft_), "dlarft"},
      {KESTREL_TEST_NAME_OF(dgees_), "dgees"},   {KESTREL_TEST_NAME_OF(dsyev_), "dsyev"},
      {KESTREL_TEST_NAME_OF(dgetrf_), "dgetrf"}, {KESTREL_TEST_NAME_OF(dgetrs_), "dgetrs"},
      {KESTREL_TEST_NAME_OF(dpotrf_), "dpotrf"},
  };
  for (const auto& [linked, routine] : names) EXPECT_EQ(linked, routine + suffix);
}

}  // namespace
