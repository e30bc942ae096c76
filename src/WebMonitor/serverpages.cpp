// The server pages: the server list, the server details page with its weekly schedule grid,
// the server directory other pages name servers with, and the server edit page (schedule
// and job assignments, administrators only), which ServerEditPage answers in four steps:
// read (the buttons and the job lists), check (administrator, token, fingerprint), apply
// (schedule and assignments under queue control) and render.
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
#include "src/WebMonitor/uitexts.h"
#include "src/WebMonitor/valuelists.h"
#include "src/WebMonitor/webtext.h"

namespace webmon {

namespace {

struct StatusLook {
  int text;
  const char* background;
  const char* colour;
};

// Maps the manager's status number to its text and colours. A number above 4 gets the "unknown"
// text on gray, so a new status still shows a cell.
StatusLook serverLook(uint32_t status) {
  switch (status) {
    case 0: return {txt::kServerAbsent, "gray", "black"};
    case 1: return {txt::kServerIdle, "yellow", "black"};
    case 2: return {txt::kServerBusy, "green", "silver"};
    case 3: return {txt::kServerError, "red", "silver"};
    case 4: return {txt::kServerSuspended, "gray", "black"};
    default: return {txt::kServerStateUnknown, "gray", "black"};
  }
}

// Returns 0 for a type without a heading, such as 4 or 6; the details page then leaves the whole
// module out.
int moduleHeading(uint32_t type) {
  switch (type) {
    case 0: return txt::kModuleOther;
    case 1: return txt::kModuleApi;
    case 2: return txt::kModuleServer;
    case 3: return txt::kModuleManager;
    case 5: return txt::kModuleClient;
    default: return 0;
  }
}

// The fingerprint covers the version, memory, processor count, address and the seven schedule
// days. The edit form carries it as "md5", and a save computes it again from the server as just
// read; when the two differ, the server changed while the form was open. Job assignments and the
// performance index are not part of it, so a change there does not stop a save.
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

// Reads the list and then each server for its name. An unreadable list gives an empty result,
// which a caller cannot tell from a manager without servers.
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
    e.name = utf8(server.Name());
    entries.push_back(std::move(e));
  }
  return entries;
}

void monitorApp::printServerListPage(const std::string& status) {
  nrCServerList list;
  if (!api_->GetServerList(list) || list.Count() == 0) {
    printPageHead(ui(txt::kNoServersOnManager));
    // The status is the result of an operation that has already run, perhaps the deletion of the
    // last server, so it is shown even when there is nothing to list.
    if (!status.empty()) printStatusBlock(status);
    out_.markup("<h2>%s</h2>", ui(txt::kNoServersOnManager));
    printPageEnd();
    return;
  }
  printPageHead();
  if (!status.empty()) printStatusBlock(status);
  std::vector<tag_QstSrvList> sorted;
  for (int i = 0; i < list.Count(); ++i) sorted.push_back(list[i]);
  // The order ignores case, and servers of equal name keep the manager's order between them.
  std::stable_sort(sorted.begin(), sorted.end(), [](const tag_QstSrvList& a, const tag_QstSrvList& b) {
    return compareWideNoCase(a.Name, b.Name) < 0;
  });
  out_.markup("<div class=\"jobInfo\"><table class=\"jobInfo\" border=\"0\" cellpadding=\"1\" cellspacing=\"1\" "
              "summary=\"Server List\" width=\"100%%\"><tbody><tr class=\"jobInfoTitle\">");
  // The six widths add up to 100 percent, and printServerRow must fill the same six columns in
  // this order.
  const struct {
    int text;
    int width;
  } titles[] = {{txt::kServerName, 20}, {txt::kCurrentJob, 30}, {txt::kServerStatus, 8},
                {txt::kDiskSpace, 12},  {txt::kMemory, 15},     {txt::kServerControls, 15}};
  for (const auto& t : titles) out_.markup("<td align=\"center\" nowrap width=\"%d%%\">%s</td>", t.width, ui(t.text));
  out_.markup("</tr>\n");
  for (size_t i = 0; i < sorted.size(); ++i) printServerRow(sorted[i].Handle, i % 2 == 0);
  out_.markup("</tbody></table></div><table><tr><td>&nbsp;</td></tr></table></body></html>");
}

