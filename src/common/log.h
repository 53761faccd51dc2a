// The process-wide line log: every line goes to standard output and to the
// day's file under the log directory, with the prefix "[kestrix-msg]", the
// local date and time and the source location of the writing call.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

// Seconds in a day; the retention rule counts ages in these units.
inline constexpr int64_t diff_time = 86400;

// Sets the log up for the directory `path` (which ends with "/"), or
// re-points it to the file of the current local day.
void InitLog(const std::string& path);

// True while the day's file is open for writing.
bool logFileOpen();

// Removes entries of `path` named "*.log" whose age exceeds `logDays` days
// (decimal text; empty means "30").
void DelHisLogFiles(const std::string& path, const std::string& logDays);
// The same with the current time, in seconds since the epoch, handed in.
void DelHisLogFilesAt(const std::string& path, const std::string& logDays, int64_t now);

// While it lives, every line the calling thread logs carries `text` right
// before its message, as a named destination marks its lines ("[db] ").
// Scopes nest: the inner one's text stands alone until it ends.
class ScopedLogPrefix {
 public:
  explicit ScopedLogPrefix(std::string text);
  ~ScopedLogPrefix();
  ScopedLogPrefix(const ScopedLogPrefix&) = delete;
  ScopedLogPrefix& operator=(const ScopedLogPrefix&) = delete;

 private:
  std::string outer_;
};

// True when the file-system status of `f` can be read, or the failure to
// read it says that the path exists.
bool isExist(const std::string& f);

// Creates `path` with its missing parents (mode 0777). Returns false with
// the error text, which it has already logged, in `*err`.
bool createDir(const std::string& path, std::string* err);

namespace logdetail {

using Buffer = fmt::memory_buffer;

// Starts a line in this thread's buffer: prefix, date, time and the source
// location once the log is set up; date and time before that.
Buffer& beginLine(const std::source_location& loc);
// Ends the line (a line feed unless it already ends with one) and writes it
// to every output under the log's lock.
void endLine(Buffer& line);

inline void append(Buffer& b, std::string_view s) { b.append(s.data(), s.data() + s.size()); }
inline void append(Buffer& b, const char* s) { append(b, std::string_view(s)); }
inline void append(Buffer& b, const std::string& s) { append(b, std::string_view(s)); }
inline void append(Buffer& b, const std::exception& e) { append(b, std::string_view(e.what())); }
inline void append(Buffer& b, const std::error_code& e) { append(b, e.message()); }
inline void append(Buffer& b, bool v) { append(b, v ? "true" : "false"); }
template <typename T>
  requires std::is_arithmetic_v<T>
void append(Buffer& b, T v) {
  fmt::format_to(std::back_inserter(b), "{}", v);
}

// Fills a format text: "%v", "%s" and "%d" take the next value in its plain
// text form, "%%" is a percent sign; any other byte is copied.
void formatInto(Buffer& b, std::string_view format, const std::string_view* values, size_t count);

template <typename T>
std::string_view plainText(const T& v, std::string& storage) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v);
  } else {
    Buffer tmp;
    append(tmp, v);
    storage.assign(tmp.data(), tmp.size());
    return storage;
  }
}

}  // namespace logdetail

namespace logdetail {

template <typename... Ts>
void writeLine(const std::source_location& loc, const Ts&... operands) {
  Buffer& line = beginLine(loc);
  bool first = true;
  ((first ? void() : line.push_back(' '), first = false, append(line, operands)), ...);
  line.push_back('\n');
  endLine(line);
}

template <typename... Ts>
void writeFormat(const std::source_location& loc, std::string_view format, const Ts&... values) {
  std::string storage[sizeof...(Ts) + 1];
  size_t i = 0;
  std::string_view texts[sizeof...(Ts) + 1] = {plainText(values, storage[i++])..., std::string_view()};
  Buffer& line = beginLine(loc);
  formatInto(line, format, texts, sizeof...(Ts));
  endLine(line);
}

}  // namespace logdetail

// logLine(a, b, ...): the operands in their plain text form joined by one
// blank, always followed by a line feed. A macro, so that the line carries
// the source location of the call itself.
#define logLine(...) ::logdetail::writeLine(std::source_location::current(), __VA_ARGS__)

// logFormat(format, values...): the format text with its placeholders
// filled; a line feed is added only when the result lacks one.
#define logFormat(...) ::logdetail::writeFormat(std::source_location::current(), __VA_ARGS__)
