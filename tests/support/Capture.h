// Captures of Kestrel's two output channels: the host console (HostPrintf) and the standard
// output stream (std::cout). Each capture lives for a scope and restores the channel after it.
#ifndef KESTREL_TESTS_SUPPORT_CAPTURE_H
#define KESTREL_TESTS_SUPPORT_CAPTURE_H

#include <iostream>
#include <sstream>
#include <string>

#include "utilities/Console.h"

namespace KESTREL::testing {

class StdoutCapture {
 public:
  StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(previous_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string Text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string Text() const;

 private:
  HostConsoleWriter previous_;
  std::string saved_;  // text of an enclosing capture, restored on exit
};

}  // namespace KESTREL::testing

#endif  // KESTREL_TESTS_SUPPORT_CAPTURE_H
