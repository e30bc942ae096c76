// The render servers' documents: one server's "info" (read; its description written), its
// weekly "schedule" (read and written), the "/servers" list, and a server group's "info"
// write (rename and membership). Texts are escaped (invisible for plain names).
#include "src/conduit/source/serverdocuments.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "datamodel/records/recordlists.h"
#include "foundation/system/libentry.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/xmlwriter.h"

namespace nrConduit {

namespace {

// The state is unsigned, so the one upper bound guards the table: 4 gives "suspended", while 5 or
// a stored -1 gives "unknown".
const char* serverStateName(uint32_t state) {
  static const char* const names[] = {"absent", "idle", "active", "error", "suspended"};
  return state <= 4 ? names[state] : "unknown";
}

// Rounds to two decimals, so 1.256 becomes "1.26". The largest finite float has 39 digits before
// the point, so 64 characters hold every value.
std::string perfIndexText(float index) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(index));
  return text;
}

// The description of the server's render module (the first module of type 2 with one).
std::string moduleDescription(nrManagerApi2010& session, tag_GMAC mac) {
  nrCModuleInfoList modules;
  // A failed module query gives an empty description instead of an exception, so writeServerInfo
  // still delivers the rest of its document.
  if (!session.GetServerModuleList(mac, modules)) return std::string();
  for (int i = 0; i < modules.ListCount(); ++i) {
    if (modules[i].Type == 2 && modules[i].Description[0] != 0) return toUtf8(modules[i].Description);
  }
  return std::string();
}

// Splits at every comma and keeps empty pieces and blanks: "a,,b" gives "a", "" and "b". An empty
// text gives one empty piece, never an empty vector, so callers must handle that case themselves.
std::vector<std::string> serverListPieces(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

[[noreturn]] void refuseServerName(const std::string& text) {
  ConduitServerAPI::logError(text.c_str(), __FILE__, __LINE__);
  throw Exception(text);
}

}  // namespace

// A server's name serves as its id too, so both elements carry the same text.
std::string writeServerInfo(nrManagerApi2010& session, nrCServer& server) {
  tag_nrServer& record = *server.Server();
  xmlTagWriter w;
  w.startTag("info");
  const std::string name = toUtf8(server.Name());
  w.write("name", name, true);
  w.write("id", name, true);
  w.write("state", serverStateName(record.CurStatus), false);
  // The cast shows a job handle of 0xFFFFFFFF as -1; writeServerList does the same, so both
  // documents agree.
  w.write("currentJobId", std::to_string(static_cast<int32_t>(record.CurrentJob)), false);
  w.write("perfIndex", perfIndexText(record.PerfIndex), false);
  w.write("description", moduleDescription(session, server.Handle()), true);
  w.startTag("plugins");
  for (int i = 0; i < server.PluginCount(); ++i) {
    FARMCORE_DESCRIPTOR plugin;
    // A plugin that cannot be read is left out, and the others are still written.
    if (!server.GetPlugin(i, plugin)) continue;
    w.startTag("plugin");
    w.writeWide("name", plugin.Name, true);
    w.writeInt("version", plugin.Version);
    w.writeWide("description", plugin.Description, true);
    const wchar_t* extra = plugin.Extra;
    if (extra != nullptr && extra[0] != 0) w.writeWide("private", extra, true);
    w.endTag("plugin");
  }
  w.endTag("plugins");
  w.endTag("info");
  return w.text();
}

// One fetched list supplies every field, descriptions included, so no server needs a module query
// of its own as in writeServerInfo. The plugins are one text here, not nested elements.
std::string writeServerList(nrManagerApi2010& session) {
  const ServerWorkList list = takeServerWList(session);
  xmlTagWriter w;
  w.startTag("info");
  for (const ServerWorkRecord& r : list) {
    w.startTag("server", true);
    const std::string name = toUtf8(r.Name);
    w.write("name", name, true);
    w.write("id", name, true);
    w.write("state", serverStateName(r.State), false);
    w.write("currentJobId", std::to_string(static_cast<int32_t>(r.CurrentJob)), false);
    w.write("perfIndex", perfIndexText(r.PerfIndex), false);
    w.write("description", toUtf8(r.Description), true);
    w.write("plugins", toUtf8(r.PlugNames), true);
    w.endTag("server");
  }
  w.endTag("info");
  return w.text();
}

