/*
 * Implements copy-on-write storage: holders share one block of doubles through a heap counter, and
 * a holder detaches before it writes. InitShape only records extents and Length; the block appears
 * at the first write access, when DetachForWrite allocates a new one unless the holder is already
 * the sole owner. CopyInto normally shares the source's block and raises the counter, and
 * ReleaseBlock lowers it and frees both at zero. Length must describe the held block until that
 * release, because it is handed to DeleteBlock.
 */
#include "storage/SmartSpace.h"

#include <cstdarg>
#include <cstdint>
#include <iostream>
#include <limits>
#include <new>
#include <vector>

#include "linalg/BlockCopy.h"
#include "storage/BlockCache.h"
#include "utilities/CheckedArithmetic.h"
#include "utilities/Console.h"
#include "utilities/Memory.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

// Product of the extents. An overflowing product saturates, so that the allocation fails
// cleanly instead of allocating a wrapped-around size.
std::int64_t ProductOfExtents(const std::int64_t* size, std::int64_t numDims) {
  // Starting from 1 gives a shape without dimensions a Length of 1, a single value; extents 2, 3,
  // 4 give 24.
  std::int64_t product = 1;
  for (std::int64_t i = 0; i < numDims; ++i) {
    if (MultiplyOverflows(product, size[i], &product)) {
      return std::numeric_limits<std::int64_t>::max();
    }
  }
  return product;
}

}  // namespace

SmartSpace::~SmartSpace() {
  delete[] Size;
  Size = nullptr;
  ReleaseBlock();
}

// Overwrites SharedTimes and Data without releasing them, so a block held here would leave its
// counter one too high.
void SmartSpace::InitShape(std::int64_t numDims, ...) {
  delete[] Size;
  Size = nullptr;
  NumDims = numDims;
  if (numDims > 0) {
    Size = new std::int64_t[numDims];
    std::va_list extents;
    va_start(extents, numDims);
    for (std::int64_t i = 0; i < numDims; ++i) Size[i] = va_arg(extents, std::int64_t);
    va_end(extents);
  }
  Length = ProductOfExtents(Size, numDims);
  SharedTimes = nullptr;
  Data = nullptr;
}

std::int64_t SmartSpace::GetSize(std::int64_t i) const {
  // ClearRawParts nulls Size but leaves NumDims, so the index test alone would not protect the
  // read.
  return (Size != nullptr && i >= 0 && i < NumDims) ? Size[i] : 0;
}

std::int64_t SmartSpace::GetSharedTimes() const {
  return SharedTimes != nullptr ? *SharedTimes : 0;
}

bool SmartSpace::AllocateBlock(double** block, std::int64_t** counter) const {
  *block = NewBlock(Length);
  *counter = *block != nullptr ? new (std::nothrow) std::int64_t(1) : nullptr;
  if (*counter != nullptr) return true;
  // Also reached when the block was obtained but its counter was not; the block is given back
  // then, since Data and SharedTimes must be set together.
  DeleteBlock(*block, Length);
  *block = nullptr;
  StandardOutput() << "Catch exception:" << std::bad_alloc().what() << std::endl;
  // A handler that unwinds (the gateway's) leaves this object as it was: still consistent.
  ReportAllocationFailure(BlockBytes(Length, sizeof(double)).value_or(SIZE_MAX));
  return false;
}

void SmartSpace::ReleaseBlock() {
  if (SharedTimes != nullptr) {
    --*SharedTimes;
    if (*SharedTimes == 0) {
      delete SharedTimes;
      DeleteBlock(Data, Length);
    }
  }
  SharedTimes = nullptr;
  Data = nullptr;
}

void SmartSpace::DetachForWrite(bool keep_values) {
  // A sole owner keeps its block in both modes, so WriteEntireData may hand back old values rather
  // than fresh memory.
  if (SharedTimes != nullptr && *SharedTimes == 1) return;
  double* block = nullptr;
  std::int64_t* counter = nullptr;
  // The new block is made before the old one is released because the old one is the source of the
  // copy. With three holders, the writer ends with a counter of 1 and the other two share a
  // counter of 2.
  const bool allocated = AllocateBlock(&block, &counter);
  if (allocated && keep_values && Data != nullptr) CopyBlock(Data, block, Length);
  // On failure the holder also lets go of a shared block: it ends without one, so the caller
  // sees null and cannot write into values another holder still reads.
  ReleaseBlock();
  Data = block;
  SharedTimes = counter;
}

void SmartSpace::NewStorageOnWrite() { DetachForWrite(false); }

void SmartSpace::CopyOnWrite() { DetachForWrite(true); }

const double* SmartSpace::ReadData() const { return Data; }

double* SmartSpace::WriteEntireData() {
  NewStorageOnWrite();
  return Data;
}

double* SmartSpace::WritePartialData() {
  CopyOnWrite();
  return Data;
}

bool SmartSpace::SameShapeAs(const SmartSpace& other) const {
  if (NumDims != other.NumDims) return false;
  for (std::int64_t i = 0; i < NumDims; ++i) {
    if (Size[i] != other.Size[i]) return false;
  }
  return true;
}

