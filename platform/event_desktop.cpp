/*
 * Implements the dialog logic for EventDesktop. runModal creates a Modal, emits its opening event,
 * hands it to onReady and then blocks until end() is called, possibly from another thread. Each
 * Modal change updates its View under the Modal's own mutex, then forwards a transcript line
 * through event(), which takes the desktop's mutex, records the state in last_ and calls show.
 * Locks are therefore always taken Modal first, desktop second.
 */
#include "platform/event_desktop.h"

#include <algorithm>
#include <condition_variable>

namespace platform {

namespace {
// One event is one line: line breaks inside a text are written as \r and \n.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Only CR and LF are escaped; every other character is copied as it is.
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

class EventDesktop::Modal : public Dialog {
 public:
  explicit Modal(EventDesktop& desktop) : desktop_(desktop) {}

  void setStatus(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    view_.status = text;
    desktop_.event("status " + quoted(text), view_);
  }
  void setStep(int step) override {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
  }
  void step() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // step_ starts at 10, so ten calls from 0 reach 100. After setStep(30), the fourth call clamps
    // 120 to 100.
    view_.position = std::min(100, view_.position + step_);
    desktop_.event("progress " + std::to_string(view_.position), view_);
  }
  void end(int result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first end counts; later calls neither change the result nor emit an event.
    if (ended_) return;
    ended_ = true;
    result_ = result;
    desktop_.event("end " + std::to_string(result), view_);
    changed_.notify_all();
  }

  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    view_.status = "Installing driver...";
    desktop_.event("dialog " + quoted("Driver Installation") + " " + quoted(view_.status), view_);
  }
  int wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and an end() that arrived before wait began.
    changed_.wait(lock, [this] { return ended_; });
    return result_;
  }

 private:
  EventDesktop& desktop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  View view_;
  int step_ = 10;
  bool ended_ = false;
  int result_ = 0;
};

int EventDesktop::runModal(const std::function<void(Dialog&)>& onReady) {
  Modal modal(*this);
  modal.open();
  onReady(modal);
  // This blocks until something calls end on the dialog, either onReady itself or a thread it
  // started.
  return modal.wait();
}

void EventDesktop::messageBox(bool ownedByDialog, const std::string& text, const std::string& caption) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The desktop lock is held only while the box is shown and released before acknowledge, so
    // dialog events from other threads can continue while the box waits.
    showMessage("message " + std::string(ownedByDialog ? "dialog " : "none ") + quoted(caption) + " " + quoted(text),
                caption, text);
  }
  acknowledge();
}

void EventDesktop::event(const std::string& line, const View& view) {
  std::lock_guard<std::mutex> lock(mutex_);
  // last_ is what the default showMessage shows alongside a message box.
  last_ = view;
  show(line, view);
}

}  // namespace platform
