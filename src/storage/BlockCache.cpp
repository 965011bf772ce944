#include "storage/BlockCache.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "utilities/Memory.h"

namespace KESTREL {
namespace {

struct CachedBlock {
  double* block = nullptr;
  std::int64_t length = 0;
};

// A fixed array, so that giving a block back (from destructors) never allocates.
using Blocks = std::array<CachedBlock, kCachedBlockMaxCount>;

void FreeAll(const Blocks& blocks, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) delete[] blocks[i].block;
}

// Set once the cache itself has been destroyed at exit: a block given back later (by an object
// of static storage that outlives it) is freed at once instead of touching a dead cache.
std::atomic<bool> g_closed{false};

class Cache {
 public:
  ~Cache() {
    Release();
    g_closed.store(true);
  }

  double* Take(std::int64_t length) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The newest first: its pages are the likeliest to be warm.
    for (std::size_t i = count_; i-- > 0;) {
      if (blocks_[i].length != length) continue;
      double* const block = blocks_[i].block;
      Remove(i);
      return block;
    }
    return nullptr;
  }

  void Keep(double* block, std::int64_t length) {
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(double);
    Blocks evicted;
    std::size_t evictedCount = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      while (count_ > 0 &&
             (count_ == kCachedBlockMaxCount || bytes_ + bytes > kCachedBlockMaxBytes)) {
        evicted[evictedCount++] = blocks_[0];
        Remove(0);
      }
      blocks_[count_++] = {block, length};
      bytes_ += bytes;
    }
    // Unmapping takes a while; other threads need not wait for it.
    FreeAll(evicted, evictedCount);
  }

  void Release() {
    Blocks released;
    std::size_t releasedCount = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released = blocks_;
      releasedCount = count_;
      count_ = 0;
      bytes_ = 0;
    }
    FreeAll(released, releasedCount);
  }

  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  std::size_t Bytes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  // Drops entry i, keeping the others oldest first. The caller holds the mutex.
  void Remove(std::size_t i) {
    bytes_ -= static_cast<std::size_t>(blocks_[i].length) * sizeof(double);
    for (std::size_t j = i + 1; j < count_; ++j) blocks_[j - 1] = blocks_[j];
    --count_;
  }

  std::mutex mutex_;
  Blocks blocks_{};  // [0, count_), oldest first
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

bool Cacheable(std::int64_t length) {
  return length >= kCachedBlockMinLength &&
         static_cast<std::size_t>(length) <= kCachedBlockMaxBytes / sizeof(double);
}

}  // namespace

double* NewBlock(std::int64_t length) {
  const std::optional<std::size_t> bytes = BlockBytes(length, sizeof(double));
  // The test limit applies to recycled blocks as to new ones.
  if (!bytes || !AllocationAllowed(*bytes)) return nullptr;
  if (Cacheable(length) && !g_closed.load()) {
    if (double* block = TheCache().Take(length)) return block;
  }
  if (double* block = TryNewArray<double>(length)) return block;
  // Blocks of other lengths may be what stands in the way.
  if (g_closed.load() || CachedBlockCount() == 0) return nullptr;
  ReleaseCachedBlocks();
  return TryNewArray<double>(length);
}

void DeleteBlock(double* block, std::int64_t length) noexcept {
  if (block == nullptr) return;
  if (!Cacheable(length) || g_closed.load()) {
    delete[] block;
    return;
  }
  TheCache().Keep(block, length);
}

void ReleaseCachedBlocks() noexcept {
  if (!g_closed.load()) TheCache().Release();
}

std::size_t CachedBlockCount() { return g_closed.load() ? 0 : TheCache().Count(); }

std::size_t CachedBlockBytes() { return g_closed.load() ? 0 : TheCache().Bytes(); }

}  // namespace KESTREL