void SmartSpace::TakeShapeOf(const SmartSpace& source) {
  // The Size array is reused when the number of dimensions matches. The null test covers an object
  // whose Size was cleared while NumDims kept its value.
  if (NumDims != source.NumDims || Size == nullptr) {
    delete[] Size;
    Size = source.NumDims > 0 ? new std::int64_t[source.NumDims] : nullptr;
    NumDims = source.NumDims;
  }
  for (std::int64_t i = 0; i < NumDims; ++i) Size[i] = source.Size[i];
  Length = source.Length;
}

void SmartSpace::CopyInto(SmartSpace* target) const {
  if (target == this) return;
  // Already sharing (or both without a block): not even the shape is copied.
  if (target->Data == Data) return;
  // Writing into the target's own block keeps its address and leaves this object's counter alone.
  // Any other target, shared, without a block or differently shaped, drops what it has and joins
  // this block.
  if (Data != nullptr && target->SharedTimes != nullptr && *target->SharedTimes == 1 &&
      target->SameShapeAs(*this)) {
    CopyBlock(Data, target->Data, Length);
    return;
  }
  // The release comes before TakeShapeOf, which replaces the Length that the old block is freed
  // with. It cannot free this object's block, since the two Data pointers were found to differ
  // above.
  target->ReleaseBlock();
  if (SharedTimes != nullptr) ++*SharedTimes;
  target->SharedTimes = SharedTimes;
  target->Data = Data;
  target->TakeShapeOf(*this);
}

void SmartSpace::FillUniform(double low, double high) {
  double* values = WriteEntireData();
  // A failed allocation returns before any random number is drawn.
  if (values == nullptr) return;
  for (std::int64_t i = 0; i < Length; ++i) values[i] = NextUniformClosed() * (high - low) + low;
}

void SmartSpace::FillGaussian(double a, double b) {
  double* values = WriteEntireData();
  if (values == nullptr) return;
  for (std::int64_t i = 0; i < Length; ++i) values[i] = (NextNormal() + a) * b;
}

// Overwrites the pointers without releasing them, so the object should hold no Size array or block
// of its own. ClearRawParts has to follow before destruction, or the destructor would delete the
// lent Size and count down the lent counter.
void SmartSpace::SetRawParts(std::int64_t* size, std::int64_t numDims, std::int64_t length,
                             std::int64_t* sharedTimes, double* data) {
  Size = size;
  NumDims = numDims;
  Length = length;
  SharedTimes = sharedTimes;
  Data = data;
}

void SmartSpace::ClearRawParts() {
  Size = nullptr;
  SharedTimes = nullptr;
  Data = nullptr;
}

void SmartSpace::PrintMatrixRows(const double* values, std::int64_t rows, std::int64_t cols) const {
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < cols; ++j) StandardOutput() << values[i + j * rows] << "\t";
    StandardOutput() << std::endl;
  }
}

void SmartSpace::Print(const char* name) const {
  std::ostream& out = StandardOutput();
  if (Data == nullptr) {
    out << name;
    if (Size == nullptr) {
      out << " is an empty data with size 0";
    } else {
      out << " is an empty data with size " << Size[0];
      for (std::int64_t i = 1; i < NumDims; ++i) out << " x " << Size[i];
    }
    out << std::endl;
    return;
  }
  std::int64_t trailing = 1;  // product of the extents from the third on
  for (std::int64_t i = 2; i < NumDims; ++i) trailing *= Size[i];
  const auto header = [&] {
    out << name << ", shared times:" << *SharedTimes
        << ", shared times address:" << static_cast<const void*>(SharedTimes) << std::endl;
  };
  // A block without dimensions (NumDims <= 0) holds its one value as a vector.
  if (NumDims <= 1 || Size[1] * trailing == 1) {
    header();
    for (std::int64_t i = 0; i < Length; ++i) out << Data[i] << std::endl;
    return;
  }
  if (NumDims == 2 || trailing == 1) {
    header();
    PrintMatrixRows(Data, Size[0], Size[1]);
    return;
  }
  // Higher dimensions print as one matrix per combination of trailing indices. Shape 2 x 3 x 2 x 2
  // has four slices of 6 values, labelled 0,0 then 1,0 then 0,1 then 1,1.
  const std::int64_t sliceLength = Size[0] * Size[1];
  std::vector<std::int64_t> index(static_cast<std::size_t>(NumDims - 2), 0);
  for (std::int64_t slice = 0; slice < trailing; ++slice) {
    out << name << "(:,:";
    for (std::int64_t d = 0; d < NumDims - 2; ++d) out << "," << index[d];
    out << ")"
        << ", shared times:" << *SharedTimes << std::endl;
    PrintMatrixRows(Data + slice * sliceLength, Size[0], Size[1]);
    // Next combination, the first trailing index varying fastest.
    for (std::int64_t d = 0; d < NumDims - 2; ++d) {
      if (++index[d] < Size[d + 2]) break;
      index[d] = 0;
    }
  }
}

}  // namespace KESTREL
