#include "transport/transfer_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "common/threads.h"

namespace {

// The longest the loop sleeps when nothing happens; a new transfer wakes
// it at once.
constexpr int kIdlePollMs = 1000;
constexpr int kEventsPerWait = 256;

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

// A new multi handle. The library's own wake-up socket pair is opened
// without close-on-exec; that is harmless, since a child process starts
// with every descriptor from 3 up closed (transport/subprocess).
CURLM* newMulti() {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  return multi;
}

// The loop: curl says which sockets it waits for and when its next timer
// runs out; one epoll set watches those sockets and an eventfd that wakes
// the loop for new transfers. Only the sockets that are ready and the
// timers that ran out are worked on, so a wake-up costs the same with ten
// transfers in flight as with thousands.
class TransferLoop {
 public:
  TransferLoop()
      : multi_(newMulti()),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    watch(wake_.get(), EPOLLIN);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // Starts the loop's thread unless it runs already. False with the
  // reason when the system refuses it; the next transfer tries again.
  bool ensureRunning(std::string* err) {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (!running_) running_ = startDetachedThread([this] { run(); }, err);
    return running_;
  }

  void submit(Pending* p) {
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wasEmpty = incoming_.empty();
      incoming_.push_back(p);
    }
    // The loop takes the whole queue at once: one wake-up serves all.
    if (wasEmpty) wake();
  }

  void abandon(Pending* p) {
    p->abandoned.store(true);
    abandonRequests_.fetch_add(1);
    wake();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "transport");
    epoll_event events[kEventsPerWait];
    for (;;) {
      const int n = epoll_wait(epoll_.get(), events, kEventsPerWait, waitMs());
      for (int i = 0; i < n; ++i) onReady(events[i]);
      admit();
      dropAbandoned();
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) act(CURL_SOCKET_TIMEOUT, 0);
      finishEnded();
    }
  }

  void onReady(const epoll_event& ev) {
    if (ev.data.fd != wake_.get()) return act(ev.data.fd, selectFlags(ev.events));
    // One read takes the eventfd's whole count.
    uint64_t count;
    ssize_t got = ::read(wake_.get(), &count, sizeof count);
    (void)got;
  }

  void wake() {
    const uint64_t one = 1;
    ssize_t written = ::write(wake_.get(), &one, sizeof one);
    (void)written;  // a full counter wakes the loop just as well
  }

  void watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_.get(), op, fd, &ev);
  }

  // How long epoll may wait: until curl's next timer, at most kIdlePollMs.
  int waitMs() const {
    if (!deadline_) return kIdlePollMs;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, kIdlePollMs));
  }

  static int selectFlags(uint32_t events) {
    int flags = 0;
    if (events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
    if (events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (events & EPOLLERR) flags |= CURL_CSELECT_ERR;
    return flags;
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
  }

  // Curl's wishes for one socket: what to wait for, or nothing any more.
  // A socket in the epoll set carries the loop as curl's socket pointer.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* loop, void* watched) {
    auto* self = static_cast<TransferLoop*>(loop);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    self->watch(fd, events, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
    if (!watched) curl_multi_assign(self->multi_, fd, self);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* loop) {
    auto* self = static_cast<TransferLoop*>(loop);
    if (timeoutMs < 0) {
      self->deadline_.reset();
    } else {
      self->deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  // While many transfers run, a pool keeps as many connections as there
  // are transfers, for the next ones to take; once they end, at most
  // kMaxIdleConnections.
  void capIdleConnections() {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max<long>(kMaxIdleConnections, active_.size()));
  }

  void admit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (incoming_.empty()) return;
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
    capIdleConnections();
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
    bool ended = false;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Pending* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
      // The message is gone once its handle leaves the multi handle.
      const CURLcode result = msg->data.result;
      if (p) end(p, result);
      ended = true;
    }
    if (ended) capIdleConnections();
  }

  void end(Pending* p, CURLcode result) {
    curl_multi_remove_handle(multi_, p->easy);
    active_.erase(p);
    p->finish(result);
  }

  CURLM* const multi_;
  const Fd epoll_;
  const Fd wake_;
  std::mutex startMutex_;  // guards running_
  bool running_ = false;
  std::mutex mutex_;  // guards incoming_
  std::vector<Pending*> incoming_;
  std::atomic<unsigned> abandonRequests_{0};
  // The loop thread's own.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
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
  std::string err;
  if (!loop.ensureRunning(&err)) {
    logLine("http: cannot start the transport thread, the request fails:", err);
    return CURLE_FAILED_INIT;
  }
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