// The result goes out as markup, which the writer does not escape again, so the address and the
// job name are escaped here by html(). A current job of 0 means none; a job whose name cannot be
// found gets the "not available" text instead of a link.
Markup monitorApp::currentJobCell(const tag_nrServer& r) {
  if (r.CurrentJob == 0) return asMarkup(ui(txt::kNoJob).text);
  std::string name;
  if (!cachedJobName(r.CurrentJob, name)) return asMarkup(ui(txt::kJobNotAvailable).text);
  return asMarkup("<a href=\"" + html(buildPageUrl(OP_GETJOBDETAILS, formatHexNumber(r.CurrentJob))) +
                  "\" class=\"jobLink\" target=\"_self\">" + html(name) + "</a>");
}

void monitorApp::printServerRow(const tag_GMAC& mac, bool even) {
  nrCServer server(nullptr);
  if (!api_->GetServer(mac, server)) {
    // One cell spans all six columns, so a server that cannot be read costs its own row and the
    // table goes on.
    out_.markup("<tr><td colspan=\"6\"><h2>%s</h2></td></tr>", ui(txt::kInformationNotAvailable));
    return;
  }
  const std::string key = formatServerKey(mac);
  out_.markup("<tr class=\"%s\"><td nowrap><a href=\"%s\" class=\"jobLink\" target=\"_self\">%s</a></td>",
              even ? "EVEN" : "ODD", buildPageUrl(OP_GETSERVERDETAILS, key), utf8(server.Name()));
  const tag_nrServer& r = *server.Server();
  const Markup job = currentJobCell(r);
  const StatusLook look = serverLook(r.CurStatus);
  // printSizeCells brings its own table cells for disk space and memory, hence the bare %s after
  // the status cell. An unavailable server gets the "unavailable" text but keeps the colours of
  // its status.
  out_.markup("<td>%s</td><td nowrap><table width=\"70\"><tr><td align=\"center\" style=\"border:1px #000 solid; "
              "background-color:%s; font-weight: bold; font-size:11px; color:%s;\">%s</td></tr></table></td>%s",
              job, look.background, look.colour, ui(server.IsAvailable() ? look.text : txt::kServerUnavailable),
              asMarkup(printSizeCells(r.SysInfo.WorkDiskSpace, r.SysInfo.TotalMemoryF, r.SysInfo.TotalMemory)));
  printServerControls(key, server, false);
  out_.markup("</tr>\n");
}

// Writes one table cell into a row the caller has open, in the list as well as in the header. With
// edit set it holds the submit button, so the caller must have opened the form before.
void monitorApp::printServerControls(const std::string& key, nrCServer& server, bool edit) {
  if (edit) {
    // The button's name "save" is what ServerEditPage::readRequest looks for; Cancel is a plain
    // link to the details page and posts nothing.
    out_.markup("<td width=\"28%%\" align=\"right\"><table class=\"jNav\"><tr><td><input type=\"submit\" "
                "class=\"aButton\" name=\"save\" value=\"%s\"></td><td><a href=\"%s\" target=\"_self\">%s</a></td>"
                "</tr></table></td>",
                ui(txt::kApplyButton), buildPageUrl(OP_GETSERVERDETAILS, key), ui(txt::kCancel));
    return;
  }
  if (!isUserAdministratorCached()) {
    // The empty cell keeps the row at its full number of columns for users who are not
    // administrators.
    out_.markup("<td></td>");
    return;
  }
  out_.markup("<td width=\"28%%\" align=\"right\"><table class=\"jNav\"><tr><td><a href=\"%s\" target=\"_self\">%s</a></td>",
              buildPageUrl(OP_EDITSERVERATTRIBUTES, key), ui(txt::kSettings));
  // Only a server with status 0, shown as absent, gets the delete link. The question is escaped by
  // js() because it stands inside a quoted script text, and the link is not followed when the
  // handler returns false.
  if (server.Server()->CurStatus == 0) {
    out_.markup("<td><a href=\"%s\" target=\"_self\" onClick=\"GP_popupConfirmMsg('%s');return "
                "document.MM_returnValue\">%s</a></td>",
                buildPageUrl(OP_DELSERVER, key), asMarkup(js(ui(txt::kDeleteServerQuestion).text)), ui(txt::kDeleteServer));
  }
  out_.markup("</tr></table></td>");
}

