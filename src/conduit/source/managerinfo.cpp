// The manager's document ("info" of "/"): the administrators and the queue settings out, the
// queue settings in; and a server group's document ("info" of a group node) out.
#include <cstring>

#include "datamodel/config/programcfg.h"
#include "datamodel/records/recordlists.h"
#include "foundation/logs/nrsyslog.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/managersession.h"
#include "src/conduit/source/xmlwriter.h"

namespace nrConduit {

namespace {
// Both records are cleared before the calls, so no caller sees stale fields, and a failure of
// either call throws the session's response text. The write path starts from this too: what a
// document leaves out keeps the value fetched here.
void fetchSettings(nrManagerApi2010& session, tagManagerSettings& settings, LogSettings& logs) {
  settings = tagManagerSettings{};
  logs = LogSettings{};
  if (!session.GetManagerSettings(&settings)) throwResponse(session);
  if (!session.GetManagerLogSettings(&logs)) throwResponse(session);
}

// The flags are tested from the most verbose down, so the first one set names the level. With none
// of the four set the answer is "error"; LogError itself is not consulted.
const char* logLevelName(const LogSettings& logs) {
  if (logs.LogDebugex) return "debugX";
  if (logs.LogDebug) return "debug";
  if (logs.LogInfo) return "info";
  if (logs.LogWarning) return "warning";
  return "error";
}
}  // namespace

std::string writeManagerInfo(nrManagerApi2010& session, const Rights& rights, const Caller& reader) {
  tagManagerSettings s;
  LogSettings logs;
  fetchSettings(session, s, logs);
  xmlTagWriter w;
  w.startTag("info");
  ConduitStrList names;
  // The default administrator counts for no connection of another machine, so such a reader
  // is given no name to act on.
  if (rights.configured() || reader.local()) {
    for (const auto& n : rights.administrators().names()) names.push_back(n.c_str());
  }
  // User names are the configuration's; escaped so that no name can break the document.
  if (rights.configured()) {
    w.write("administrators", joinList(names), true);
  } else {
    w.writeWithAttribute("administrators", "scope", "local", joinList(names));
  }
  w.startTag("config");
  // A count of 0 stands for retries being off, whatever count is stored: RetryFailedServers 0 with
  // RetryCount 5 is written as 0.
  w.writeInt("retryCount", s.RetryFailedServers ? s.RetryCount : 0);
  w.writeInt("timeBetweenRetriesMS", static_cast<int>(s.TimeBetweenRetries));
  w.writeInt("maxConcurrentJobs", s.MaxConcurrentAssignments);
  w.writeInt("forceSingleTaskProcessing", s.DontBlockTasks ? 1 : 0);
  // Five handling values fold into three words: 0 is "leave", 1 and 2 are "delete", the rest
  // "archive". Within a pair, the days elements below tell the variants apart.
  const char* completion = s.DefJobHandling == 0 ? "leave" : s.DefJobHandling <= 2 ? "delete" : "archive";
  w.write("onJobCompletion", completion, false);
  // Handling 3 is archiving without a day count and 1 is deleting without one, so 0 is written for
  // them even if the record still holds a number of days.
  w.writeInt("archiveDays", s.DefJobHandling == 3 ? 0 : static_cast<int>(s.ArchiveDays));
  w.writeInt("deleteDays", s.DefJobHandling == 1 ? 0 : static_cast<int>(s.DeleteDays));
  w.writeWide("mailServer", s.DefaultMailServer, true);
  w.write("logLevel", logLevelName(logs), false);
  w.endTag("config");
  w.endTag("info");
  return w.text();
}

// All changes are made on local copies and sent only at the end, so an unknown completion or log
// level throws before the manager has been given anything.
void readManagerConfig(nrManagerApi2010& session, const char* text) {
  nrXml document;
  xmlWrapper doc(document, text);
  doc.findPath("/config");
  tagManagerSettings s;
  LogSettings logs;
  fetchSettings(session, s, logs);
  int n = 0;
  if (doc.getInt("retryCount", n)) {
    s.RetryFailedServers = n != 0 ? 1 : 0;
    // Zero only switches retries off; the stored count stays in the record.
    if (n != 0) s.RetryCount = n;
  }
  if (doc.getInt("timeBetweenRetriesMS", n)) s.TimeBetweenRetries = static_cast<uint32_t>(n);
  if (doc.getInt("maxConcurrentJobs", n)) s.MaxConcurrentAssignments = n;
  if (doc.getInt("forceSingleTaskProcessing", n)) s.DontBlockTasks = n != 0 ? 1 : 0;
  // Both day counts must be read before onJobCompletion, which picks its handling value from them.
  if (doc.getInt("archiveDays", n)) s.ArchiveDays = static_cast<uint32_t>(n);
  if (doc.getInt("deleteDays", n)) s.DeleteDays = static_cast<uint32_t>(n);
  std::string value;
  if (doc.getValue("onJobCompletion", value)) {
    if (value == "leave") {
      s.DefJobHandling = 0;
    } else if (value == "archive") {
      // With archiveDays 7 "archive" becomes 4, with 0 it becomes 3; if the document has no
      // archiveDays, the fetched count decides. "delete" chooses between 2 and 1 in the same way.
      s.DefJobHandling = s.ArchiveDays != 0 ? 4 : 3;
    } else if (value == "delete") {
      s.DefJobHandling = s.DeleteDays != 0 ? 2 : 1;
    } else {
      const std::string message = format(msg::ChangeOnJobCompletionFailed(), value.c_str());
      ConduitServerAPI::logError(message.c_str(), __FILE__, __LINE__);
      throw Exception(message);
    }
  }
  if (doc.getValue("mailServer", value)) {
    // The cut is made after the conversion, so it counts wide characters, not UTF-8 bytes. wcsncpy
    // adds no terminator when the text fills all 255 places, hence the explicit zero at index 255.
    const std::wstring wide = toWide(value).substr(0, 255);
    std::wcsncpy(s.DefaultMailServer, wide.c_str(), 255);
    s.DefaultMailServer[255] = 0;
  }
  if (doc.getValue("logLevel", value)) {
    // Levels are cumulative: "info" sets the error, warning and info flags and clears both debug
    // flags, which logLevelName reads back as "info". Starting from a copy keeps any other fields
    // of the record.
    LogSettings next = logs;
    next.LogError = 1;
    next.LogWarning = next.LogInfo = next.LogDebug = next.LogDebugex = 0;
    if (value == "error") {
    } else if (value == "warning") {
      next.LogWarning = 1;
    } else if (value == "info") {
      next.LogWarning = next.LogInfo = 1;
    } else if (value == "debug") {
      next.LogWarning = next.LogInfo = next.LogDebug = 1;
    } else if (value == "debugX") {
      next.LogWarning = next.LogInfo = next.LogDebug = next.LogDebugex = 1;
    } else {
      const std::string message = format(msg::ChangeLogLevelFailed(), value.c_str());
      ConduitServerAPI::logError(message.c_str(), __FILE__, __LINE__);
      throw Exception(message);
    }
    logs = next;
  }
  // The records go out in two separate calls: if the second fails, the first has already been
  // accepted.
  if (!session.SetManagerSettings(&s)) throwResponse(session);
  if (!session.SetManagerLogSettings(&logs)) throwResponse(session);
}

// An id that names no known group throws in groupNameFromId, before the server list is requested.
std::string writeServerGroup(nrManagerApi2010& session, const char* id) {
  ServerGroups groups(session);
  const std::wstring name = groups.groupNameFromId(id);
  nrCServerGroup group;
  groups.GetServerGroup(name.c_str(), group);
  nrCServerList list;
  if (!session.GetServerList(list)) throwResponse(session);
  ConduitStrList members;
  // Membership is tested by handle while walking the manager's list, so the names come out in that
  // list's order.
  for (int i = 0; i < list.ListCount(); ++i) {
    if (group.HasServer(list[i].Handle)) members.push_back(toUtf8(list[i].Name).c_str());
  }
  xmlTagWriter w;
  w.startTag("info");
  w.write("name", toUtf8(name), true);
  w.write("servers", joinList(members), true);
  w.endTag("info");
  return w.text();
}

}  // namespace nrConduit
