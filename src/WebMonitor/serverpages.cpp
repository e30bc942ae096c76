// The server pages: the server list, the server details page with its weekly schedule grid,
// the server directory other pages name servers with, and the server edit page (schedule
// and job assignments, administrators only).
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/libentry.h"
#include "src/WebMonitor/cells.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/valuelists.h"
#include "src/WebMonitor/webtext.h"

namespace webmon {

namespace {

struct StatusLook {
  int text;
  const char* background;
  const char* colour;
};

StatusLook serverLook(uint32_t status) {
  switch (status) {
    case 0: return {109, "gray", "black"};
    case 1: return {108, "yellow", "black"};
    case 2: return {110, "green", "silver"};
    case 3: return {111, "red", "silver"};
    case 4: return {112, "gray", "black"};
    default: return {114, "gray", "black"};
  }
}

int moduleHeading(uint32_t type) {
  switch (type) {
    case 0: return 103;
    case 1: return 101;
    case 2: return 98;
    case 3: return 100;
    case 5: return 102;
    default: return 0;
  }
}

std::string serverDigest(nrCServer& server) {
  const tag_nrServer& r = *server.Server();
  int days[7];
  for (int d = 0; d < 7; ++d) days[d] = static_cast<int>(r.Schedule.Days[d]);
  const std::string text = serverFingerprint(static_cast<int>(r.Version), static_cast<int>(r.SysInfo.TotalMemory),
                                             static_cast<long>(r.SysInfo.NumCpus), utf8(r.SysInfo.IPAddress), days);
  Md5Digest digest(nullptr);
  digest.DigestUpdate(text.data(), text.size());
  return digest.GetDigestString();
}

}  // namespace

std::vector<monitorApp::ServerEntry> monitorApp::collectServerEntries() {
  std::vector<ServerEntry> entries;
  nrCServerList list;
  if (!api_->GetServerList(list)) return entries;
  for (int i = 0; i < list.Count(); ++i) {
    nrCServer server(nullptr);
    api_->GetServer(list[i].Handle, server);
    ServerEntry e;
    e.mac = list[i].Handle;
    e.key = formatServerKey(e.mac);
    const size_t cut = e.key.find('_');
    e.low = static_cast<uint32_t>(std::stoul(e.key.substr(0, cut)));
    e.high = static_cast<uint32_t>(std::stoul(e.key.substr(cut + 1)));
    e.name = utf8(server.Name());
    e.url = buildPageUrl(OP_GETSERVERDETAILS, e.key);
    entries.push_back(std::move(e));
  }
  return entries;
}

void monitorApp::printServerListPage(const std::string& status) {
  nrCServerList list;
  if (!api_->GetServerList(list) || list.Count() == 0) {
    printPageHead(ui(179));
    if (!status.empty()) printStatusBlock(status);
    std::fprintf(out_, "<h2>%s</h2>", ui(179));
    printPageEnd();
    return;
  }
  printPageHead("");
  if (!status.empty()) printStatusBlock(status);
  std::vector<tag_QstSrvList> sorted;
  for (int i = 0; i < list.Count(); ++i) sorted.push_back(list[i]);
  std::stable_sort(sorted.begin(), sorted.end(), [](const tag_QstSrvList& a, const tag_QstSrvList& b) {
    return compareWideNoCase(a.Name, b.Name) < 0;
  });
  std::fputs("<div class=\"jobInfo\"><table class=\"jobInfo\" border=\"0\" cellpadding=\"1\" cellspacing=\"1\" "
             "summary=\"Server List\" width=\"100%\"><tbody><tr class=\"jobInfoTitle\">",
             out_);
  const struct {
    int text;
    int width;
  } titles[] = {{75, 20}, {77, 30}, {78, 8}, {79, 12}, {80, 15}, {76, 15}};
  for (const auto& t : titles) std::fprintf(out_, "<td align=\"center\" nowrap width=\"%d%%\">%s</td>", t.width, ui(t.text));
  std::fputs("</tr>\n", out_);
  for (size_t i = 0; i < sorted.size(); ++i) printServerRow(sorted[i].Handle, i % 2 == 0);
  std::fputs("</tbody></table></div><table><tr><td>&nbsp;</td></tr></table></body></html>", out_);
}

void monitorApp::printServerRow(const tag_GMAC& mac, bool even) {
  nrCServer server(nullptr);
  if (!api_->GetServer(mac, server)) {
    std::fprintf(out_, "<tr><td colspan=\"6\"><h2>%s</h2></td></tr>", ui(177));
    return;
  }
  const std::string key = formatServerKey(mac);
  std::fprintf(out_, "<tr class=\"%s\"><td nowrap><a href=\"%s\" class=\"jobLink\" target=\"_self\">%s</a></td>",
               even ? "EVEN" : "ODD", html(buildPageUrl(OP_GETSERVERDETAILS, key)).c_str(),
               html(utf8(server.Name())).c_str());
  const tag_nrServer& r = *server.Server();
  std::string job;
  if (r.CurrentJob == 0) {
    job = ui(82);
  } else if (std::string name; cachedJobName(r.CurrentJob, name)) {
    job = "<a href=\"" + html(buildPageUrl(OP_GETJOBDETAILS, formatHexNumber(r.CurrentJob))) +
          "\" class=\"jobLink\" target=\"_self\">" + html(name) + "</a>";
  } else {
    job = ui(81);
  }
  const StatusLook look = serverLook(r.CurStatus);
  std::fprintf(out_,
               "<td>%s</td><td nowrap><table width=\"70\"><tr><td align=\"center\" style=\"border:1px #000 solid; "
               "background-color:%s; font-weight: bold; font-size:11px; color:%s;\">%s</td></tr></table></td>%s",
               job.c_str(), look.background, look.colour, ui(server.IsAvailable() ? look.text : 113),
               printSizeCells(r.SysInfo.WorkDiskSpace, r.SysInfo.TotalMemoryF, r.SysInfo.TotalMemory).c_str());
  printServerControls(key, server, false);
  std::fputs("</tr>\n", out_);
}

void monitorApp::printServerControls(const std::string& key, nrCServer& server, bool edit) {
  if (edit) {
    std::fprintf(out_,
                 "<td width=\"28%%\" align=\"right\"><table class=\"jNav\"><tr><td><input type=\"submit\" "
                 "class=\"aButton\" name=\"save\" value=\"%s\"></td><td><a href=\"%s\" target=\"_self\">%s</a></td>"
                 "</tr></table></td>",
                 ui(206), html(buildPageUrl(OP_GETSERVERDETAILS, key)).c_str(), ui(208));
    return;
  }
  if (!isUserAdministratorCached()) {
    std::fputs("<td></td>", out_);
    return;
  }
  std::fprintf(out_, "<td width=\"28%%\" align=\"right\"><table class=\"jNav\"><tr><td><a href=\"%s\" target=\"_self\">%s</a></td>",
               html(buildPageUrl(OP_EDITSERVERATTRIBUTES, key)).c_str(), ui(197));
  if (server.Server()->CurStatus == 0) {
    std::fprintf(out_,
                 "<td><a href=\"%s\" target=\"_self\" onClick=\"GP_popupConfirmMsg('%s');return "
                 "document.MM_returnValue\">%s</a></td>",
                 html(buildPageUrl(OP_DELSERVER, key)).c_str(), js(ui(200)).c_str(), ui(96));
  }
  std::fputs("</tr></table></td>", out_);
}

void monitorApp::printServerHeader(const tag_GMAC& mac, bool edit) {
  nrCServer server(nullptr);
  if (!api_->GetServer(mac, server)) {
    std::fprintf(out_, "<h2>%s</h2>", ui(177));
    return;
  }
  const std::string key = formatServerKey(mac);
  std::fprintf(out_,
               "<table width=\"100%%\"><tr><td><table class=\"jobFrm\" width=\"100%%\"><tr><td><table class=\"jobTitle\" "
               "width=\"100%%\"><tr><td width=\"72%%\">&nbsp;&nbsp;<a href=\"%s\" class=\"jLink\" target=\"_self\">%s</a></td>",
               html(buildPageUrl(OP_GETSERVERDETAILS, key)).c_str(), html(utf8(server.Name())).c_str());
  printServerControls(key, server, edit);
  const tag_nrServer& r = *server.Server();
  std::string job;
  if (r.CurrentJob == 0) {
    job = ui(82);
  } else if (std::string name; cachedJobName(r.CurrentJob, name)) {
    job = "<a href=\"" + html(buildPageUrl(OP_GETJOBDETAILS, formatHexNumber(r.CurrentJob))) +
          "\" class=\"jobLink\" target=\"_self\">" + html(name) + "</a>";
  } else {
    job = ui(81);
  }
  const StatusLook look = serverLook(r.CurStatus);
  std::fprintf(out_,
               "</tr></table></td></tr><tr><td><table cellpadding=\"2\" cellspacing=\"1\" width=\"100%%\"><tr "
               "class=\"jobInfoTitle\"><td nowrap width=\"40%%\">%s</td><td nowrap width=\"18%%\">%s</td><td nowrap "
               "width=\"27%%\">%s</td><td nowrap width=\"15%%\">%s</td></tr><tr class=\"jobInfo\"><td>%s</td><td nowrap>"
               "<table width=\"70\"><tr><td align=\"center\" style=\"border:1px #000 solid; background-color:%s; "
               "font-weight: bold; font-size:11px; color:%s;\">%s</td></tr></table></td>%s</tr></table></td></tr>"
               "</table></td></tr><tr><td>&nbsp;</td></tr></table>\n",
               ui(77), ui(78), ui(79), ui(80), job.c_str(), look.background, look.colour,
               ui(server.IsAvailable() ? look.text : 113),
               printSizeCells(r.SysInfo.WorkDiskSpace, r.SysInfo.TotalMemoryF, r.SysInfo.TotalMemory).c_str());
}

void monitorApp::printServerDetailsPage(const std::string& key, const std::string& status, bool withHead) {
  tag_GMAC mac{};
  if (!parseServerKey(key, mac)) {
    if (withHead) printPageHead(ui(177));
    if (!status.empty()) printStatusBlock(status);
    std::fprintf(out_, "<h2>%s</h2>", ui(177));
    printPageEnd();
    return;
  }
  if (withHead) printPageHead("");
  if (!status.empty()) printStatusBlock(status);
  nrCServer server(nullptr);
  if (!api_->GetServer(mac, server)) {
    std::fprintf(out_, "<h2>%s</h2>", ui(177));
    printPageEnd();
    return;
  }
  printServerHeader(mac, false);
  const tag_nrServer& r = *server.Server();
  std::fprintf(out_, "<table width=\"100%%\"><tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>",
               ui(83));
  const auto row = [&](const std::string& label, const std::string& valueHtml) {
    std::fprintf(out_, "<tr class=\"jobInfo\"><td width=\"20%%\" align=\"right\">%s:</td><td width=\"80%%\">%s</td></tr>",
                 label.c_str(), valueHtml.c_str());
  };
  char number[64];
  row(ui(84), html(utf8(r.SysInfo.User)));
  row(ui(85), html(utf8(r.SysInfo.IPAddress)));
  row(ui(86), html(utf8(r.SysInfo.ComputerName)));
  row(ui(87), html(utf8(r.SysInfo.Platform)));
  std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(r.SysInfo.NumCpus));
  row(ui(88), number);
  std::snprintf(number, sizeof number, "%.1f", r.PerfIndex);
  row(ui(89), number);
  std::fprintf(out_, "<tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", ui(97));
  nrCModuleInfoList modules;
  if (!api_->GetServerModuleList(mac, modules) || modules.Count() == 0) {
    std::fputs("</table></body></html>", out_);
    return;
  }
  for (int i = 0; i < modules.Count(); ++i) {
    const tag_nrModuleInfo& m = modules[i];
    const int heading = moduleHeading(m.Type);
    if (heading == 0) continue;
    std::fprintf(out_, "<tr class=\"jobInfoTitle\"><td colspan=\"2\">%s</td></tr>", ui(heading));
    const std::string name = html(utf8(m.Name));
    char version[160];
    std::snprintf(version, sizeof version, "%u.%u.%u (%s %u)", m.VersionMajor, m.VersionMinor, m.VersionPoint, ui(105),
                  m.VersionBuild);
    row(name + " " + ui(104), version);
    if (m.ModulePath[0] != 0) row(name + " " + ui(106), html(utf8(m.ModulePath)));
  }
  std::fprintf(out_, "<tr class=\"jobInfoTitle\"><td colspan=\"2\">%s</td></tr>", ui(99));
  for (int i = 0; i < server.PluginCount(); ++i) {
    FARMCORE_DESCRIPTOR d;
    if (server.GetPlugin(i, d)) row(html(utf8(d.Name)), html(utf8(d.Description)));
  }
  std::fprintf(out_, "<tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", ui(167));
  printWeeklySchedule(r.Schedule.Days, true);
  std::fputs("</table></body></html>", out_);
}

