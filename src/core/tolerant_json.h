// The JSON reading the alert record and the WeCom token answer share: a
// document is never refused for its encoding or for a number the parser
// cannot hold, and keys are matched to field names without regard to case.
// Also the reading of escape sequences that the chat documents' text
// insertion shares with it.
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

// The escape sequence that a backslash in the text of a JSON string starts.
struct JsonEscape {
  enum Kind {
    Invalid,        // no escape: the backslash alone (length 1)
    Plain,          // one of \" \\ \/ \b \f \n \r \t, or \u and four hex digits
                    // naming no surrogate
    SurrogatePair,  // \u high surrogate directly followed by \u low surrogate
    LoneSurrogate,  // \u surrogate without its partner
  };
  Kind kind;
  size_t length;  // the bytes it covers, from the backslash on
};

// The escape at `at`, where `text` holds a backslash.
JsonEscape jsonEscapeAt(std::string_view text, size_t at);
