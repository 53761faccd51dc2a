// The one event loop of every outbound HTTP request: one libcurl multi
// handle driven by one transport thread, which the first transfer starts.
// A caller prepares an easy handle,
// hands it over and waits for its end; the loop moves the bytes of every
// transfer at once. Open connections and TLS sessions live in connection
// pools (libcurl share handles), so they outlast the transfers that opened
// them.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>

// Initialises libcurl for the process. Safe to call from any thread and any
// number of times.
void initCurl();

// A pool of open connections and TLS sessions for the transfers that name
// it. A connection serves one transfer at a time; when a transfer ends, its
// connection stays open here for the next transfer to the same place, with
// the same proxy. While many transfers run, a pool keeps up to one
// connection per transfer in flight; once they end, it closes the oldest
// idle ones down to kMaxIdleConnections as transfers return theirs.
class ConnectionPool {
 public:
  ConnectionPool();
  // Closes the idle connections. No easy handle may still name the pool.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Lets `easy` take its connection from this pool and leave it here.
  void attach(CURL* easy);

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* pool);
  static void unlock(CURL*, curl_lock_data data, void* pool);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Idle connections a pool keeps open; the oldest goes first.
inline constexpr long kMaxIdleConnections = 4;

// Runs the prepared `easy` on the transport thread and waits for its end;
// returns its result. The handle's own time-out ends it; `bound` only
// guards against a transfer that never ends: past it, the transfer is taken
// off the loop and the result is CURLE_OPERATION_TIMEDOUT. Any number of
// threads may wait at once, each for its own handle.
CURLcode runTransfer(CURL* easy, std::chrono::milliseconds bound);
