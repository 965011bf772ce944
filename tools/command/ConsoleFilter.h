// Hiding the module's raw gradient-check tables in the kestrel command's default output: the
// command prints the module's judgement of them instead, and -v shows them as they are.
//
// The module prints a table row per step on the host console ("i:N,|eta|:...") and, on the
// standard output channel, a cost line per step ("fx:...,fy:..., fx-fy:...") and the eight lines
// that explain the table ("CHECK GRADIENT:", tab-indented sentences, ...).
#ifndef KESTREL_TOOLS_COMMAND_CONSOLEFILTER_H
#define KESTREL_TOOLS_COMMAND_CONSOLEFILTER_H

#include <ostream>
#include <streambuf>
#include <string>

namespace KESTREL::tools {

// Whether a line (without its line end) belongs to a printed gradient-check table.
bool IsCheckTableLine(const std::string& line);

// A stream that forwards whole lines to `out` except those of a gradient-check table; what is
// left of a line is forwarded when the stream is flushed or destroyed.
class CheckTableFilter : public std::ostream {
 public:
  explicit CheckTableFilter(std::ostream& out);
  ~CheckTableFilter() override;
  CheckTableFilter(const CheckTableFilter&) = delete;
  CheckTableFilter& operator=(const CheckTableFilter&) = delete;

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::ostream& out) : out_(out) {}
    void Forward();  // the pending text, whole lines or not

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

   private:
    void Take(char c);
    std::ostream& out_;
    std::string line_;
  };
  Buffer buffer_;
};

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_CONSOLEFILTER_H