// Reads the server anew from its key, so callers need not hold one. On a failed read it writes
// only the error text and returns, and the caller's page goes on below it.
void monitorApp::printServerHeader(const tag_GMAC& mac, bool edit) {
  nrCServer server(nullptr);
  if (!api_->GetServer(mac, server)) {
    out_.markup("<h2>%s</h2>", ui(txt::kInformationNotAvailable));
    return;
  }
  const std::string key = formatServerKey(mac);
  out_.markup("<table width=\"100%%\"><tr><td><table class=\"jobFrm\" width=\"100%%\"><tr><td><table class=\"jobTitle\" "
              "width=\"100%%\"><tr><td width=\"72%%\">&nbsp;&nbsp;<a href=\"%s\" class=\"jLink\" target=\"_self\">%s</a></td>",
              buildPageUrl(OP_GETSERVERDETAILS, key), utf8(server.Name()));
  // The title row is still open here: the controls add its second cell, and the markup further
  // down starts by closing the row.
  printServerControls(key, server, edit);
  const tag_nrServer& r = *server.Server();
  const Markup job = currentJobCell(r);
  const StatusLook look = serverLook(r.CurStatus);
  out_.markup("</tr></table></td></tr><tr><td><table cellpadding=\"2\" cellspacing=\"1\" width=\"100%%\"><tr "
              "class=\"jobInfoTitle\"><td nowrap width=\"40%%\">%s</td><td nowrap width=\"18%%\">%s</td><td nowrap "
              "width=\"27%%\">%s</td><td nowrap width=\"15%%\">%s</td></tr><tr class=\"jobInfo\"><td>%s</td><td nowrap>"
              "<table width=\"70\"><tr><td align=\"center\" style=\"border:1px #000 solid; background-color:%s; "
              "font-weight: bold; font-size:11px; color:%s;\">%s</td></tr></table></td>%s</tr></table></td></tr>"
              "</table></td></tr><tr><td>&nbsp;</td></tr></table>\n",
              ui(txt::kCurrentJob), ui(txt::kServerStatus), ui(txt::kDiskSpace), ui(txt::kMemory), job, look.background,
              look.colour, ui(server.IsAvailable() ? look.text : txt::kServerUnavailable),
              asMarkup(printSizeCells(r.SysInfo.WorkDiskSpace, r.SysInfo.TotalMemoryF, r.SysInfo.TotalMemory)));
}

