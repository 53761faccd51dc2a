// The JSON reading the alert record and the WeCom token answer share: a
// document is never refused for its encoding or for a number the parser
// cannot hold, and keys are matched to field names without regard to case.
#pragma once

#include <string>
#include <string_view>

// The text to hand the strict parser for `body`: invalid UTF-8 becomes
// U+FFFD per byte, an escaped UTF-16 surrogate without its partner becomes
// \ufffd, and a number too large for a double becomes 0. Returns `body`
// itself when nothing needs repair, else the repaired copy kept in
// `storage`.
std::string_view tolerantJsonText(std::string_view body, std::string& storage);

// True when `key` equals `name` (ASCII) under simple Unicode case folding:
// ASCII letters in either case, and the two non-ASCII letters that fold to
// ASCII ones, U+017F (long s) to s and U+212A (Kelvin sign) to k.
bool foldEquals(std::string_view key, std::string_view name);
