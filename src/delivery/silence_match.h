// One silence and whether it holds an alert back. Pure: no clock, no store.
//
// A silence sets up to three matchers and holds back an alert that every
// one it sets matches:
// - `groups` (split at ",", ";" and blanks, as an alert's groups are):
//   one of the alert's groups is listed, or "*" is;
// - `levels` (split the same way): the alert's warnLevel is listed;
// - `contains`: the alert's text holds it.
// Names compare exactly after blanks are trimmed from both ends, as in
// routes. The server watch's outage text has no groups and no level, so
// only "*" or a matching `contains` holds it back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/alert.h"

struct Silence {
  std::string id;
  std::string groups;
  std::string levels;
  std::string contains;
  std::chrono::system_clock::time_point until;  // ends then
  std::string comment;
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
// or a non-empty `contains`.
bool setsAnyMatcher(const Silence& silence);