// Pass withHead as false when the page head is already out. The status comes before the server is
// read, so the result of an operation shows even when the server can no longer be read, for
// instance after its deletion.
void monitorApp::printServerDetailsPage(const std::string& key, const std::string& status, bool withHead) {
  tag_GMAC mac{};
  if (!parseServerKey(key, mac)) {
    if (withHead) printPageHead(ui(txt::kInformationNotAvailable));
    if (!status.empty()) printStatusBlock(status);
    out_.markup("<h2>%s</h2>", ui(txt::kInformationNotAvailable));
    printPageEnd();
    return;
  }
  if (withHead) printPageHead();
  if (!status.empty()) printStatusBlock(status);
  nrCServer server(nullptr);
  if (!api_->GetServer(mac, server)) {
    out_.markup("<h2>%s</h2>", ui(txt::kInformationNotAvailable));
    printPageEnd();
    return;
  }
  printServerHeader(mac, false);
  const tag_nrServer& r = *server.Server();
  out_.markup("<table width=\"100%%\"><tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>",
              ui(txt::kServerProperties));
  // Both parts are taken as finished markup, so anything that comes from the manager has to pass
  // through escaped() or html() first.
  const auto row = [&](const Markup& label, const Markup& value) {
    out_.markup("<tr class=\"jobInfo\"><td width=\"20%%\" align=\"right\">%s:</td><td width=\"80%%\">%s</td></tr>", label,
                value);
  };
  const auto uiLabel = [&](int number) { return asMarkup(ui(number).text); };
  const auto escaped = [](const std::string& text) { return asMarkup(html(text)); };
  char number[64];
  row(uiLabel(txt::kServerUser), escaped(utf8(r.SysInfo.User)));
  row(uiLabel(txt::kIpAddress), escaped(utf8(r.SysInfo.IPAddress)));
  row(uiLabel(txt::kComputerName), escaped(utf8(r.SysInfo.ComputerName)));
  row(uiLabel(txt::kPlatform), escaped(utf8(r.SysInfo.Platform)));
  std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(r.SysInfo.NumCpus));
  row(uiLabel(txt::kCpuCount), asMarkup(number));
  std::snprintf(number, sizeof number, "%.1f", r.PerfIndex);
  row(uiLabel(txt::kPerfIndex), asMarkup(number));
  out_.markup("<tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", ui(txt::kModuleInfo));
  nrCModuleInfoList modules;
  if (!api_->GetServerModuleList(mac, modules) || modules.Count() == 0) {
    out_.markup("</table></body></html>");
    return;
  }
  for (int i = 0; i < modules.Count(); ++i) {
    const tag_nrModuleInfo& m = modules[i];
    const int heading = moduleHeading(m.Type);
    if (heading == 0) continue;
    out_.markup("<tr class=\"jobInfoTitle\"><td colspan=\"2\">%s</td></tr>", ui(heading));
    // The name is escaped once here, because the rows below join it to UI texts and pass the whole
    // as markup.
    const std::string name = html(utf8(m.Name));
    char version[160];
    // Versions 5, 1, 2 and build 300 give "5.1.2 (... 300)", with the UI text for the build in
    // place of the dots. Numbers and a UI text need no escaping, so the result goes out as markup.
    std::snprintf(version, sizeof version, "%u.%u.%u (%s %u)", m.VersionMajor, m.VersionMinor, m.VersionPoint,
                  ui(txt::kModuleBuild).text, m.VersionBuild);
    row(asMarkup(name + " " + ui(txt::kModuleVersion).text), asMarkup(version));
    if (m.ModulePath[0] != 0) row(asMarkup(name + " " + ui(txt::kModulePath).text), escaped(utf8(m.ModulePath)));
  }
  out_.markup("<tr class=\"jobInfoTitle\"><td colspan=\"2\">%s</td></tr>", ui(txt::kModulePlugin));
  for (int i = 0; i < server.PluginCount(); ++i) {
    FARMCORE_DESCRIPTOR d;
    if (server.GetPlugin(i, d)) row(escaped(utf8(d.Name)), escaped(utf8(d.Description)));
  }
  out_.markup("<tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", ui(txt::kSchedule));
  printWeeklySchedule(r.Schedule.Days, true);
  out_.markup("</table></body></html>");
}

