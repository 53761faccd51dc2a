/*
 * Changes one variable by copying the list of entry pointers without it and appending a new entry;
 * both lists share the other strings.
 */
#include "common/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

bool holdsName(const char* entry, const std::string& name) {
  // A match proves the entry long enough to index; the "=" then rejects longer names, such as
  // "ab=1" for "a".
  return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

void setEnvironmentVariable(const std::string& name, const std::string& value) {
  std::unique_lock<std::shared_mutex> lock(environmentLock());
  const char* current = std::getenv(name.c_str());
  if (current != nullptr && value == current) return;
  size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  // Two extra slots, for the new entry and the closing null, suffice even when no old entry is
  // dropped.
  auto** list = static_cast<char**>(std::malloc((count + 2) * sizeof(char*)));
  std::string text = name + "=" + value;
  char* entry = strdup(text.c_str());
  if (list == nullptr || entry == nullptr) {
    std::free(list);
    std::free(entry);
    throw std::bad_alloc();
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i)
    if (!holdsName(environ[i], name)) list[kept++] = environ[i];
  list[kept++] = entry;
  list[kept] = nullptr;
  // The old list stays allocated: a reader on another thread may be
  // walking it right now.
  __atomic_store_n(&environ, list, __ATOMIC_RELEASE);
}
