// The first base of every pipeline stage: the connection's log buffer, which
// each stage thread attaches to itself when it starts, so that the stage's
// log lines reach the server like those of the connection thread.
#pragma once

#include "qon/exceptions.h"
#include "qon/latch.h"
#include "winutil/logger.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

class RequestThread {
 public:
  explicit RequestThread(std::shared_ptr<winutil::NetLogger> logger);
  RequestThread(const RequestThread&) = delete;
  RequestThread& operator=(const RequestThread&) = delete;
  virtual ~RequestThread();

 protected:
  void attachLogger();

  std::shared_ptr<winutil::NetLogger> logger;
};

// A qon stage of a request's pipeline: attaches the logger when its thread
// starts and keeps the failed flag that the request reads after the join.
// `Base` is a qon stage type whose constructor takes its channels, then the
// start latch.
template <class Base>
class RequestStage : public RequestThread, public Base {
 public:
  template <class... Channels>
  RequestStage(std::shared_ptr<winutil::NetLogger> logger, qon::Latch& start,
               Channels&... channels)
      : RequestThread(std::move(logger)), Base(channels..., &start) {}

  void onStart() override { attachLogger(); }
  bool failed() override { return failedFlag; }

 protected:
  // Sets the failed flag and ends the stage: its thread body aborts its
  // channels, which ends the other stages in turn.
  [[noreturn]] void fail(const std::string& what) {
    failedFlag = true;
    throw qon::abort_exception(what);
  }

  // Atomic: a stage may fail on a worker thread of its own.
  std::atomic<bool> failedFlag{false};
};
