// SPDX-License-Identifier: MIT
#include <string>
#include <string_view>
#include <vector>

#include "host/base/numeric_compare.h"
#include "host/system/os_release.h"
#include "host/logging/syslog_line.h"
#include "host/base/utf8.h"
#include "plugin/cleanup_log.h"
#include "plugin/outcome_report.h"
#include "plugin/qazu_plugin.h"
#include "state/per_user_state.h"

namespace {

// Only the first two components count; a smaller component does not end the
// walk, so a downgrade of the first with a greater second still goes on.
bool isNewer(const std::optional<std::string>& current, const std::string& recorded) {
  if (!current) return false;
  auto now = vfhost::versionComponents(*current);
  auto then = vfhost::versionComponents(recorded);
  for (size_t i = 0; i < now.size() && i < 2; ++i) {
    if (i >= then.size()) return true;
    if (vfhost::compareNumericText(now[i], then[i]) > 0) return true;
  }
  return false;
}

}  // namespace

bool QazuPlugin::_versionCheckSaysDoNothing(const std::shared_ptr<VFPerUserState>& state) {
  std::optional<std::string> current = vfhost::productVersion();
  std::optional<std::string> recorded = state->lastCacheCleanupProductVersion();
  if (!recorded) recorded = state->lastPreLoginTasksPerformedVersion();

  if (!recorded) {
    vfhost::syslogLine(qazu::kCleanupLogPriority, "No version to compare");
  } else if (!isNewer(current, *recorded)) {
    // The recorded version comes from the user's preferences: escaped, so
    // that it stays one line of the log.
    vfhost::syslogLine(qazu::kCleanupLogPriority, "Cache cleanup skipped due to version check: (%s)",
                       vfhost::escapedForPeople(*recorded).c_str());
    return true;
  }
  state->setLastCacheCleanupProductVersion(current);
  gateStored_.store(state->writeToDefaults());
  return false;
}
