// Small text helpers shared by every layer: UTF-8 sequences, hexadecimal
// digits and percent-encoding, HTML text, prefixes without regard to case,
// the text of a system error, a comparison of secrets, a look-up in a list
// and a time in RFC 3339.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// `text` as any reader of UTF-8 takes it whole: each byte that starts no
// valid sequence, and each NUL, becomes U+FFFD.
std::string validUtf8(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it
// starts with none: a stray or missing continuation byte, an overlong form,
// a surrogate or a value past U+10FFFF. `*codePoint`, when given, receives
// the character.
size_t utf8Sequence(std::string_view text, char32_t* codePoint = nullptr);

// The longest beginning of `text` of at most `maxBytes` bytes that cuts no
// valid UTF-8 sequence in two (a stray byte counts as one character).
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);

// `text` fit for one log line, cut to at most `maxChars` characters (then
// ending in "…"): each control character written as an escape ("\n",
// "\x1b"), so that the text cannot start a line of its own.
std::string loggableText(std::string_view text, size_t maxChars = std::string_view::npos);

// The value of the hexadecimal digit `c`, or -1.
int hexDigitValue(char c);

// The value of the `count` hexadecimal digits at `at`, or -1 when `text`
// holds fewer there or any is no hexadecimal digit.
long hexNumberAt(std::string_view text, size_t at, size_t count);

// Appends the two hexadecimal digits of `byte`, in lower or upper case.
void appendHexByte(std::string& out, unsigned char byte, bool upper);

// Appends `byte` percent-encoded: '%' and two upper-case hexadecimal digits.
void appendPercentEncoded(std::string& out, unsigned char byte);

// `value` made fit to stand as one query value: every byte outside the
// unreserved set (letters, digits, "-", "_", ".", "~") percent-encoded.
std::string percentEncoded(std::string_view value);

// `text` with each "%XX" turned into its byte and each "+" into a blank, as
// the form encoding writes them; a '%' that starts no escape stays as it is.
std::string percentDecoded(std::string_view text);

// `text` as HTML text: the five characters with a meaning in markup ("&",
// "<", ">", '"', "'") become their character references.
std::string htmlText(std::string_view text);

// `text` as HTML text whose lines show as lines: as htmlText, and each
// "\n" also becomes "<br>\n", each "\r" is dropped.
std::string htmlLines(std::string_view text);

// True when `text` starts with `prefix`, ASCII letters compared without
// regard to case.
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// The system's description of error number `err`.
std::string errnoText(int err);
// "what: " and the description of error number `err`.
std::string errnoText(std::string_view what, int err);
// Sets `*out` to errnoText(what, err); false, for the caller to return.
bool failWithErrno(std::string* out, std::string_view what, int err);

// Whether `given` is `expected`, compared in a time that depends on the
// lengths alone: for tokens and keys a caller sends.
bool sameSecret(std::string_view given, std::string_view expected);

// Whether `value` is one of `list`.
bool listed(const std::vector<std::string>& list, std::string_view value);

// `when` in RFC 3339 with the local offset: "2026-12-16T20:00:00+08:00".
std::string rfc3339Local(std::time_t when);
