// SmartSpace: the copy-on-write storage of every numeric object in Kestrel.
//
// A SmartSpace is a shape (NumDims extents, Length = their product) and, once something writes
// to it, a column-major block of Length doubles with a share counter. Copies share the block
// (the counter counts the holders); a holder about to write first makes the block its own:
//   WriteEntireData   – every entry will be overwritten: a fresh block, old values not kept;
//   WritePartialData  – entries are updated in place: a private copy of the old values.
// Invariants: SharedTimes and Data are both null (shape only) or both set; the counter equals
// the number of holders of the block; each holder owns its Size array; the last holder frees
// the counter and gives the block back (a large one is kept for reuse: storage/BlockCache.h).
//
// Allocation failure prints "Catch exception:" and the failure's text on the standard output
// stream, then tells the allocation-failure handler (utilities/Memory.h). Inside the module
// that handler ends the call. Otherwise the object is left without a block: write accessors
// then return null, which callers must test before writing.
#ifndef KESTREL_STORAGE_SMARTSPACE_H
#define KESTREL_STORAGE_SMARTSPACE_H

#include <cstdint>

namespace KESTREL {

class SmartSpace {
 public:
  // 1. A new object of the caller's dynamic class with the same shape and no block; the caller
  //    owns it.
  virtual SmartSpace* NewEmptyLike() const = 0;
  // 2. Sets the shape from NumDims extents, each passed as std::int64_t; no block. Not called on
  //    an object that holds a block. (Use InitShapeOf to pass extents of any integer type.)
  virtual void InitShape(std::int64_t numDims, ...);
  // 3. Afterwards target has this object's shape and values; as a rule it shares this block.
  //    A target that solely owns a block of the same shape keeps it and receives a copy of the
  //    values: that is how a deep copy is made (WriteEntireData on the target, then CopyInto).
  virtual void CopyInto(SmartSpace* target) const;
  // 4. Entry i = u·(high − low) + low with u from NextUniformClosed, in storage order.
  virtual void FillUniform(double low, double high);
  // 5. Entry i = (g + a)·b with g from NextNormal, in storage order.
  virtual void FillGaussian(double a, double b);
  // 6. The values, read-only; no copy, no counter change. Null without a block.
  virtual const double* ReadData() const;
  // 7. NewStorageOnWrite, then the writable values (old values not kept); null on failure.
  virtual double* WriteEntireData();
  // 8. CopyOnWrite, then the writable values (old values kept); null on failure.
  virtual double* WritePartialData();
  // 9. Makes this holder the sole owner of a block whose values are undefined when it was
  //    shared or absent; a sole owner keeps its block and values.
  virtual void NewStorageOnWrite();
  // 10. Makes this holder the sole owner of a block holding the current values.
  virtual void CopyOnWrite();
  // 11.
  virtual ~SmartSpace() = 0;
  // 12. Shape, share count and values on the standard output stream.
  virtual void Print(const char* name) const;
  // 13. Lends external parts to this object; allocates and frees nothing.
  virtual void SetRawParts(std::int64_t* size, std::int64_t numDims, std::int64_t length,
                           std::int64_t* sharedTimes, double* data);
  // 14. Takes lent parts back (nulls Size, SharedTimes, Data) without freeing them.
  virtual void ClearRawParts();

  std::int64_t GetNumDims() const { return NumDims; }
  std::int64_t GetLength() const { return Length; }
  // Extent of dimension i (0-based); 0 when the object has no such dimension.
  std::int64_t GetSize(std::int64_t i) const;
  const std::int64_t* GetSizeArray() const { return Size; }
  // The number of holders of this block, 0 without a block.
  std::int64_t GetSharedTimes() const;
  const std::int64_t* GetSharedTimesAddress() const { return SharedTimes; }
  bool HasBlock() const { return Data != nullptr; }

  SmartSpace(const SmartSpace&) = delete;
  SmartSpace& operator=(const SmartSpace&) = delete;

 protected:
  SmartSpace() = default;

  // InitShape with extents of any integer type, each converted to std::int64_t; the variable
  // argument list of InitShape itself must receive exactly std::int64_t values.
  template <typename... Extents>
  void InitShapeOf(Extents... extents) {
    InitShape(static_cast<std::int64_t>(sizeof...(Extents)), static_cast<std::int64_t>(extents)...);
  }

  std::int64_t* Size = nullptr;
  std::int64_t NumDims = 0;
  std::int64_t Length = 0;
  std::int64_t* SharedTimes = nullptr;
  double* Data = nullptr;

 private:
  // Allocates an unshared block of Length doubles and its counter; on failure prints the
  // message, releases nothing and returns false.
  bool AllocateBlock(double** block, std::int64_t** counter) const;
  // Lets go of this holder's block: the last holder frees it. Afterwards no block.
  void ReleaseBlock();
  // Makes this holder the sole owner of a fresh block, copying the old values if keep_values.
  void DetachForWrite(bool keep_values);
  bool SameShapeAs(const SmartSpace& other) const;
  void TakeShapeOf(const SmartSpace& source);
  void PrintMatrixRows(const double* values, std::int64_t rows, std::int64_t cols) const;
};

}  // namespace KESTREL

#endif  // KESTREL_STORAGE_SMARTSPACE_H
