// The process's standard output stream, sent to the host console for the length of a call.
//
// Kestrel prints on two channels: the host console (HostPrintf) and the standard output stream
// (std::cout: parameter printouts, warnings). In the kestrel command the two stay apart, as
// documented. In MATLAB and Octave, though, a module's standard output stream goes to the
// terminal that started the host, not to its command window, and Octave's evalc cannot capture
// it; so in a real host the gateway hands std::cout's text to the console as well, in order:
// the text waits in the buffer below only until a line ends, the stream is flushed, or the
// console is about to print something else (the gateway's console writer flushes first).
#ifndef KESTREL_GATEWAY_CONSOLESTREAM_H
#define KESTREL_GATEWAY_CONSOLESTREAM_H

#include <ostream>
#include <streambuf>
#include <string>

#include "utilities/Console.h"

namespace KESTREL {

// A stream buffer whose text goes to a console writer, a line (or a flush) at a time.
class ConsoleStreamBuffer : public std::streambuf {
 public:
  explicit ConsoleStreamBuffer(HostConsoleWriter writer) : writer_(writer) {}
  ~ConsoleStreamBuffer() override { sync(); }
  ConsoleStreamBuffer(const ConsoleStreamBuffer&) = delete;
  ConsoleStreamBuffer& operator=(const ConsoleStreamBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  HostConsoleWriter writer_;
  std::string pending_;
};

// Makes `stream` write through a ConsoleStreamBuffer while it lives and restores its own buffer
// afterwards, also when the call unwinds.
class StreamToConsole {
 public:
  StreamToConsole(std::ostream& stream, HostConsoleWriter writer);
  ~StreamToConsole();
  StreamToConsole(const StreamToConsole&) = delete;
  StreamToConsole& operator=(const StreamToConsole&) = delete;

 private:
  std::ostream& stream_;
  ConsoleStreamBuffer buffer_;
  std::streambuf* previous_;
};

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_CONSOLESTREAM_H
