#include "transport/transfer_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// The longest the loop sleeps when nothing happens; a new transfer wakes
// it at once.
constexpr int kIdlePollMs = 1000;

// One transfer handed to the loop. It lives on the stack of the thread
// that waits for it, which stays until `done`.
struct Pending {
  CURL* easy = nullptr;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  CURLcode code = CURLE_OK;
  // Set by the waiting thread when it stops waiting for the handle itself.
  std::atomic<bool> abandoned{false};

  // Called on the loop thread; the notification happens under the lock, so
  // the waiter cannot leave (and take this record with it) before it.
  void finish(CURLcode result) {
    std::lock_guard<std::mutex> lock(mutex);
    code = result;
    done = true;
    ended.notify_one();
  }

  bool waitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return ended.wait_for(lock, bound, [this] { return done; });
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [this] { return done; });
  }
};

// Marks `fd` close-on-exec when it is a socket.
void markSocketCloseOnExec(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A new multi handle. The library opens its wake-up socket pair without
// close-on-exec. A new socket pair takes the two lowest free descriptors:
// those two are found just before and marked afterwards, when they hold
// sockets then. The handle is made once per process.
CURLM* newMulti() {
  const int probes[2] = {open("/dev/null", O_RDONLY | O_CLOEXEC), open("/dev/null", O_RDONLY | O_CLOEXEC)};
  for (int fd : probes)
    if (fd >= 0) close(fd);
  CURLM* multi = curl_multi_init();
  for (int fd : probes) markSocketCloseOnExec(fd);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  return multi;
}

class TransferLoop {
 public:
  TransferLoop() : multi_(newMulti()) {
    std::thread thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "transport");
    thread.detach();
  }

  void submit(Pending* p) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      incoming_.push_back(p);
    }
    curl_multi_wakeup(multi_);
  }

  void abandon(Pending* p) {
    p->abandoned.store(true);
    abandonRequests_.fetch_add(1);
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      admit();
      dropAbandoned();
      int running = 0;
      curl_multi_perform(multi_, &running);
      finishEnded();
      curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
    }
  }

  void admit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      admitting_.swap(incoming_);
    }
    for (Pending* p : admitting_) {
      if (p->abandoned.load()) {
        p->finish(CURLE_OPERATION_TIMEDOUT);
      } else if (curl_multi_add_handle(multi_, p->easy) != CURLM_OK) {
        p->finish(CURLE_FAILED_INIT);
      } else {
        active_.insert(p);
      }
    }
    admitting_.clear();
  }

  // Ends the transfers whose waiters gave up; looks only when one did.
  void dropAbandoned() {
    const unsigned requests = abandonRequests_.load();
    if (requests == abandonsSeen_) return;
    abandonsSeen_ = requests;
    std::vector<Pending*> dropped;
    for (Pending* p : active_)
      if (p->abandoned.load()) dropped.push_back(p);
    for (Pending* p : dropped) end(p, CURLE_OPERATION_TIMEDOUT);
  }

  void finishEnded() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Pending* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
      // The message is gone once its handle leaves the multi handle.
      const CURLcode result = msg->data.result;
      if (p) end(p, result);
    }
  }

  void end(Pending* p, CURLcode result) {
    curl_multi_remove_handle(multi_, p->easy);
    active_.erase(p);
    p->finish(result);
  }

  CURLM* const multi_;
  std::mutex mutex_;  // guards incoming_
  std::vector<Pending*> incoming_;
  std::atomic<unsigned> abandonRequests_{0};
  // The loop thread's own.
  std::vector<Pending*> admitting_;
  std::unordered_set<Pending*> active_;
  unsigned abandonsSeen_ = 0;
};

TransferLoop& transferLoop() {
  // Never destroyed: waiting threads may still run while the process ends.
  static TransferLoop* loop = [] {
    initCurl();
    return new TransferLoop;
  }();
  return *loop;
}

}  // namespace

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void startTransferLoop() { transferLoop(); }

ConnectionPool::ConnectionPool() {
  initCurl();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionPool::~ConnectionPool() {
  if (share_) curl_share_cleanup(share_);
}

void ConnectionPool::attach(CURL* easy) { curl_easy_setopt(easy, CURLOPT_SHARE, share_); }

void ConnectionPool::lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<ConnectionPool*>(pool)->locks_[data].lock();
}

void ConnectionPool::unlock(CURL*, curl_lock_data data, void* pool) {
  static_cast<ConnectionPool*>(pool)->locks_[data].unlock();
}

CURLcode runTransfer(CURL* easy, std::chrono::milliseconds bound) {
  TransferLoop& loop = transferLoop();
  Pending pending;
  pending.easy = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &pending);
  loop.submit(&pending);
  if (!pending.waitFor(bound)) {
    loop.abandon(&pending);
    pending.wait();
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
  return pending.code;
}
