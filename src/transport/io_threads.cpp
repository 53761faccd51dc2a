#include "transport/io_threads.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "common/log.h"

unsigned ioThreadCount() { return std::max(2u, std::thread::hardware_concurrency()); }

IoThreads::IoThreads(unsigned count)
    : context_(static_cast<int>(count)), work_(boost::asio::make_work_guard(context_)) {
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), "io");
  }
}

IoThreads::~IoThreads() {
  work_.reset();
  context_.stop();
  for (std::thread& t : threads_) t.join();
}

// An error that escapes a connection's work is logged; the connection it
// came from is gone with it, and the thread goes on with the others.
void IoThreads::run() {
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      logLine(e.what());
    } catch (...) {
      logLine("unknown error");
    }
  }
}