void readServerInfo(nrManagerApi2010& session, nrCServer& server, const char* text) {
  nrXml document;
  xmlWrapper in(document, text);
  in.findPathIfExists("/info");
  std::string description;
  // A document without a description is accepted and changes nothing.
  if (!in.getValue("description", description)) return;
  if (!session.SetServerDescription(server.Handle(), toWide(description).c_str())) throwResponse(session);
}

// The seven day values become one comma-separated text in a bare "schedule" element, without the
// "info" wrapper of the other documents. Values are written signed, and readSchedule's cast turns
// a -1 back into 0xFFFFFFFF.
std::string writeSchedule(nrCServer& server) {
  const tag_QstSrvSchedule& schedule = server.Server()->Schedule;
  std::string days;
  for (int d = 0; d < 7; ++d) {
    if (d > 0) days += ",";
    days += std::to_string(static_cast<int32_t>(schedule.Days[d]));
  }
  xmlTagWriter w;
  w.write("schedule", days, false);
  return w.text();
}

void readSchedule(nrManagerApi2010& session, nrCServer& server, const char* text) {
  nrXml document;
  xmlWrapper in(document, text);
  // Starting from the current schedule lets a short list change only its leading days: "1,2" sets
  // Days[0] and Days[1] and keeps the other five.
  tag_QstSrvSchedule schedule = server.Server()->Schedule;
  std::string days;
  if (in.getValue("schedule", days)) {
    int d = 0;
    for (const std::string& piece : serverListPieces(days)) {
      // Days has seven entries, so further pieces are ignored; without this stop the loop would
      // write past the array.
      if (d == 7) break;
      // Leading blanks are skipped; no digits read as 0.
      schedule.Days[d++] = static_cast<uint32_t>(std::atoi(piece.c_str()));
    }
  }
  if (!session.SetServerSchedule(server.Handle(), &schedule)) throwResponse(session);
}

// The refusals below all throw before SetServerGroups, so a refused request sends the manager
// neither the rename nor the membership.
void readServerGroup(nrManagerApi2010& session, const char* id, const char* text) {
  std::wstring name;
  {
    ServerGroups named(session);
    name = named.groupNameFromId(id);
  }
  ServerGroups groups(session);
  nrCServerGroup group;
  if (!groups.GetServerGroup(name.c_str(), group)) throw Exception(msg::ServerGroupNotFound());
  nrXml document;
  xmlWrapper in(document, text);
  in.findPathIfExists("/info");
  std::string value;
  if (in.getValue("name", value)) {
    const std::wstring wanted = toWide(value);
    // A client may send back the unchanged name; without this test the group would be found under
    // its own name and refused as a duplicate.
    if (wanted != name) {
      if (groups.HasServerGroup(wanted.c_str())) refuseServerName(format(msg::ServerGroupAlreadyExists(), value.c_str()));
      if (wanted.empty()) throw Exception(msg::UnknownServerGroup());
      group.SetGroupName(wanted.c_str());
    }
  }
  if (in.getValue("servers", value)) {
    nrCServerList list;
    if (!session.GetServerList(list)) throwResponse(session);
    // The given list replaces the membership, so the servers the manager lists are first taken out
    // of the group. The inner loop repeats until a handle is gone, even if it was entered more
    // than once.
    for (int i = 0; i < list.ListCount(); ++i) {
      while (group.HasServer(list[i].Handle)) group.DeleteServer(list[i].Handle);
    }
    // An empty value leaves the group without these servers. Splitting it would give one empty
    // piece, which would then be looked up as a server name.
    if (!value.empty()) {
      for (const std::string& piece : serverListPieces(value)) {
        const std::wstring server = toWide(piece);
        const int at = list.FindServer(server.c_str());
        if (at < 0) refuseServerName(format(msg::UnknownServer(), piece.c_str()));
        // A server named twice, as in "A,A", is added once.
        if (!group.HasServer(list[at].Handle)) group.AddServer(list[at].Handle, list[at].Name);
      }
    }
  }
  if (!session.SetServerGroups(groups)) throwResponse(session);
}

}  // namespace nrConduit
