/*
 * Appends what is wrong with message formats, level colours and templates to the caller's report,
 * in that order. Each check runs whatever the others found, so one run shows all their problems.
 */
#include "service/check_messages.h"

#include "channels/channel_table.h"
#include "channels/destination.h"
#include "channels/level_colours.h"
#include "channels/message_formats.h"
#include "channels/message_template.h"
#include "service/check_config.h"

namespace {

// True when a WeCom robot destination sends rich messages and mentions
// mobile numbers.
bool robotRichWithMobiles(const Settings& s) {
  // Format and mobile numbers are read from the same destination's settings: a rich robot without
  // numbers beside a text robot with numbers gives no note.
  for (const Destination& to : destinationsOf(s, {wecomRobotChannel()}))
    if (formatOf(*to.settings, "wecom_robot") == "rich" && !to.settings->qywxMentionedMobiles.empty())
      return true;
  return false;
}

}  // namespace

void judgeMessages(const Settings& s, ConfigReport& report) {
  for (std::string& problem : formatProblems(s)) report.problems.push_back(std::move(problem));
  for (std::string& problem : levelColourProblems(s.levelColours))
    report.problems.push_back(std::move(problem));
  // readMessageTemplates needs settings it may write to, so it gets a copy that is dropped
  // afterwards.
  Settings read = s;
  std::string err;
  if (!readMessageTemplates(&read, &err)) report.problems.push_back(err);
  if (robotRichWithMobiles(s))
    report.status.push_back(
        "note: qywxFormat=rich: a WeCom robot message that mentions qywxMentionedMobiles goes as text, since "
        "markdown cannot mention mobile numbers");
}
