#include "utilities/Console.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <string>

namespace KESTREL {
namespace {

void WriteToStandardOutput(const char* text) { std::fputs(text, stdout); }

// The channels of the call running on this thread: calls on two threads have their own.
thread_local HostConsoleWriter g_console_writer = WriteToStandardOutput;
thread_local std::ostream* g_standard_output = nullptr;

}  // namespace

std::ostream& StandardOutput() {
  return g_standard_output != nullptr ? *g_standard_output : std::cout;
}

std::ostream* SetStandardOutput(std::ostream* stream) {
  std::ostream* const previous = g_standard_output;
  g_standard_output = stream;
  return previous;
}

HostConsoleWriter SetHostConsole(HostConsoleWriter writer) {
  HostConsoleWriter previous = g_console_writer;
  // Null becomes the default writer, so the pointer is never null and HostPrintf calls it
  // unchecked.
  g_console_writer = writer != nullptr ? writer : WriteToStandardOutput;
  return previous;
}

void HostPrintf(const char* format, ...) {
  // Most console lines are short; format on the stack and fall back to the heap for long ones.
  char small[512];
  std::va_list args;
  va_start(args, format);
  std::va_list args_again;
  // The first vsnprintf consumes args, so a second formatting pass needs its own copy.
  va_copy(args_again, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(args_again);
    return;
  }
  // The count excludes the terminating zero: 511 characters still fit, 512 go to the heap.
  if (static_cast<std::size_t>(needed) < sizeof small) {
    va_end(args_again);
    g_console_writer(small);
    return;
  }
  std::string large(static_cast<std::size_t>(needed) + 1, '\0');
  std::vsnprintf(&large[0], large.size(), format, args_again);
  va_end(args_again);
  g_console_writer(large.c_str());
}

}  // namespace KESTREL
