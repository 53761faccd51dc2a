// The I/O threads of the service's listeners: one event loop run by a fixed
// set of threads, one per core and at least two. Every listener and every
// connection runs on them; none has a thread of its own.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

// One per core, at least two.
unsigned ioThreadCount();

class IoThreads {
 public:
  // Starts `count` threads that run the loop until the object goes.
  explicit IoThreads(unsigned count = ioThreadCount());
  // Stops the loop and waits for the threads.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& context() { return context_; }

 private:
  void run();

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};
