#include "tools/command/ConsoleFilter.h"

#include <cstdio>

namespace KESTREL::tools {

bool IsCheckTableLine(const std::string& line) {
  int step = 0, read = 0;
  if (std::sscanf(line.c_str(), "i:%d,|eta|:%n", &step, &read) == 1 && read > 0) return true;
  for (const char* start : {"fx:", "CHECK GRADIENT:", "CHECK THE ACTION OF THE HESSIAN"}) {
    if (line.rfind(start, 0) == 0) return true;
  }
  // The explanation's sentences are the only tab-indented lines on that channel.
  return !line.empty() && line[0] == '\t';
}

CheckTableFilter::CheckTableFilter(std::ostream& out) : std::ostream(nullptr), buffer_(out) {
  rdbuf(&buffer_);
}

CheckTableFilter::~CheckTableFilter() { buffer_.Forward(); }

void CheckTableFilter::Buffer::Take(char c) {
  if (c != '\n') {
    line_ += c;
    return;
  }
  if (!IsCheckTableLine(line_)) out_ << line_ << '\n';
  line_.clear();
}

void CheckTableFilter::Buffer::Forward() {
  if (!line_.empty() && !IsCheckTableLine(line_)) out_ << line_;
  line_.clear();
  out_.flush();
}

CheckTableFilter::Buffer::int_type CheckTableFilter::Buffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) Take(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

std::streamsize CheckTableFilter::Buffer::xsputn(const char* text, std::streamsize count) {
  for (std::streamsize k = 0; k < count; ++k) Take(text[k]);
  return count;
}

int CheckTableFilter::Buffer::sync() {
  // A flush forwards whole lines only: a part line may still turn out to be a table's.
  out_.flush();
  return 0;
}

}  // namespace KESTREL::tools
