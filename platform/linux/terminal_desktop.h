// The dialog on the terminal: the status text and a progress bar on standard
// output, message boxes printed (waiting for Enter only when standard input
// is a terminal). Every event is also appended as one line to the transcript
// file named by PELLMARK_UI_TRANSCRIPT.
#pragma once

#include <string>

#include "platform/event_desktop.h"

namespace platform {

class TerminalDesktop : public EventDesktop {
 public:
  TerminalDesktop();

 protected:
  void show(const std::string& event, const View& view) override;
  void showMessage(const std::string& event, const std::string& caption, const std::string& text) override;
  void acknowledge() override;

 private:
  void record(const std::string& event);

  std::string transcript_;
  bool interactive_;
  bool redraw_;  // standard output is a terminal: the bar is redrawn in place
};

}  // namespace platform
