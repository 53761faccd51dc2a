/*
 * Sums up the alert sources' settings in one status line, then checks the two label names.
 * Problems come on top of the status line, which shows a bad label name as it was written.
 */
#include "service/check_sources.h"

#include <fmt/format.h>

#include "core/source_reader.h"

namespace {

// An empty name is no problem, since the status line then tells of the path alone or of severity.
void checkLabelName(const char* key, const std::string& value, std::vector<std::string>& problems) {
  if (!value.empty() && !validLabelName(value))
    problems.push_back(fmt::format("{} \"{}\" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*)", key, value));
}

}  // namespace

void judgeSources(const Settings& s, std::vector<std::string>& status, std::vector<std::string>& problems) {
  // Without any of their settings the paths take every notification as it
  // comes, and the report stays as it was.
  if (s.sourceGroupsLabel.empty() && s.sourceLevelLabel.empty() && s.sourceToken.empty() &&
      s.grafanaSigningSecret.empty())
    return;
  const std::string groups = s.sourceGroupsLabel.empty()
                                 ? "the path only"
                                 : fmt::format("the path, else label {}", s.sourceGroupsLabel);
  const std::string level = s.sourceLevelLabel.empty() ? "severity" : s.sourceLevelLabel;
  // With just sourceToken set, the line says groups from the path only, level from label severity,
  // token set and signature not required.
  status.push_back(fmt::format(
      "alert sources: /alertmanager and /grafana; groups from {}, level from label {}; token {}; Grafana "
      "signature {}",
      groups, level, s.sourceToken.empty() ? "not set (anyone may post)" : "set",
      s.grafanaSigningSecret.empty() ? "not required" : "required"));
  checkLabelName("sourceGroupsLabel", s.sourceGroupsLabel, problems);
  checkLabelName("sourceLevelLabel", s.sourceLevelLabel, problems);
}
