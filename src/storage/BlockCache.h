// BlockCache: recycling of large SmartSpace blocks within one call.
//
// A solve with n×p vectors of many megabytes frees and asks for blocks of the same length over
// and over. The allocator serves such sizes straight from the operating system, which unmaps a
// freed block and zeroes every page of the next one on first touch: a large share of the run
// goes to page faults. The cache keeps a few freed blocks and hands one back for a request of
// the same length, so their pages stay mapped.
//
// Only blocks of at least kCachedBlockMinLength doubles take part; at most kCachedBlockMaxCount
// blocks and kCachedBlockMaxBytes bytes are kept, the oldest going first. A recycled block's
// values are undefined, as a fresh block's are. The cache is shared by every thread (under a
// mutex) and holds memory until ReleaseCachedBlocks: the gateway calls it when a call ends, so
// the module keeps nothing in the host between calls; whatever is left is freed at exit.
#ifndef KESTREL_STORAGE_BLOCKCACHE_H
#define KESTREL_STORAGE_BLOCKCACHE_H

#include <cstddef>
#include <cstdint>

namespace KESTREL {

// 1 MiB of doubles: below it the allocator recycles blocks itself.
constexpr std::int64_t kCachedBlockMinLength = (std::int64_t{1} << 20) / sizeof(double);
constexpr std::size_t kCachedBlockMaxCount = 8;
constexpr std::size_t kCachedBlockMaxBytes = std::size_t{1} << 30;

// A block of `length` doubles, values undefined: a cached one of that length if there is one,
// a new one otherwise. Null when TryNewArray<double>(length) refuses it (the test allocation
// limit included: a cached block is not handed out beyond it) or memory is short even after
// the cache has been emptied. Reports nothing.
double* NewBlock(std::int64_t length);

// Gives back a block of `length` doubles from NewBlock: large blocks are kept for reuse (the
// oldest kept ones freed to make room), others freed. Null is ignored.
void DeleteBlock(double* block, std::int64_t length) noexcept;

// Frees every cached block.
void ReleaseCachedBlocks() noexcept;

// What the cache holds now: blocks and their bytes.
std::size_t CachedBlockCount();
std::size_t CachedBlockBytes();

// Empties the cache when it dies: on every way out of a call into the module.
class ScopedCachedBlockRelease {
 public:
  ScopedCachedBlockRelease() = default;
  ~ScopedCachedBlockRelease() { ReleaseCachedBlocks(); }
  ScopedCachedBlockRelease(const ScopedCachedBlockRelease&) = delete;
  ScopedCachedBlockRelease& operator=(const ScopedCachedBlockRelease&) = delete;
};

}  // namespace KESTREL

#endif  // KESTREL_STORAGE_BLOCKCACHE_H
