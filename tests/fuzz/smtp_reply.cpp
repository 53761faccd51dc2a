// The SMTP reply reader over any server output, cut into lines at LF (a CR
// before it dropped) as the connection does: a line is taken exactly when
// it is three digits from 100 up, alone or followed by ' ' or '-', with the
// code of the reply's first line; a finished reply holds that code and the
// texts of its lines joined by LF; a refused line always says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "transport/smtp_connection.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a well-formed reply line, or 0.
int wellFormedCode(std::string_view line) {
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) return 0;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return code >= 100 ? code : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  SmtpReply reply;
  std::string expectedText;
  bool first = true;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const int code = wellFormedCode(line);
    const bool fits = code != 0 && (first || code == reply.code);
    const int codeBefore = reply.code;
    std::string err;
    const ReplyLine kind = addReplyLine(line, first, &reply, &err);
    if (!fits) {
      FUZZ_CHECK(kind == ReplyLine::Malformed);
      FUZZ_CHECK(err.rfind("smtp: ", 0) == 0);
      FUZZ_CHECK(reply.code == codeBefore);
      return 0;
    }
    const std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
    expectedText = first ? std::string(text) : expectedText + "\n" + std::string(text);
    FUZZ_CHECK(reply.code == code);
    FUZZ_CHECK(reply.text == expectedText);
    const bool more = line.size() > 3 && line[3] == '-';
    FUZZ_CHECK(kind == (more ? ReplyLine::More : ReplyLine::Last));
    if (!more) {
      // The next reply starts afresh.
      first = true;
      expectedText.clear();
      continue;
    }
    first = false;
  }
  return 0;
}
