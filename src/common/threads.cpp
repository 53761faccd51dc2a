/*
 * Starts threads and reports a failed start as false with a text. The overload with a stack size
 * uses pthreads directly, as std::thread cannot set one; the other builds on startThread. Both
 * paths consult refusedStarts first, which a RefuseThreadStarts object sets while it lives.
 */
#include "common/threads.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <system_error>

namespace {

// The errno value every start is refused with while a test asks for it;
// zero otherwise.
std::atomic<int> refusedStarts{0};

std::string errorText(int e) { return std::error_code(e, std::generic_category()).message(); }

void* runBody(void* arg) {
  // Takes over the function allocated by startDetachedThread and frees it once the body has
  // returned.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

bool startThread(std::function<void()> body, std::thread& thread, std::string* err) {
  if (int e = refusedStarts.load()) {
    *err = errorText(e);
    return false;
  }
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    *err = e.code().message();
    return false;
  }
  return true;
}

bool startDetachedThread(std::function<void()> body, std::string* err) {
  std::thread thread;
  if (!startThread(std::move(body), thread, err)) return false;
  // Needed before `thread` goes out of scope: destroying a joinable std::thread ends the process.
  thread.detach();
  return true;
}

bool startDetachedThread(std::function<void()> body, size_t stackBytes, std::string* err) {
  int e = refusedStarts.load();
  if (e == 0) {
    // On the heap, because the new thread may outlive this call.
    auto* arg = new std::function<void()>(std::move(body));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    e = pthread_create(&thread, &attr, runBody, arg);
    pthread_attr_destroy(&attr);
    if (e == 0) return true;
    // No thread started, so runBody will not free it.
    delete arg;
  }
  *err = errorText(e);
  return false;
}

RefuseThreadStarts::RefuseThreadStarts(int error) { refusedStarts.store(error); }

// Stores zero, not the earlier value, so the end of an inner object also lifts an outer one's
// refusal.
RefuseThreadStarts::~RefuseThreadStarts() { refusedStarts.store(0); }