void monitorApp::printWeeklySchedule(const uint32_t (&days)[7], bool readOnly) {
  const char* off = readOnly ? " disabled=\"disabled\"" : "";
  const bool english = uiLanguage_ < 2 || uiLanguage_ > 6;
  std::fputs("<tr><td colspan=\"2\"><p><table class=\"jobFrm\" summary=\"Weekly Schedule\">", out_);
  if (english) {
    std::fprintf(out_, "<tr class=\"jobTitle\"><th></th><th colspan=\"12\">%s</th><th colspan=\"12\">%s</th></tr>",
                 ui(157), ui(158));
  }
  std::fprintf(out_, "<tr class=\"jobInfo\"><th>%s</th>", ui(159));
  // The buttons name the boxes through the form, which today's browsers resolve where the
  // bare names of old scripts are not found.
  for (int h = 0; h < 24; ++h) {
    std::string script = "var f = this.form; val = !f.row0_" + std::to_string(h) + ".checked;";
    for (int d = 0; d < 7; ++d) script += " f.row" + std::to_string(d) + "_" + std::to_string(h) + ".checked = val;";
    script += " return false;";
    std::fprintf(out_,
                 "<th><table class=\"dNav\" border=\"0\" cellpadding=\"1\" cellspacing=\"1\"><tr><td><button type=\"button\" "
                 "name=\"hour%d\" onClick=\"%s\"%s>%d</button></td></tr></table></th>",
                 h, script.c_str(), off, english ? (h % 12 == 0 ? 12 : h % 12) : h + 1);
  }
  std::fputs("</tr>\n", out_);
  for (int d = 0; d < 7; ++d) {
    std::string script = "var f = this.form; val = !f.row" + std::to_string(d) + "_0.checked;";
    for (int h = 0; h < 24; ++h) script += " f.row" + std::to_string(d) + "_" + std::to_string(h) + ".checked = val;";
    script += " return false;";
    std::fprintf(out_,
                 "<tr class=\"%s\"><th><table class=\"sNav\" border=\"0\" cellpadding=\"0\" cellspacing=\"1\"><tr><td>"
                 "<button type=\"button\" name=\"day%d\" onclick=\"%s\"%s>%s</button></td></tr></table></th>",
                 d % 2 == 0 ? "even" : "odd", d, script.c_str(), off, ui(160 + d));
    for (int h = 0; h < 24; ++h) {
      std::fprintf(out_, "<td align=\"center\"><input type=\"checkbox\" name=\"row%d_%d\"%s%s></td>", d, h,
                   (days[d] >> h) & 1u ? " checked=\"checked\"" : "", off);
    }
    std::fputs("</tr>\n", out_);
  }
  std::fputs("</table></p></td></tr><br>\n", out_);
}

