#include "utilities/Interrupt.h"

namespace KESTREL {
namespace {

// The poll of the call running on this thread: calls on two threads have their own.
thread_local InterruptPoll g_interrupt_poll = nullptr;

}  // namespace

InterruptPoll SetInterruptPoll(InterruptPoll poll) {
  const InterruptPoll previous = g_interrupt_poll;
  g_interrupt_poll = poll;
  return previous;
}

void PollInterrupt() {
  if (g_interrupt_poll != nullptr) g_interrupt_poll();
}

}  // namespace KESTREL
