/*
 * Collects host console text in one global string. Each capture saves the enclosing text, starts
 * empty and restores both writer and text, so captures must end in reverse order.
 */
#include "support/Capture.h"

namespace KESTREL::testing {
namespace {

std::string g_console_text;

void AppendToConsoleText(const char* text) { g_console_text += text; }

}  // namespace

ConsoleCapture::ConsoleCapture()
    : previous_(SetHostConsole(AppendToConsoleText)), saved_(g_console_text) {
  g_console_text.clear();
}

ConsoleCapture::~ConsoleCapture() {
  SetHostConsole(previous_);
  g_console_text = saved_;
}

std::string ConsoleCapture::Text() const { return g_console_text; }

}  // namespace KESTREL::testing
