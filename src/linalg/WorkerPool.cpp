/*
 * Runs numbered tasks on the calling thread and on workers that sleep between runs. Start
 * publishes a run under mutex_ by raising generation_, takes task 0 itself and waits until
 * pending_ falls to zero; each Serve loop notices the new generation, runs its own index and
 * counts itself out. run_mutex_ is held for a whole run, so the shared run state belongs to one
 * caller at a time.
 */
#include "linalg/WorkerPool.h"

#include <algorithm>
#include <exception>

namespace KESTREL {
namespace {

thread_local bool t_inside_task = false;

// Marks the calling thread as running a task while it lives.
class TaskMark {
 public:
  TaskMark() { t_inside_task = true; }
  // Clears the flag rather than restoring an earlier value, so marks must not nest on one thread.
  ~TaskMark() { t_inside_task = false; }
  TaskMark(const TaskMark&) = delete;
  TaskMark& operator=(const TaskMark&) = delete;
};

}  // namespace

bool WorkerPool::InsideTask() { return t_inside_task; }

void WorkerPool::RunSlices(std::int64_t length, int threads,
                           const std::function<void(std::int64_t, std::int64_t)>& slice,
                           std::int64_t align) {
  if (length <= 0) return;
  if (threads <= 1 || InsideTask()) {
    slice(0, length);
    return;
  }
  const std::int64_t share = (length + threads - 1) / threads;
  // Rounds the share up to the alignment: length 100 on three threads gives share 34 and size 40,
  // hence [0, 40), [40, 80) and [80, 100).
  const std::int64_t size = (share + align - 1) / align * align;
  Instance().Run(threads, [&](int t) {
    const std::int64_t begin = std::min(length, size * t);
    const std::int64_t end = std::min(length, begin + size);
    // Rounding up can leave late tasks empty: length 10 on four threads with alignment 8 fills
    // only two slices.
    if (end > begin) slice(begin, end);
  });
}

WorkerPool& WorkerPool::Instance() {
  static WorkerPool pool;
  return pool;
}

void WorkerPool::Run(int count, std::size_t entries, const std::function<void(int)>& task) {
  // A pointer, so that null (leave the buffers alone) differs from a size of zero.
  Start(count, &entries, task);
}

void WorkerPool::Run(int count, const std::function<void(int)>& task) {
  Start(count, nullptr, task);
}

void WorkerPool::Start(int count, const std::size_t* entries,
                       const std::function<void(int)>& task) {
  const std::lock_guard<std::mutex> one_run_at_a_time(run_mutex_);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The pool only grows; a smaller run later leaves the extra workers out through taking_part_.
    while (static_cast<int>(threads_.size()) < count - 1) {
      const int index = static_cast<int>(threads_.size()) + 1;
      // A thread that could not be started leaves its buffer for the next attempt.
      if (buffers_.size() < static_cast<std::size_t>(index)) {
        buffers_.push_back(std::make_unique<std::vector<double>>());
      }
      threads_.emplace_back([this, index] { Serve(index); });
    }
    if (entries != nullptr) {
      for (int t = 1; t < count; ++t) Buffer(t).resize(*entries);
    }
    task_ = &task;
    taking_part_ = count;
    pending_ = count - 1;
    failure_ = nullptr;
    // Raised last, after the steps that can throw, so a failure above starts no task.
    ++generation_;
  }
  wake_.notify_all();
  std::exception_ptr own;
  try {
    const TaskMark mark;
    task(0);
  } catch (...) {
    own = std::current_exception();
  }
  // Whatever task(0) did, the workers still run the caller's task: they are waited for before
  // anything it refers to can be unwound.
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
  // The pointer refers to the caller's function, which may be gone after the return.
  task_ = nullptr;
  const std::exception_ptr first = own ? own : failure_;
  failure_ = nullptr;
  lock.unlock();
  if (first) std::rethrow_exception(first);
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without holding mutex_, which each worker needs to wake and see stop_.
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::Serve(int index) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    // Recorded even by a worker that sits this run out; otherwise its wait would return at once,
    // over and over. Such a worker leaves pending_ alone, since that counts only indices 1 to
    // taking_part_ - 1.
    seen = generation_;
    if (index >= taking_part_) continue;
    const std::function<void(int)>* task = task_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      const TaskMark mark;
      (*task)(index);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace KESTREL
