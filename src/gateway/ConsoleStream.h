// Kestrel's standard output channel, sent to the host console for the length of a call.
//
// Kestrel prints on two channels: the host console (HostPrintf) and the standard output channel
// (StandardOutput(): parameter printouts, warnings). In the kestrel command the two stay apart,
// as documented. In MATLAB and Octave, though, a module's std::cout goes to the terminal that
// started the host, not to its command window, and Octave's evalc cannot capture it; so in a
// real host the gateway installs a stream whose text goes to the console as well, in order: it
// waits in the buffer below only until a line ends, the stream is flushed, or the console is
// about to print something else (the gateway's console writer flushes first). The process's
// own std::cout is left alone: Octave writes its console output through it, which would come
// back to the console a second time.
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

// Installs a stream writing through a ConsoleStreamBuffer as the standard output channel while
// it lives and restores the previous channel afterwards, also when the call unwinds.
class StandardOutputToConsole {
 public:
  explicit StandardOutputToConsole(HostConsoleWriter writer);
  ~StandardOutputToConsole();
  StandardOutputToConsole(const StandardOutputToConsole&) = delete;
  StandardOutputToConsole& operator=(const StandardOutputToConsole&) = delete;

 private:
  ConsoleStreamBuffer buffer_;
  std::ostream stream_;
  std::ostream* previous_;
};

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_CONSOLESTREAM_H
