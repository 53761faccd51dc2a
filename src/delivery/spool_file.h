// One pending delivery as it stands on disk: the record, its JSON text and
// the reader that takes nothing in a file on trust.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/source_message.h"

// A delivery that failed for now (or waits for its channel's allowance) and
// will be tried again.
struct SpoolRecord {
  std::string channel;       // the channel's name in the channel table
  std::string content;       // the alert text
  std::string toUser;        // the recipient, for the channels that take one
  int attempts = 0;          // attempts made so far; 0 when none was made yet
  int64_t firstAttempt = 0;  // when the first attempt was due, ms since the epoch
  uint64_t sequence = 0;     // orders records of the same millisecond
  // The destination's name; empty for the channel's default destination.
  // Stored only when set, as is the level below.
  std::string destination;
  // The alert's warnLevel, kept for a destination that mentions people at
  // some levels only.
  std::string warnLevel;
  // The id of the alert in the recent alerts, which its retries update.
  // Stored only when set.
  std::string historyId;
  // The delivery's own id, unique in a cluster, so that moving it from the
  // spool into the cluster's database twice keeps it once. Stored only
  // when set.
  std::string id;
  // The alerts of a source's message, so that a retry renders the document
  // of the first attempt; null for the monitoring server's alerts. Stored
  // only when set, as one JSON text.
  std::shared_ptr<const SourceMessage> source;
};

// A fresh delivery id: 32 hex digits from the system's random source;
// empty when it has none to give.
std::string newDeliveryId();

// The largest spool file the reader takes: an alert body of the intake's
// 10 MiB cap, every byte written as a six-byte escape, with room to spare.
inline constexpr size_t kSpoolFileLimit = size_t{64} << 20;

// The file name of `record`, unique among the records of one spool: its
// first attempt, sequence and channel, a named destination's name after a
// dot, followed by ".json".
std::string spoolFileName(const SpoolRecord& record);

// The record as one JSON object. False with the reason when the text cannot
// be written as JSON (it is not UTF-8).
bool encodeSpoolRecord(const SpoolRecord& record, std::string* text, std::string* err);

// Reads one record from a file's text. Every member must be present with
// its type and a sane value; anything else is refused with the reason.
bool decodeSpoolRecord(std::string_view text, SpoolRecord* record, std::string* err);

// A source's message as the one JSON text a record stores (the cluster's
// database keeps the same). False with the reason when it cannot be
// written as JSON (it is not UTF-8).
bool encodeSourceMessage(const SourceMessage& message, std::string* text, std::string* err);

// Reads what encodeSourceMessage wrote; anything else is refused with the
// reason.
bool decodeSourceMessage(const std::string& text, std::shared_ptr<const SourceMessage>* message,
                         std::string* err);
