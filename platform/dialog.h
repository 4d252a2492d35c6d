// The installer's progress dialog and message boxes.
#pragma once

#include <functional>
#include <string>

namespace platform {

// The controls of the running dialog: a status text and a progress bar with
// the range 0 to 100.
class Dialog {
 public:
  virtual ~Dialog() = default;
  virtual void setStatus(const std::string& text) = 0;
  virtual void setStep(int step) = 0;
  // Advances the bar by its step, at most to 100.
  virtual void step() = 0;
  // Ends the dialog: runModal returns `result`.
  virtual void end(int result) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows the dialog (caption "Driver Installation", status "Installing
  // driver...", bar at 0), calls onReady on it and returns the result once
  // the dialog was ended.
  virtual int runModal(const std::function<void(Dialog&)>& onReady) = 0;
  // A message box with one OK button; returns once it was acknowledged.
  virtual void messageBox(bool ownedByDialog, const std::string& text, const std::string& caption) = 0;
};

}  // namespace platform
