// Worker threads kept between the products that use them (the symmetric and the sparse products
// with B): starting threads for every product costs more than a whole product at n = 1000, or at
// 10^4 rows of a sparse B. They sleep on a condition variable between runs.
#ifndef KESTREL_LINALG_WORKERPOOL_H
#define KESTREL_LINALG_WORKERPOOL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace KESTREL {

class WorkerPool {
 public:
  static WorkerPool& Instance();

  // Runs task(0), …, task(count − 1) at the same time, task(0) on the calling thread, and
  // returns when all have finished. Every task runs on a thread of its own, so tasks may wait
  // for one another. One run at a time: a second caller waits for the first run to end.
  //
  // Everything that can fail (threads started, each worker's buffer sized to `entries`) happens
  // here on the calling thread before any task starts, so a failure is the caller's exception
  // and leaves no worker waiting. A task that throws ends only itself: Run waits for every
  // other task of the run, then rethrows the exception (task(0)'s first, else the first
  // worker's), so nothing a task refers to is unwound while another still uses it.
  void Run(int count, std::size_t entries, const std::function<void(int)>& task);
  // The same without touching the workers' buffers.
  void Run(int count, const std::function<void(int)>& task);

  // Runs slice(begin, end) over `threads` contiguous slices of [0, length) whose bounds are
  // multiples of `align` (by default a cache line of doubles, so that no two threads write into
  // one line), the first on the calling thread; all of it on the calling thread when threads ≤ 1
  // or inside a task. slice must not throw.
  static void RunSlices(std::int64_t length, int threads,
                        const std::function<void(std::int64_t begin, std::int64_t end)>& slice,
                        std::int64_t align = 8);

  // Whether the calling thread is running a task of a run (the caller's own task(0) included):
  // such code must not start a run of its own, which would wait for the one it is part of.
  static bool InsideTask();

  // The buffer of worker index ≥ 1, kept between runs (and owned here rather than by the
  // worker's thread-local storage, so that it is freed with the pool). Only a task of the
  // current run may use it.
  std::vector<double>& Buffer(int index) { return *buffers_[static_cast<std::size_t>(index - 1)]; }

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  WorkerPool() = default;
  void Start(int count, const std::size_t* entries, const std::function<void(int)>& task);
  void Serve(int index);

  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::exception_ptr failure_;  // the first a worker's task threw in this run
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<std::vector<double>>> buffers_;
  const std::function<void(int)>* task_ = nullptr;
  int taking_part_ = 0;
  int pending_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

}  // namespace KESTREL

#endif  // KESTREL_LINALG_WORKERPOOL_H
