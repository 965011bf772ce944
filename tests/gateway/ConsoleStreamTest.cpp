// The standard output channel sent to the host console, as the gateway does in a real host: the
// text arrives whole lines at a time, a flush sends what is left, and nothing is lost or
// reordered against the console's own prints when the console writer flushes the channel first.
#include "gateway/ConsoleStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KESTREL {
namespace {

std::vector<std::string> g_pieces;

void Collect(const char* text) { g_pieces.emplace_back(text); }

TEST(ConsoleStream, SendsWholeLinesAndTheRestOnAFlush) {
  g_pieces.clear();
  std::ostream* const before = &StandardOutput();
  {
    StandardOutputToConsole redirect(Collect);
    StandardOutput() << "GENERAL PARAMETERS:" << std::endl;
    StandardOutput() << "Tolerance     :" << 1e-06 << "[YES]";
    EXPECT_EQ(g_pieces.size(), 1u);  // the unfinished line waits
    StandardOutput() << ",\t"
                     << "last\nfirst of the next" << std::flush;
    StandardOutput() << "unterminated";
  }
  EXPECT_EQ(g_pieces,
            (std::vector<std::string>{"GENERAL PARAMETERS:\n", "Tolerance     :1e-06[YES],\tlast\n",
                                      "first of the next", "unterminated"}));
  // The channel is the one it was before.
  EXPECT_EQ(&StandardOutput(), before);
}

// A console writer that, like the gateway's, flushes the standard output channel before it
// prints.
void ConsoleAfterStream(const char* text) {
  StandardOutput().flush();
  Collect((std::string("console:") + text).c_str());
}

TEST(ConsoleStream, KeepsTheOrderOfBothChannels) {
  g_pieces.clear();
  {
    StandardOutputToConsole redirect(Collect);
    StandardOutput() << "Warning: partial ";
    ConsoleAfterStream("i:1,f:...\n");
    StandardOutput() << "line\n";
  }
  EXPECT_EQ(g_pieces,
            (std::vector<std::string>{"Warning: partial ", "console:i:1,f:...\n", "line\n"}));
}

}  // namespace
}  // namespace KESTREL
