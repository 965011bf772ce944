// The standard output stream sent to the host console, as the gateway does in a real host: the
// text arrives whole lines at a time, a flush sends what is left, and nothing is lost or
// reordered against the console's own prints when the console writer flushes the stream first.
#include "gateway/ConsoleStream.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace KESTREL {
namespace {

std::vector<std::string> g_pieces;

void Collect(const char* text) { g_pieces.emplace_back(text); }

TEST(ConsoleStream, SendsWholeLinesAndTheRestOnAFlush) {
  g_pieces.clear();
  std::ostringstream unused;
  {
    StreamToConsole redirect(unused, Collect);
    unused << "GENERAL PARAMETERS:" << std::endl;
    unused << "Tolerance     :" << 1e-06 << "[YES]";
    EXPECT_EQ(g_pieces.size(), 1u);  // the unfinished line waits
    unused << ",\t"
           << "last\nfirst of the next" << std::flush;
    unused << "unterminated";
  }
  EXPECT_EQ(g_pieces,
            (std::vector<std::string>{"GENERAL PARAMETERS:\n", "Tolerance     :1e-06[YES],\tlast\n",
                                      "first of the next", "unterminated"}));
  // The stream has its own buffer back.
  unused << "x";
  EXPECT_EQ(unused.str(), "x");
}

std::ostringstream* g_stream = nullptr;

// A console writer that, like the gateway's, flushes the stream before it prints.
void ConsoleAfterStream(const char* text) {
  g_stream->flush();
  Collect((std::string("console:") + text).c_str());
}

TEST(ConsoleStream, KeepsTheOrderOfBothChannels) {
  g_pieces.clear();
  std::ostringstream stream;
  g_stream = &stream;
  {
    StreamToConsole redirect(stream, Collect);
    stream << "Warning: partial ";
    ConsoleAfterStream("i:1,f:...\n");
    stream << "line\n";
  }
  EXPECT_EQ(g_pieces,
            (std::vector<std::string>{"Warning: partial ", "console:i:1,f:...\n", "line\n"}));
}

}  // namespace
}  // namespace KESTREL