// Writes a grid of seven rows and 24 boxes into the two-column table the caller has open. Bit h of
// days[d] is hour h of day d, with day 0 Sunday. The box names "row<d>_<h>" are the contract with
// applySave, which reads the posted grid by them.
void monitorApp::printWeeklySchedule(const uint32_t (&days)[7], bool readOnly) {
  // The details page shows the same grid with the boxes and buttons disabled, so nothing in it can
  // be changed there.
  const Markup off{readOnly ? " disabled=\"disabled\"" : ""};
  // Languages 2 to 6 count the hours from 1 to 24; every other number gets the twelve-hour form
  // with the AM and PM heading.
  const bool english = uiLanguage_ < 2 || uiLanguage_ > 6;
  out_.markup("<tr><td colspan=\"2\"><p><table class=\"jobFrm\" summary=\"Weekly Schedule\">");
  if (english) {
    out_.markup("<tr class=\"jobTitle\"><th></th><th colspan=\"12\">%s</th><th colspan=\"12\">%s</th></tr>",
                ui(txt::kScheduleAm), ui(txt::kSchedulePm));
  }
  out_.markup("<tr class=\"jobInfo\"><th>%s</th>", ui(txt::kScheduleDateTime));
  // The buttons name the boxes through the form, which today's browsers resolve where the
  // bare names of old scripts are not found.
  for (int h = 0; h < 24; ++h) {
    // An hour button reads Sunday's box, takes the opposite value and gives it to all seven days:
    // with Sunday ticked, one click clears the column. A day button does the same along its row,
    // starting from hour 0.
    std::string script = "var f = this.form; val = !f.row0_" + std::to_string(h) + ".checked;";
    for (int d = 0; d < 7; ++d) script += " f.row" + std::to_string(d) + "_" + std::to_string(h) + ".checked = val;";
    script += " return false;";
    // In the twelve-hour form h = 0 and h = 12 show 12, and h = 13 shows 1; in the other form h =
    // 0 shows 1 and h = 23 shows 24.
    out_.markup("<th><table class=\"dNav\" border=\"0\" cellpadding=\"1\" cellspacing=\"1\"><tr><td><button type=\"button\" "
                "name=\"hour%d\" onClick=\"%s\"%s>%d</button></td></tr></table></th>",
                h, asMarkup(script), off, english ? (h % 12 == 0 ? 12 : h % 12) : h + 1);
  }
  out_.markup("</tr>\n");
  for (int d = 0; d < 7; ++d) {
    std::string script = "var f = this.form; val = !f.row" + std::to_string(d) + "_0.checked;";
    for (int h = 0; h < 24; ++h) script += " f.row" + std::to_string(d) + "_" + std::to_string(h) + ".checked = val;";
    script += " return false;";
    // The day's name is found by adding d to kSunday, so the seven day texts must keep consecutive
    // numbers from Sunday to Saturday.
    out_.markup("<tr class=\"%s\"><th><table class=\"sNav\" border=\"0\" cellpadding=\"0\" cellspacing=\"1\"><tr><td>"
                "<button type=\"button\" name=\"day%d\" onclick=\"%s\"%s>%s</button></td></tr></table></th>",
                d % 2 == 0 ? "even" : "odd", d, asMarkup(script), off, ui(txt::kSunday + d));
    for (int h = 0; h < 24; ++h) {
      // The box has no value attribute, so a browser posts "on" when it is ticked, which is what
      // checked() asks for, and posts nothing when it is not.
      out_.markup("<td align=\"center\"><input type=\"checkbox\" name=\"row%d_%d\"%s%s></td>", d, h,
                  Markup{(days[d] >> h) & 1u ? " checked=\"checked\"" : ""}, off);
    }
    out_.markup("</tr>\n");
  }
  out_.markup("</table></p></td></tr><br>\n");
}

// Answers one request for the edit page. The form's state travels in the request itself: each post
// brings the two job lists back, and the page is written again from them until a save applies
// them. The caller has already made sure that the user is an administrator and that the server
// could be read.
class ServerEditPage {
 public:
  ServerEditPage(monitorApp& app, const std::string& key, const tag_GMAC& mac, nrCServer& server)
      : app_(app), key_(key), mac_(mac), server_(server) {}

  // One action is taken per request, in the order save, assign or remove, reset. A save that got
  // as far as the manager ends on the details page, with a message when a part failed; a refused
  // one leaves its reason in status and shows the form again.
  void run() {
    readRequest();
    std::string status;
    if (save_) {
      if (check(status)) {
        const bool failed = applySave(status);
        if (failed) app_.answerStatus(txt::kServerPropertiesFailed);
        // An empty status means that queue control was had and the changes were tried. When it was
        // refused, applySave returns false but sets status, so the form follows instead of the
        // details page.
        if (status.empty()) {
          app_.printServerDetailsPage(key_, failed ? std::string(app_.ui(txt::kServerPropertiesFailed)) : "");
          return;
        }
      }
    } else if (assign_ || remove_) {
      // Moving jobs changes only the lists in the form. The manager hears of it with the next
      // save, so no token is asked for here.
      moveListItems();
    } else if (reset_ && check(status)) {
      applyReset(status);
    }
    render(status);
  }

