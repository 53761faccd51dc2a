// What every fuzz target shares: a property check that stops the run with
// the property's text, so that libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/text.h"

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, \
                   #cond);                                                     \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

// True when the whole of `text` is valid UTF-8.
inline bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    size_t len = utf8Sequence(text);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}
