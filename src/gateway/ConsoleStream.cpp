/*
 * Collects text in pending_ and passes it to the writer up to the last line end, or entirely on a
 * flush.
 */
#include "gateway/ConsoleStream.h"

namespace KESTREL {

ConsoleStreamBuffer::int_type ConsoleStreamBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char character = traits_type::to_char_type(c);
  xsputn(&character, 1);
  return c;
}

std::streamsize ConsoleStreamBuffer::xsputn(const char* text, std::streamsize count) {
  pending_.append(text, static_cast<std::size_t>(count));
  // Whole lines go at once, so that the console sees the text about as soon as a terminal
  // would.
  const std::size_t end = pending_.rfind('\n');
  if (end != std::string::npos) {
    const std::string lines = pending_.substr(0, end + 1);
    // After "ab\ncd", "ab\n" is written and "cd" waits. Erasing before the write keeps a writer
    // that throws or flushes this stream from causing a second print.
    pending_.erase(0, end + 1);
    writer_(lines.c_str());
  }
  return count;
}

int ConsoleStreamBuffer::sync() {
  if (!pending_.empty()) {
    const std::string text = std::move(pending_);
    pending_.clear();
    writer_(text.c_str());
  }
  return 0;
}

StandardOutputToConsole::StandardOutputToConsole(HostConsoleWriter writer)
    : buffer_(writer), stream_(&buffer_), previous_(SetStandardOutput(&stream_)) {}

StandardOutputToConsole::~StandardOutputToConsole() {
  // The unfinished last line must go out while buffer_ still exists and before the previous
  // channel returns.
  stream_.flush();
  SetStandardOutput(previous_);
}

}  // namespace KESTREL
