#include "transport/io_threads.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "common/log.h"

unsigned ioThreadCount() { return std::max(2u, std::thread::hardware_concurrency()); }

IoThreads::IoThreads(unsigned count) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    loops_.push_back(std::make_unique<Loop>());
    Loop& loop = *loops_.back();
    loop.thread = std::thread([&loop] { run(loop.context); });
    pthread_setname_np(loop.thread.native_handle(), "io");
  }
}

IoThreads::~IoThreads() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) loop->thread.join();
}

boost::asio::io_context& IoThreads::next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

// An error that escapes a connection's work is logged; the connection it
// came from is gone with it, and the thread goes on with the others.
void IoThreads::run(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logLine(e.what());
    } catch (...) {
      logLine("unknown error");
    }
  }
}