 private:
  // ---- Read ----
  void readRequest() {
    save_ = !app_.variable("save").empty();
    assign_ = !app_.variable("serverAssignJob").empty();
    remove_ = !app_.variable("serverRemoveJob").empty();
    reset_ = !app_.variable("serverResetJob").empty();
    // The lists travel in hidden fields; the first visit takes them from the jobs.
    assigned_ = app_.variable("serverJobAssignedList");
    available_ = app_.variable("serverJobAvailableList");
    // The job lists name any job of the queue: their names come from one read of the queue's
    // job list, which also fills them on the first visit.
    const nrCCompactJobList* jobs = app_.queueJobList();
    // Moving jobs between the lists cannot empty both, so two empty lists mean a first visit or a
    // queue without jobs.
    if (assigned_.empty() && available_.empty()) {
      if (jobs != nullptr) {
        std::vector<uint32_t> in;
        std::vector<uint32_t> out;
        for (int i = 0; i < jobs->Count(); ++i) {
          const uint32_t handle = (*jobs)[i].Handle;
          nrCJob job;
          // A job that is in the job list but not in the cache is left out of both lists.
          if (!app_.accessQueueCache().GetJobByHandle(handle, job)) continue;
          // A job counts as assigned only while its entry for this server is active; with an
          // inactive entry, or none, it is offered as available.
          const tagQstJobServer* entry = job.GetServer(mac_);
          (entry != nullptr && entry->SrvActive ? in : out).push_back(handle);
        }
        assigned_ = jobHandleList(std::move(in));
        available_ = jobHandleList(std::move(out));
      }
    }
  }

  void moveListItems() {
    // Both select boxes post under the same name, so the pressed button alone decides the
    // direction: the chosen handles are added to one list and taken out of the other.
    const auto items = splitValueList(app_.variable("serverJobOpList"), ':');
    addListItems(assign_ ? assigned_ : available_, items);
    removeListItems(assign_ ? available_ : assigned_, items);
  }

  // ---- Check ----
  // The form's token for a save or a reset, and for a save the fingerprint the form was
  // written from. False with status set when refused.
  bool check(std::string& status) {
    // The opcode and key must be those render() used for the form's token, or every save and reset
    // would be refused.
    if (const int refusal = app_.checkChangeRequest(OP_EDITSERVERATTRIBUTES, key_)) {
      std::fprintf(stderr, "farmview: server %s refused for %s\n", save_ ? "save" : "reset", app_.remoteUser_.c_str());
      app_.answerStatus(refusal);
      status = app_.ui(refusal);
      return false;
    }
    // Only a save compares fingerprints, because only a save overwrites the schedule. After a
    // refusal the form shows the server as it is now with a new fingerprint, so the next save
    // starts from that state.
    if (save_ && app_.variable("md5") != serverDigest(server_)) {
      app_.answerStatus(txt::kServerModifiedElsewhere);
      status = app_.ui(txt::kServerModifiedElsewhere);
      return false;
    }
    return true;
  }

  // ---- Apply ----
  // The schedule and the job assignments under queue control: true when a part failed;
  // status set when queue control was refused.
  bool applySave(std::string& status) {
    nrManagerApi22* api = app_.api_;
    // Without queue control nothing is changed. The return value stays false, since no part
    // failed; the caller sees the refusal by the status.
    if (!api->RequestQueueControl(false) || !api->LockQueueControl(true)) {
      app_.answerStatus(txt::kQueueControlNeeded);
      status = app_.ui(txt::kQueueControlNeeded);
      return false;
    }
    tag_QstSrvSchedule schedule{};
    // The present schedule is read first so that whatever it holds beside the days goes back
    // unchanged.
    server_.GetSchedule(schedule);
    for (int d = 0; d < 7; ++d) {
      // Unticked boxes are not posted, so each day starts from 0 and collects its ticked hours:
      // boxes row1_0 and row1_9 give Days[1] = 1 + 512 = 513.
      schedule.Days[d] = 0;
      for (int h = 0; h < 24; ++h) {
        const std::string box = "row" + std::to_string(d) + "_" + std::to_string(h);
        if (app_.checked(box.c_str())) schedule.Days[d] |= 1u << h;
      }
    }
    bool failed = false;
    // A refused schedule is noted but does not stop the assignments below; one failure is enough
    // for the whole save to be reported as failed.
    if (api->SetServerSchedule(mac_, &schedule)) {
      server_.SetSchedule(schedule);
    } else {
      failed = true;
    }
    for (const std::string& item : splitValueList(available_, ':')) {
      const auto handle = parseJobHandle(item);
      nrCJob job;
      // The handles come from the request, so each is parsed and looked up in the queue again. One
      // that is malformed, no longer queued or without an entry for this server is skipped and
      // does not count as a failure. An inactive entry is removed as well.
      if (!handle || !app_.accessQueueCache().GetJobByHandle(*handle, job) || job.GetServer(mac_) == nullptr) continue;
      if (!api->RemoveJobServer(*handle, mac_)) failed = true;
    }
    for (const std::string& item : splitValueList(assigned_, ':')) {
      const auto handle = parseJobHandle(item);
      nrCJob job;
      if (!handle || !app_.accessQueueCache().GetJobByHandle(*handle, job)) continue;
      const tagQstJobServer* entry = job.GetServer(mac_);
      // A job already active on this server needs no call; one with an inactive entry, or none, is
      // added.
      if (entry != nullptr && entry->SrvActive) continue;
      if (!api->AddJobServer(*handle, mac_)) failed = true;
    }
    api->LockQueueControl(false);
    if (failed) {
      std::fprintf(stderr, "farmview: server %s settings only partly applied: %s\n", key_.c_str(),
                   fc::WideToUtf8(api->GetResponseText() != nullptr ? api->GetResponseText() : L"").c_str());
    }
    return failed;
  }

