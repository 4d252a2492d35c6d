/*
 * Prints the dialog on standard output, redrawing the progress line in place only when output is a
 * terminal, and appends each event name to the transcript file when one is set.
 */
#include "platform/linux/terminal_desktop.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace platform {

TerminalDesktop::TerminalDesktop() : interactive_(::isatty(STDIN_FILENO) == 1), redraw_(::isatty(STDOUT_FILENO) == 1) {
  if (const char* path = std::getenv("PELLMARK_UI_TRANSCRIPT")) transcript_ = path;
}

void TerminalDesktop::record(const std::string& event) {
  if (transcript_.empty()) return;
  // The file is opened and closed for every event, so each line is written out as soon as it is
  // recorded; if the open fails the event is dropped.
  if (std::FILE* f = std::fopen(transcript_.c_str(), "a")) {
    std::fprintf(f, "%s\n", event.c_str());
    std::fclose(f);
  }
}

void TerminalDesktop::show(const std::string& event, const View& view) {
  record(event);
  constexpr int width = 40;
  // With position 50 the 40-column bar gets 20 '#' and 20 blanks.
  const int filled = view.position * width / 100;
  const std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "]";
  std::cout << (redraw_ ? "\r\033[K" : "") << view.status << " " << bar << " " << view.position << "%";
  // On a terminal the line is ended only for an event starting with "end ", so the final bar stays
  // on screen.
  if (!redraw_ || event.rfind("end ", 0) == 0) std::cout << '\n';
  std::cout.flush();
}

void TerminalDesktop::showMessage(const std::string& event, const std::string& caption, const std::string& text) {
  record(event);
  std::cout << (redraw_ ? "\n" : "") << caption << ": " << text << std::endl;
}

void TerminalDesktop::acknowledge() {
  if (!interactive_) return;
  std::cout << "Press Enter to continue" << std::endl;
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace platform
