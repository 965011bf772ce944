// What keeps one call of the module from harming its host: the call ends, with a clear error
// and everything it made freed, when the user interrupts it or memory runs out, and a call
// nested inside another (made from a callback) leaves the outer call's state as it found it.
#ifndef KESTREL_GATEWAY_CALLSAFETY_H
#define KESTREL_GATEWAY_CALLSAFETY_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "utilities/Interrupt.h"
#include "utilities/Memory.h"
#include "utilities/Random.h"

namespace KESTREL {

// An error of the call, raised through the host's error exit once the call's objects are gone.
struct CallError {
  std::string id;  // empty for the module's long-standing messages, which carry no identifier
  std::string message;
  bool failed() const { return !message.empty(); }
};

inline CallError Fail(const char* id, std::string message) {
  return CallError{id, std::move(message)};
}

// An argument with a NaN or Inf at the given linear index (from 1), dense or sparse alike.
inline CallError NonFiniteAt(const std::string& name, std::uint64_t linearIndex) {
  return Fail("kestrel:gateway:notFinite",
              name + " has a non-finite entry (NaN or Inf) at linear index " +
                  std::to_string(linearIndex) + "; give finite values.");
}

// Ends a call from deep inside the library, where no error can be returned: thrown by the
// gateway's own hooks and caught by the gateway before it returns to the host. It derives from
// nothing, so no handler for the standard exceptions (nor a host's) stops it on the way.
struct CallAbort {
  CallError error;
};

// A block the library could not allocate, thrown by the gateway's allocation-failure handler.
class BlockAllocationFailure : public std::bad_alloc {
 public:
  explicit BlockAllocationFailure(std::size_t bytes) : bytes_(bytes) {}
  std::size_t bytes() const { return bytes_; }
  const char* what() const noexcept override { return "Kestrel: a block could not be allocated"; }

 private:
  std::size_t bytes_;
};

// What a message about memory needs to know of the call.
struct CallFacts {
  std::string method;  // the solver that runs (empty before it is known)
  std::int64_t n = 0;
  std::int64_t p = 0;
  std::int64_t tangentLength = 0;  // d: the entries of one tangent vector of the manifold
  double lengthSY = 4;             // LengthSY as given, for the limited-memory methods
};

// The error for an allocation that failed: the size (when known), the call, and what to do.
CallError OutOfMemoryError(const CallFacts& facts, std::size_t bytes);

// Refuses a method whose dense operators cannot fit before they are allocated, so that the
// operating system never has to end the host for memory it promised: the dense quasi-Newton
// and SR1 methods keep two d-by-d operators from the start. Empty when the call may go on (or
// the available memory is not known).
CallError CheckDenseOperatorsFit(const CallFacts& facts);

// Refuses a solve whose n-by-p blocks (the measured count of the method, with a margin) cannot
// fit in the available memory, before any is allocated. Empty when the call may go on (or the
// available memory is not known).
CallError CheckSolveFits(const CallFacts& facts);

// With a sparse B the problem is meant to be large, and what grows as n² must not be what ends
// the call: refuses parameter set 2 (n-by-n matrices factorised at every retraction) for
// n > kLargestConstructedOrderSparse, and the dense-operator methods when their two d-by-d
// operators would take more than kLargestDenseOperatorsSparse bytes. Both come before anything
// is allocated, and the message names the methods and sets that need memory of order n*p only.
constexpr std::int64_t kLargestConstructedOrderSparse = 2000;
constexpr double kLargestDenseOperatorsSparse = 1024.0 * 1024.0 * 1024.0;
CallError CheckSparseProblemScale(const CallFacts& facts, std::int64_t paramSet);

// The hooks of one call, installed for its lifetime (nested calls install and restore their
// own): the interrupt poll and the allocation-failure handler, which end the call by throwing,
// and the random generator, which the call re-seeds and gives back as it found it.
class CallGuards {
 public:
  CallGuards();
  ~CallGuards();
  CallGuards(const CallGuards&) = delete;
  CallGuards& operator=(const CallGuards&) = delete;

 private:
  ScopedInterruptPoll poll_;
  ScopedAllocationFailureHandler allocation_;
  RandomState random_;
};

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_CALLSAFETY_H
