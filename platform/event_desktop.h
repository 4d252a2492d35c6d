// The dialog's logic for desktops that show it as a stream of events: each
// change becomes one transcript line, handed to `show` with the dialog's
// state after it.
#pragma once

#include <mutex>

#include "platform/dialog.h"

namespace platform {

class EventDesktop : public Desktop {
 public:
  int runModal(const std::function<void(Dialog&)>& onReady) override;
  void messageBox(bool ownedByDialog, const std::string& text, const std::string& caption) override;

 protected:
  struct View {
    std::string status;
    int position = 0;
  };
  // Called under the desktop's lock, one event at a time.
  virtual void show(const std::string& event, const View& view) = 0;
  // A message box's event; by default shown like the dialog's events.
  virtual void showMessage(const std::string& event, const std::string& /*caption*/, const std::string& /*text*/) {
    show(event, last_);
  }
  // Returns once the user acknowledged a message box (called without the lock).
  virtual void acknowledge() = 0;

 private:
  class Modal;
  void event(const std::string& line, const View& view);

  std::mutex mutex_;
  View last_;  // the dialog's latest state
};

}  // namespace platform
