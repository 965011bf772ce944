// The threads of Kestrel's kernels in one place: how many a kernel may use, and every size from
// which a kernel shares its work out (the worker pool, WorkerPool.h, runs them).
//
// One rule for the module in its host and for the command. The BLAS's thread count caps every
// count: it is the user's setting (OPENBLAS_NUM_THREADS, MATLAB's computational threads, the
// command's --threads). Within a solve (SolveThreads) the size rule decides under that cap:
// below a problem size more threads make a whole solve slower than one (bench/README.md,
// "Threads", has the measurements it follows). Each kernel's threshold below then decides for
// its own product. No result depends on the count: every threaded kernel sums in an order of
// its own that the count does not change, or is exact, and the BLAS runs on one thread within
// a solve (SolveThreads).
#ifndef KESTREL_LINALG_THREADS_H
#define KESTREL_LINALG_THREADS_H

#include <cstdint>
#include <iterator>

namespace KESTREL {

// A function of the BLAS Kestrel calls, by name (openblas_set_num_threads, …), or null: looked
// up in the library that holds its dgemm, then in the process's global scope.
void* FindBlasFunction(const char* name);

// The thread count of the host's BLAS (openblas_get_num_threads or mkl_get_max_threads where the
// process has one), at least 1.
int BlasThreadCount();

// The CPUs this process may run on (its affinity mask where the system has one), at least 1.
int HardwareThreads();

// ---- The size rule of a solve
// Below the crossover n of its p, more threads make whole solves slower than one, or gain
// nothing. For p = 1 the BLAS shares a product out only from n ≈ 700; for p from 2 to 10 its
// threads pay from n = 300; for larger p the solve's O(np²) factorisations and transports, split
// into pieces too small for their threads, outweigh the gain below n ≈ 700. Two or three threads
// pay later than four or more do.
struct ThreadCrossover {
  std::int64_t p_up_to;     // for every p up to this one
  std::int64_t n_from;      // more threads pay from this n on, with four or more
  std::int64_t n_from_few;  // ... with two or three
};
inline constexpr ThreadCrossover kThreadCrossovers[] = {
    {1, 700, 700}, {10, 300, 700}, {INT64_MAX, 700, 1000}};
// Beyond this many, threads gained little and often lost much on a machine that others share.
inline constexpr int kUsefulThreads = 8;
inline constexpr int kFewThreads = 3;

// The rule: the thread count for an n×n B and p columns on a machine that runs hardware_threads
// at once. Always at least 1 and never more than hardware_threads (taken as 1 when below 1).
int ChosenThreads(std::int64_t n, std::int64_t p, int hardware_threads);

// The count the kernels use: within a SolveThreads, the smaller of the BLAS's count when the
// outermost one began and the rule's count for its problem; elsewhere BlasThreadCount().
int KernelThreads();

// Applies the size rule to the kernels for as long as it lives (nested scopes restore the outer
// one's count). KESTREL_THREAD_RULE=off in the environment, read once, leaves the kernels at the
// BLAS's count, so that bench/threads can measure where threads pay.
//
// The outermost one also sets the BLAS to one thread (OpenBLAS's count, process-wide, or MKL's
// count for the calling thread) and puts the count back when it ends (for OpenBLAS, when the
// last of the solves running on several threads ends): one pool of threads works in a solve,
// Kestrel's, and every result of the solve has the same bits at any count. Each thread has its
// own counts: a solve's live on the thread that runs it.
class SolveThreads {
 public:
  SolveThreads(std::int64_t n, std::int64_t p);
  ~SolveThreads();
  SolveThreads(const SolveThreads&) = delete;
  SolveThreads& operator=(const SolveThreads&) = delete;

 private:
  int previous_;
  bool outermost_;
  bool mkl_set_ = false;
  int mkl_previous_ = 0;
};

// Caps the kernels of the calling thread's solves (and its kernels outside solves) at `threads`
// for as long as it lives, in place of the BLAS's count: for a program that runs solves on
// several threads, whose BLAS count is the process's. 0 (or less) keeps the BLAS's count.
class KernelThreadCap {
 public:
  explicit KernelThreadCap(int threads);
  ~KernelThreadCap();
  KernelThreadCap(const KernelThreadCap&) = delete;
  KernelThreadCap& operator=(const KernelThreadCap&) = delete;

 private:
  int previous_;
};

// ---- Where each kernel shares its work out
// The symmetric kernel runs on one thread below kSymmetricKernelThreadMinOrder.
inline constexpr std::int64_t kSymmetricKernelThreadMinOrder = 700;
// The sparse product: a thread takes part only with this many multiply-adds (entries · columns)
// of its own; below it, waking a thread costs as much as the share it would take.
inline constexpr std::int64_t kSparseWorkPerThread = std::int64_t{1} << 16;
// The skinny products: from kSkinnyThreadRows rows (a block of 2^15 rows and ten columns is
// 2.6 MB, past the second-level cache, and the product is bound by memory, which more cores read
// faster), at most one thread per kSkinnyRowsPerThread rows.
inline constexpr std::int64_t kSkinnyThreadRows = std::int64_t{1} << 15;
inline constexpr std::int64_t kSkinnyRowsPerThread = std::int64_t{1} << 14;
// Long-vector operations: each thread takes at least this many entries.
inline constexpr std::int64_t kVectorEntriesPerThread = std::int64_t{1} << 18;
// Block copies: from this length on a copy is cut into slices of at least kCopySliceMinLength
// doubles; below it waking the workers costs more than they save (bench: Copy/…).
inline constexpr std::int64_t kThreadedCopyMinLength = std::int64_t{1} << 19;
inline constexpr std::int64_t kCopySliceMinLength = std::int64_t{1} << 16;

}  // namespace KESTREL

#endif  // KESTREL_LINALG_THREADS_H
