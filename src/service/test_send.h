// kestrix-msg --test-send TEXT: one alert with the given text and no
// recipient, to every destination that is on, and what became of it on
// each. Opens no port and keeps nothing for later.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "channels/channel_table.h"

// What one destination made of the test text.
struct TestSendResult {
  std::string kind;  // the channel kind
  std::string name;  // the destination's name; empty for the default one
  Delivery delivery;
  // False when the robot's pace held it back: it was not called.
  bool called = true;
};

// One destination: its channel kind and its name (empty for the default).
struct DestinationChoice {
  std::string kind;
  std::string name;
};

// Sends `text` once to every destination of `table` that the settings
// record switches on, whatever its route, or to the one of `only`; one
// result per destination, in calling order. Empty when none is on. With
// retries on, the robots are paced as for an alert.
std::vector<TestSendResult> testSendResults(const std::string& text, const ChannelTable& table,
                                            const std::optional<DestinationChoice>& only = std::nullopt);

// Sends as testSendResults does and appends one line per destination to
// `out`: its name ("dingtalk", or "db dingtalk" for a named one), its
// outcome and, when there is one, the reason in parentheses.
// Returns 0 when every destination delivered, 1 otherwise or when none is
// on.
int testSend(const std::string& text, const ChannelTable& table, std::string& out);

// The command: reads the settings file at `path` as start-up does, sends
// through the real channels and prints the lines to standard output.
int runTestSend(const std::string& text, const std::string& path);
