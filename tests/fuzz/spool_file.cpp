// The retry spool's file reader over any file content: a file it takes
// holds a channel name fit for a file name, counts within their bounds and
// UTF-8 texts; written out again it reads back the same record, under a
// file name of one path component. Any record with UTF-8 texts survives
// writing and reading unchanged; one without is refused by the writer with
// a reason, never written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/spool_file.h"
#include "fuzz_check.h"

namespace {

bool sameRecord(const SpoolRecord& a, const SpoolRecord& b) {
  return a.channel == b.channel && a.content == b.content && a.toUser == b.toUser &&
         a.attempts == b.attempts && a.firstAttempt == b.firstAttempt && a.sequence == b.sequence;
}

bool isChannelName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!(c >= 'a' && c <= 'z') && c != '_') return false;
  return true;
}

void checkRoundTrip(const SpoolRecord& record) {
  std::string text, err;
  const bool writable = isValidUtf8(record.content) && isValidUtf8(record.toUser);
  const bool written = encodeSpoolRecord(record, &text, &err);
  FUZZ_CHECK(written == writable);
  if (!written) {
    FUZZ_CHECK(!err.empty());
    return;
  }
  SpoolRecord back;
  FUZZ_CHECK(decodeSpoolRecord(text, &back, &err));
  FUZZ_CHECK(sameRecord(back, record));
  const std::string name = spoolFileName(record);
  FUZZ_CHECK(name.find('/') == std::string::npos && name.size() > 5);
  FUZZ_CHECK(name.compare(name.size() - 5, 5, ".json") == 0);
}

// A record made of the input's pieces, for the writer's side.
SpoolRecord recordFrom(std::string_view data) {
  SpoolRecord r;
  r.channel = "feishu";
  const size_t cut = data.find('\0');
  r.content = std::string(data.substr(0, cut));
  if (cut != std::string_view::npos) r.toUser = std::string(data.substr(cut + 1));
  r.attempts = static_cast<int>(data.size() % 1000);
  r.firstAttempt = static_cast<int64_t>(data.size()) * 1'000'003;
  r.sequence = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SpoolRecord record;
  std::string err;
  if (decodeSpoolRecord(text, &record, &err)) {
    FUZZ_CHECK(isChannelName(record.channel));
    FUZZ_CHECK(record.attempts >= 0 && record.attempts <= 1'000'000);
    FUZZ_CHECK(record.firstAttempt >= 0 && record.firstAttempt <= 253'402'300'800'000);
    FUZZ_CHECK(isValidUtf8(record.content) && isValidUtf8(record.toUser));
    checkRoundTrip(record);
  } else {
    FUZZ_CHECK(!err.empty());
    FUZZ_CHECK(sameRecord(record, SpoolRecord{}));
  }
  checkRoundTrip(recordFrom(text));
  return 0;
}