  // Reset takes the chosen jobs off the server and gives them back to it, under queue
  // control as the manager asks for both changes.
  void applyReset(std::string& status) {
    nrManagerApi22* api = app_.api_;
    if (!api->RequestQueueControl(false) || !api->LockQueueControl(true)) {
      app_.answerStatus(txt::kQueueControlNeeded);
      status = app_.ui(txt::kQueueControlNeeded);
      return;
    }
    // Works on the jobs selected in the form, not on the whole assigned list, and skips those that
    // have no entry for this server.
    for (const std::string& item : splitValueList(app_.variable("serverJobOpList"), ':')) {
      const auto handle = parseJobHandle(item);
      nrCJob job;
      if (!handle || !app_.accessQueueCache().GetJobByHandle(*handle, job) || job.GetServer(mac_) == nullptr) continue;
      // The removal has to come first, and when it fails the job is not added again. A failure
      // sets the status, and the loop goes on with the next job.
      if (!api->RemoveJobServer(*handle, mac_) || !api->AddJobServer(*handle, mac_)) {
        std::fprintf(stderr, "farmview: reset of job %s on server %s failed: %s\n", formatHexNumber(*handle).c_str(), key_.c_str(),
                     fc::WideToUtf8(api->GetResponseText() != nullptr ? api->GetResponseText() : L"").c_str());
        app_.answerStatus(txt::kServerPropertiesFailed);
        status = app_.ui(txt::kServerPropertiesFailed);
      }
    }
    api->LockQueueControl(false);
  }

