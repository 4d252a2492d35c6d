/*
 * Gives every stage its connection's net logger, set on the stage's own thread.
 */
#include "engine/request_thread.h"

RequestThread::RequestThread(std::shared_ptr<winutil::NetLogger> logger)
    : logger(std::move(logger)) {}

RequestThread::~RequestThread() = default;

void RequestThread::attachLogger() { winutil::Logger::instance()->setNetLogger(logger); }
