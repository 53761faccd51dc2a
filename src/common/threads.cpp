#include "common/threads.h"

#include <atomic>
#include <system_error>

namespace {

// The errno value every start is refused with while a test asks for it;
// zero otherwise.
std::atomic<int> refusedWith{0};

}  // namespace

bool startThread(std::function<void()> body, std::thread& thread, std::string* err) {
  if (int e = refusedWith.load()) {
    *err = std::error_code(e, std::generic_category()).message();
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
  thread.detach();
  return true;
}

RefuseThreadStarts::RefuseThreadStarts(int error) { refusedWith.store(error); }

RefuseThreadStarts::~RefuseThreadStarts() { refusedWith.store(0); }
