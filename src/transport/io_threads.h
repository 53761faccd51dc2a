// The I/O threads of the service's listeners: a fixed set of threads, one
// per core and at least two, each running an event loop of its own. Every
// listener and every connection runs on them; none has a thread of its
// own. A connection stays on the loop it was given, so its steps never run
// at the same time and never wait for each other's thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

// One per core, at least two.
unsigned ioThreadCount();

class IoThreads {
 public:
  // Starts `count` threads, each running its loop until the object goes.
  explicit IoThreads(unsigned count = ioThreadCount());
  // Stops the loops and waits for the threads.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The loops in turn, for new connections.
  boost::asio::io_context& next();
  // The first loop, for the listeners themselves.
  boost::asio::io_context& first() { return loops_.front()->context; }

 private:
  struct Loop {
    Loop() : context(1), work(boost::asio::make_work_guard(context)) {}
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
  };
  static void run(boost::asio::io_context& context);

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> turn_{0};
};