  // ---- Render ----
  void render(const std::string& status) {
    HtmlWriter& out = app_.out_;
    app_.printPageHead();
    if (!status.empty()) app_.printStatusBlock(status);
    // The form opens before the server header because the Apply button stands inside that header.
    out.markup("<form method=\"post\" action=\"/cgi-bin/%s\"%s>", app_.programName_, monitorApp::formCharset());
    // The hidden field named after the operation brings the post back to this page with the same
    // key.
    out.markup("<input type=\"hidden\" name=\"EDITSERVERATTRIBUTES\" value=\"%s\">", key_);
    app_.printConnectionInputs();
    // The two job lists go along in full, since a select box posts only its chosen entries.
    out.markup("<input type=\"hidden\" name=\"t\" value=\"%s\"><input type=\"hidden\" name=\"md5\" value=\"%s\">"
               "<input type=\"hidden\" name=\"serverJobAssignedList\" value=\"%s\">"
               "<input type=\"hidden\" name=\"serverJobAvailableList\" value=\"%s\">",
               app_.requestToken(OP_EDITSERVERATTRIBUTES, key_), serverDigest(server_), assigned_, available_);
    app_.printServerHeader(mac_, true);
    char index[32];
    std::snprintf(index, sizeof index, "%.1f", server_.Server()->PerfIndex);
    // Resetting the index is a link of its own with its own opcode, outside the form, so changes
    // not yet saved are not sent with it.
    out.markup("<table width=\"100%%\"><tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>"
               "<tr class=\"jobInfo\"><td width=\"20%%\" align=\"right\">%s:</td><td><table class=\"jobInfo\"><tr><td>%s"
               "</td><td><table class=\"jNav\"><tr><td><a href=\"%s\" target=\"_self\" onClick=\"GP_popupConfirmMsg('%s');"
               "return document.MM_returnValue\">%s</a></td></tr></table></td></tr></table></td></tr>",
               app_.ui(txt::kServerProperties), app_.ui(txt::kPerfIndex), index, app_.buildPageUrl(OP_RESETINDEX, key_),
               asMarkup(js(app_.ui(txt::kResetIndexQuestion).text)), app_.ui(txt::kResetIndex));
    out.markup("<tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr><tr><td colspan=\"2\"><table "
               "width=\"100%%\"><tr class=\"jobInfoTitle\" align=\"center\"><td width=\"50%%\">%s</td><td "
               "width=\"50%%\">%s</td></tr><tr class=\"jobInfo\" align=\"center\"><td><select name=\"serverJobOpList\" "
               "id=\"addList\" multiple size=\"7\" class=\"tField\">",
               app_.ui(txt::kServerJobs), app_.ui(txt::kAvailableJobs), app_.ui(txt::kAssignedJobs));
    options(available_);
    out.markup("</select><table class=\"bNav\"><tr><td><input type=\"submit\" name=\"serverAssignJob\" value=\"%s\">"
               "</td></tr></table></td><td><select name=\"serverJobOpList\" id=\"removeList\" multiple size=\"7\" "
               "class=\"tField\">",
               app_.ui(txt::kAssignJob));
    options(assigned_);
    out.markup("</select><table class=\"bNav\"><tr><td><input type=\"submit\" name=\"serverRemoveJob\" value=\"%s\">"
               "</td><td><input type=\"submit\" name=\"serverResetJob\" value=\"%s\"></td></tr></table></td></tr>"
               "</table></td></tr>",
               app_.ui(txt::kRemoveJob), app_.ui(txt::kResetJob));
    out.markup("<tr class=\"jobInfo\"><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", app_.ui(txt::kSchedule));
    // The grid shows the schedule as read from the manager, with its boxes open for change; it
    // adds its rows to the table still open here.
    app_.printWeeklySchedule(server_.Server()->Schedule.Days, false);
    out.markup("</table></form>");
    app_.printPageEnd();
  }

  // Shows a job by name and posts it by its handle text. A handle that is malformed or has no name
  // to show is left out of the box but stays in the hidden list.
  void options(const std::string& list) {
    for (const std::string& item : splitValueList(list, ':')) {
      const auto handle = parseJobHandle(item);
      std::string name;
      if (!handle || !app_.cachedJobName(*handle, name)) continue;
      app_.out_.markup("<option value=\"%s\">%s</option>", item, name);
    }
  }

  monitorApp& app_;
  // The key and the server are references to the caller's objects; this holds because the page
  // object lives only for the one run() call in printEditServerPage.
  const std::string& key_;
  const tag_GMAC mac_;
  nrCServer& server_;
  bool save_ = false;
  bool assign_ = false;
  bool remove_ = false;
  bool reset_ = false;
  // Handle texts joined by ":", in the same form as the hidden fields that carry them from one
  // post to the next.
  std::string assigned_, available_;
};

void monitorApp::printEditServerPage(const std::string& key) {
  tag_GMAC mac{};
  if (!parseServerKey(key, mac)) {
    printPageHead(ui(txt::kInformationNotAvailable));
    out_.markup("<h2>%s</h2>", ui(txt::kInformationNotAvailable));
    printPageEnd();
    return;
  }
  // The page and every change on it are for administrators.
  if (!isUserAdministratorCached()) {
    std::fprintf(stderr, "farmview: server settings refused for %s: not an administrator\n", remoteUser_.c_str());
    answerStatus(txt::kAuthenticationNeeded);
    printServerDetailsPage(key, ui(txt::kAuthenticationNeeded).text);
    return;
  }
  nrCServer server(nullptr);
  if (!api_->GetServer(mac, server)) {
    printPageHead();
    out_.markup("<h2>%s</h2>", ui(txt::kInformationNotAvailable));
    printPageEnd();
    return;
  }
  // The server read above is the state that the save's fingerprint is compared with and that the
  // form is filled from.
  ServerEditPage(*this, key, mac, server).run();
}

}  // namespace webmon
