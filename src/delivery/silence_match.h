// One silence and whether it holds an alert back. Pure: no clock, no store.
//
// A silence sets up to four matchers and holds back an alert that every
// one it sets matches:
// - `groups` (split at ",", ";" and blanks, as an alert's groups are):
//   one of the alert's groups is listed, or "*" is;
// - `levels` (split the same way): the alert's warnLevel is listed;
// - `contains`: the alert's text holds it;
// - `labels`: every alert of a source's message carries each of these
//   labels with the same value. The monitoring server's alerts carry no
//   labels, so such a silence never holds them back.
// Names compare exactly after blanks are trimmed from both ends, as in
// routes. The server watch's outage text has no groups and no level, so
// only "*" or a matching `contains` holds it back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/alert.h"
#include "core/source_message.h"

struct Silence {
  std::string id;
  std::string groups;
  std::string levels;
  std::string contains;
  LabelList labels;                             // sorted by name
  std::chrono::system_clock::time_point until;  // ends then
  std::string comment;
  // Who made it, as they named themselves (free text; empty when unsaid).
  std::string createdBy;
  // When it was made; the epoch when unknown (a silence of an older file).
  std::chrono::system_clock::time_point created;
  // `groups` and `levels` split, once, by splitSilenceLists(); until then
  // each match splits them anew.
  bool listsSplit = false;
  std::vector<std::string> groupList;
  std::vector<std::string> levelList;
};

// Splits the lists of `silence` for the matches to come.
void splitSilenceLists(Silence* silence);

// A silence's list ("db;web mq") as its names.
std::vector<std::string> silenceList(std::string_view text);

// True when every matcher `silence` sets matches `alert`; false when it
// sets none.
bool silenceMatches(const Silence& silence, const ResDataSlice& alert);

// True when `silence` sets at least one matcher: a listed group or level,
// a non-empty `contains` or a label.
bool setsAnyMatcher(const Silence& silence);