void monitorApp::printEditServerPage(const std::string& key) {
  const bool save = !variable("save").empty();
  const bool assign = !variable("serverAssignJob").empty();
  const bool remove = !variable("serverRemoveJob").empty();
  const bool reset = !variable("serverResetJob").empty();
  tag_GMAC mac{};
  if (!parseServerKey(key, mac)) {
    printPageHead(ui(177));
    std::fprintf(out_, "<h2>%s</h2>", ui(177));
    printPageEnd();
    return;
  }
  // The page and every change on it are for administrators.
  if (!isUserAdministratorCached()) {
    std::fprintf(stderr, "farmview: server settings refused for %s: not an administrator\n", remoteUser_.c_str());
    printServerDetailsPage(key, ui(222));
    return;
  }
  nrCServer server(nullptr);
  if (!api_->GetServer(mac, server)) {
    printPageHead("");
    std::fprintf(out_, "<h2>%s</h2>", ui(177));
    printPageEnd();
    return;
  }
  std::string assigned = variable("serverJobAssignedList");
  std::string available = variable("serverJobAvailableList");
  if (assigned.empty() && available.empty()) {
    nrCJobList jobs;
    if (api_->GetJobList(jobs)) {
      for (int i = 0; i < jobs.Count(); ++i) {
        nrCJob job;
        if (!accessQueueCache().GetJobByHandle(jobs[i].Handle, job)) continue;
        const tagQstJobServer* entry = job.GetServer(mac);
        addListItem(entry != nullptr && entry->SrvActive ? assigned : available, formatHexNumber(jobs[i].Handle));
      }
    }
  }
  std::string status;
  const auto changeAllowed = [&](const std::string& action) {
    if (const int refusal = checkChangeRequest(OP_EDITSERVERATTRIBUTES, key)) {
      std::fprintf(stderr, "farmview: server %s refused for %s\n", action.c_str(), remoteUser_.c_str());
      status = ui(refusal);
      return false;
    }
    return true;
  };
  if (save && changeAllowed("save")) {
    if (variable("md5") != serverDigest(server)) {
      status = ui(171);
    } else if (!api_->RequestQueueControl(false) || !api_->LockQueueControl(true)) {
      status = ui(223);
    } else {
      tag_QstSrvSchedule schedule{};
      server.GetSchedule(schedule);
      for (int d = 0; d < 7; ++d) {
        schedule.Days[d] = 0;
        for (int h = 0; h < 24; ++h) {
          const std::string box = "row" + std::to_string(d) + "_" + std::to_string(h);
          if (checked(box.c_str())) schedule.Days[d] |= 1u << h;
        }
      }
      bool failed = false;
      if (api_->SetServerSchedule(mac, &schedule)) {
        server.SetSchedule(schedule);
      } else {
        failed = true;
      }
      for (const std::string& item : splitValueList(available, ':')) {
        const auto handle = parseJobHandle(item);
        nrCJob job;
        if (!handle || !accessQueueCache().GetJobByHandle(*handle, job) || job.GetServer(mac) == nullptr) continue;
        if (!api_->RemoveJobServer(*handle, mac)) failed = true;
      }
      for (const std::string& item : splitValueList(assigned, ':')) {
        const auto handle = parseJobHandle(item);
        nrCJob job;
        if (!handle || !accessQueueCache().GetJobByHandle(*handle, job)) continue;
        const tagQstJobServer* entry = job.GetServer(mac);
        if (entry != nullptr && entry->SrvActive) continue;
        if (!api_->AddJobServer(*handle, mac)) failed = true;
      }
      api_->LockQueueControl(false);
      if (failed) {
        std::fprintf(stderr, "farmview: server %s settings only partly applied: %s\n", key.c_str(),
                     fc::WideToUtf8(api_->GetResponseText() != nullptr ? api_->GetResponseText() : L"").c_str());
      }
      printServerDetailsPage(key, failed ? ui(169) : "");
      return;
    }
  } else if (!save && (assign || remove)) {
    for (const std::string& item : splitValueList(variable("serverJobOpList"), ':')) {
      if (assign) {
        addListItem(assigned, item);
        removeListItem(available, item);
      } else {
        addListItem(available, item);
        removeListItem(assigned, item);
      }
    }
  } else if (!save && reset && changeAllowed("reset")) {
    for (const std::string& item : splitValueList(variable("serverJobOpList"), ':')) {
      const auto handle = parseJobHandle(item);
      nrCJob job;
      if (!handle || !accessQueueCache().GetJobByHandle(*handle, job) || job.GetServer(mac) == nullptr) continue;
      if (!api_->RemoveJobServer(*handle, mac) || !api_->AddJobServer(*handle, mac)) status = ui(169);
    }
  }

  printPageHead("");
  if (!status.empty()) printStatusBlock(status);
  std::fprintf(out_, "<form method=\"post\" action=\"/cgi-bin/%s\"%s>", html(programName_).c_str(), formCharset());
  std::fprintf(out_, "<input type=\"hidden\" name=\"EDITSERVERATTRIBUTES\" value=\"%s\">", html(key).c_str());
  printConnectionInputs();
  std::fprintf(out_,
               "<input type=\"hidden\" name=\"t\" value=\"%s\"><input type=\"hidden\" name=\"md5\" value=\"%s\">"
               "<input type=\"hidden\" name=\"serverJobAssignedList\" value=\"%s\">"
               "<input type=\"hidden\" name=\"serverJobAvailableList\" value=\"%s\">",
               requestToken(OP_EDITSERVERATTRIBUTES, key).c_str(), serverDigest(server).c_str(), html(assigned).c_str(),
               html(available).c_str());
  printServerHeader(mac, true);
  char index[32];
  std::snprintf(index, sizeof index, "%.1f", server.Server()->PerfIndex);
  std::fprintf(out_,
               "<table width=\"100%%\"><tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>"
               "<tr class=\"jobInfo\"><td width=\"20%%\" align=\"right\">%s:</td><td><table class=\"jobInfo\"><tr><td>%s"
               "</td><td><table class=\"jNav\"><tr><td><a href=\"%s\" target=\"_self\" onClick=\"GP_popupConfirmMsg('%s');"
               "return document.MM_returnValue\">%s</a></td></tr></table></td></tr></table></td></tr>",
               ui(83), ui(89), index, html(buildPageUrl(OP_RESETINDEX, key)).c_str(), js(ui(199)).c_str(), ui(198));
  const auto options = [&](const std::string& list) {
    for (const std::string& item : splitValueList(list, ':')) {
      const auto handle = parseJobHandle(item);
      std::string name;
      if (!handle || !cachedJobName(*handle, name)) continue;
      std::fprintf(out_, "<option value=\"%s\">%s</option>", html(item).c_str(), html(name).c_str());
    }
  };
  std::fprintf(out_,
               "<tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr><tr><td colspan=\"2\"><table "
               "width=\"100%%\"><tr class=\"jobInfoTitle\" align=\"center\"><td width=\"50%%\">%s</td><td "
               "width=\"50%%\">%s</td></tr><tr class=\"jobInfo\" align=\"center\"><td><select name=\"serverJobOpList\" "
               "id=\"addList\" multiple size=\"7\" class=\"tField\">",
               ui(90), ui(92), ui(91));
  options(available);
  std::fprintf(out_,
               "</select><table class=\"bNav\"><tr><td><input type=\"submit\" name=\"serverAssignJob\" value=\"%s\">"
               "</td></tr></table></td><td><select name=\"serverJobOpList\" id=\"removeList\" multiple size=\"7\" "
               "class=\"tField\">",
               ui(93));
  options(assigned);
  std::fprintf(out_,
               "</select><table class=\"bNav\"><tr><td><input type=\"submit\" name=\"serverRemoveJob\" value=\"%s\">"
               "</td><td><input type=\"submit\" name=\"serverResetJob\" value=\"%s\"></td></tr></table></td></tr>"
               "</table></td></tr>",
               ui(94), ui(95));
  std::fprintf(out_, "<tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", ui(167));
  printWeeklySchedule(server.Server()->Schedule.Days, false);
  std::fputs("</table></form>", out_);
  printPageEnd();
}

}  // namespace webmon
