// The job edit page: a job's description, priority, flags, server limit and group,
// notifications, servers and dependencies, edited over several round trips (the lists travel
// in hidden fields) and applied with Apply or Apply & Restart.
//
// A save is for the job's owner and the administrators, with the form's request token, and
// only while the job's fingerprint is the one the form was written from. Every posted value
// is checked before anything is sent: a priority outside 0 to 100, an alert text with a line
// break or longer than its field, a server group name longer than its field, or a dependency
// on the job itself refuses the whole save and names the field. The changes are then sent
// one by one under queue control; each result is checked, and a failure names the parts that
// did not arrive.
#include <strings.h>

#include <cstring>
#include <cwchar>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/core/textcodec.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/valuelists.h"
#include "src/WebMonitor/webtext.h"

namespace webmon {

namespace {

std::string jobDigest(nrCJob& job) {
  const tag_XmlJob& r = *job.Job();
  const std::string text =
      jobFingerprint(utf8(r.Description), r.JobPriority, r.Flags, job.Servers()->Count(), job.Dependencies()->Count());
  Md5Digest digest(nullptr);
  digest.DigestUpdate(text.data(), text.size());
  return digest.GetDigestString();
}

bool readDecimal(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str();
}

std::string normaliseLineBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

void monitorApp::printEditJobPage(const std::string& value) {
  const bool save = !variable("save").empty();
  const bool saveRestart = !variable("saveRestart").empty();
  const bool removeServer = !variable("removeJobServer").empty();
  const bool assignServer = !variable("assignJobServer").empty();
  const bool removeDepend = !variable("removeJobDepend").empty();
  const bool addDepend = !variable("addJobDepend").empty();

  const auto handle = parseJobHandle(value);
  nrCMonitor& cache = accessQueueCache();
  nrCJob* job = handle ? dynamic_cast<nrCJob*>(cache.GetJobObjectByHandle(*handle)) : nullptr;
  if (job == nullptr) {
    printPageHead(ui(178));
    std::fprintf(out_, "<h2>%s 0x%s</h2>", ui(178), html(value).c_str());
    printPageEnd();
    return;
  }
  struct Release {
    nrCMonitor& cache;
    ~Release() { cache.ReleaseUpdates(); }
  } release{cache};

  std::string serversIn = variable("jobServersAssignedList");
  std::string serversOut = variable("jobServersAvailableList");
  const std::vector<ServerEntry> directory = collectServerEntries();
  if (serversIn.empty() && serversOut.empty()) {
    for (const ServerEntry& e : directory) {
      const tagQstJobServer* entry = job->GetServer(e.mac);
      addListItem(entry != nullptr && entry->SrvActive ? serversIn : serversOut, e.key);
    }
  }
  std::string dependsIn = variable("jobDependAssignedList");
  std::string dependsOut = variable("jobDependAvailableList");
  if (dependsIn.empty() && dependsOut.empty()) {
    nrCJobList jobs;
    if (api_->GetJobList(jobs)) {
      for (int i = 0; i < jobs.Count(); ++i) {
        addListItem(job->FindDependency(jobs[i].Handle) >= 0 ? dependsIn : dependsOut, formatHexNumber(jobs[i].Handle));
      }
    }
  }

  std::string status;
  if (save || saveRestart) {
    const auto refuse = [&](int field) {
      status = std::string(ui(65)) + " (" + ui(field) + ")";
      std::fprintf(stderr, "farmview: job %08X not changed for %s: %s refused\n", *handle, remoteUser_.c_str(),
                   lookupUiString(1, field));
    };
    const tag_XmlJob before = *job->Job();
    if (const int refusal = checkChangeRequest(OP_EDITJOBATTRIBUTES, value)) {
      status = ui(refusal);
    } else if (!isOwnerOrAdministrator(utf8(before.User))) {
      std::fprintf(stderr, "farmview: settings of job %08X refused for %s: not its owner nor an administrator\n",
                   *handle, remoteUser_.c_str());
      status = ui(222);
    } else if (variable("md5") != jobDigest(*job)) {
      status = ui(67);
    } else {
      // Everything posted is checked before anything is sent.
      long priority = 0;
      if (!readDecimal(variable("jobPriority"), priority)) priority = 0;
      long nth = 1;
      if (!readDecimal(variable("jobNotifyProgressNthTask"), nth) || nth < 1) nth = 1;
      const std::wstring description = fc::Utf8ToWide(normaliseLineBreaks(variable("jobDescription")));
      const struct {
        const char* field;
        int label;
      } alertTexts[] = {{"jobNotifyAlertEmailFrom", 42}, {"jobNotifyAlertEmailTo", 43}, {"jobNotifyAlertEmailServer", 44}};
      std::wstring alerts[3];
      int bad = 0;
      if (priority < 0 || priority > 100) bad = 14;
      for (int i = 0; i < 3 && bad == 0; ++i) {
        const std::string text = variable(alertTexts[i].field);
        alerts[i] = fc::Utf8ToWide(text);
        if (hasControl(text) || alerts[i].size() >= static_cast<size_t>(tag_NotifyData::kTextSize)) bad = alertTexts[i].label;
      }
      const std::string groupName = variable("jobServerGroup");
      const std::wstring wideGroup = fc::Utf8ToWide(groupName);
      if (bad == 0 && before.Version >= JOB_VERSION_300 &&
          (hasControl(groupName) || wideGroup.size() >= static_cast<size_t>(kJobTextSize))) {
        bad = 35;
      }
      long limit = 0;
      const bool limitGiven = readDecimal(variable("jobServerLimit"), limit);
      if (bad == 0 && before.Version >= JOB_VERSION_230 && limitGiven && (limit < 0 || limit > 0x7FFFFFFF)) bad = 34;
      std::vector<uint32_t> depends;
      for (const std::string& item : splitValueList(dependsIn, ':')) {
        const auto other = parseJobHandle(item);
        if (!other) continue;
        if (*other == *handle) bad = bad == 0 ? 29 : bad;  // a job cannot wait for itself
        depends.push_back(*other);
      }
      if (bad != 0) {
        refuse(bad);
      } else if (!api_->RequestQueueControl(false) || !api_->LockQueueControl(true)) {
        status = ui(223);
      } else {
        std::vector<int> failedParts;
        const auto part = [&](bool ok, int label) {
          if (!ok && std::find(failedParts.begin(), failedParts.end(), label) == failedParts.end()) {
            failedParts.push_back(label);
          }
        };
        // A description with line breaks cannot travel on the command line: it goes with the
        // whole job below.
        bool sendWhole = saveRestart;
        if (description != before.Description) {
          if (description.find(L'\n') == std::wstring::npos) {
            part(job->SetDescription(description.c_str()), 20);
          } else {
            job->SetApi(nullptr);
            job->SetDescription(description.c_str());
            job->SetApi(api_);
            sendWhole = true;
          }
        }
        if (priority != before.JobPriority) part(job->SetPriority(static_cast<int32_t>(priority)), 14);
        uint32_t flags = before.Flags;
        const auto flag = [&](uint32_t bit, const char* box) { flags = checked(box) ? (flags | bit) : (flags & ~bit); };
        flag(JOB_OVERRIDEBLOCKINGTASKS, "jobOverrideTaskBlocking");
        flag(JOB_ENABLEBLOCKINGTASKS, "jobEnableTaskBlocking");
        flag(JOB_ALLSERVERS, "jobUseAllServers");
        if (flags != before.Flags) {
          job->Job()->Flags = flags;
          part(api_->SetJobFlags(*handle, flags), 31);
        }
        tag_NotifyData notify = before.Alerts;
        notify.Enabled = checked("jobNotifyEnable") ? 1 : 0;
        notify.Flags &= ~(NOTIFY_FAILURE | NOTIFY_PROGRESS | NOTIFY_COMPLETION | NOTIFY_SENDEMAIL);
        if (checked("jobNotifyFailures")) notify.Flags |= NOTIFY_FAILURE;
        if (checked("jobNotifyProgress")) notify.Flags |= NOTIFY_PROGRESS;
        if (checked("jobNotifyCompletion")) notify.Flags |= NOTIFY_COMPLETION;
        if (checked("jobNotifySendEmail")) notify.Flags |= NOTIFY_SENDEMAIL;
        notify.NthTask = static_cast<int32_t>(nth);
        std::wcsncpy(notify.EmailFrom, alerts[0].c_str(), tag_NotifyData::kTextSize - 1);
        std::wcsncpy(notify.EmailTo, alerts[1].c_str(), tag_NotifyData::kTextSize - 1);
        std::wcsncpy(notify.EmailServer, alerts[2].c_str(), tag_NotifyData::kTextSize - 1);
        if (std::memcmp(&notify, &before.Alerts, sizeof notify) != 0) part(job->SetNotifications(notify), 27);
        // Dependencies: drop the ones no longer listed, add the new ones.
        for (int i = job->Dependencies()->Count() - 1; i >= 0; --i) {
          const uint32_t other = (*job->Dependencies())[i];
          if (std::find(depends.begin(), depends.end(), other) == depends.end()) part(job->DelDependency(other), 29);
        }
        for (const uint32_t other : depends) {
          if (job->FindDependency(other) < 0) part(job->AddDependency(other), 29);
        }
        // The server limit and group travel with the whole job, which also restarts it.
        if (auto* job2 = dynamic_cast<nrCJob2*>(job); job2 != nullptr && limitGiven && limit != job2->SrvLimitCount) {
          job2->SrvLimitCount = static_cast<int32_t>(limit);
          sendWhole = true;
        }
        if (auto* job3 = dynamic_cast<nrCJob3*>(job); job3 != nullptr && wideGroup != job3->AssignedSrvGrp) {
          std::wcsncpy(job3->AssignedSrvGrp, wideGroup.c_str(), kJobTextSize - 1);
          job3->AssignedSrvGrp[kJobTextSize - 1] = 0;
          sendWhole = true;
        }
        if (sendWhole) {
          const bool wasSuspended = job->Suspended();
          bool ok = job->Save();
          if (ok && !wasSuspended) ok = api_->SetJobState(*handle, true);
          ok = ok && api_->UpdateJob(*job, saveRestart);
          if (!wasSuspended) ok = api_->SetJobState(*handle, false) && ok;
          part(ok, 26);
        }
        for (const std::string& key : splitValueList(serversOut, ':')) {
          tag_GMAC mac{};
          if (parseServerKey(key, mac) && job->GetServer(mac) != nullptr) part(api_->RemoveJobServer(*handle, mac), 28);
        }
        for (const std::string& key : splitValueList(serversIn, ':')) {
          tag_GMAC mac{};
          if (!parseServerKey(key, mac)) continue;
          const tagQstJobServer* entry = job->GetServer(mac);
          if (entry == nullptr || !entry->SrvActive) part(api_->AddJobServer(*handle, mac), 28);
        }
        api_->LockQueueControl(false);
        cacheFresh_ = false;
        std::string failed;
        for (const int label : failedParts) failed += std::string(failed.empty() ? "" : ", ") + ui(label);
        if (!failed.empty()) {
          std::fprintf(stderr, "farmview: job %08X settings only partly applied for %s: %s\n", *handle,
                       remoteUser_.c_str(), fc::WideToUtf8(api_->GetResponseText() != nullptr ? api_->GetResponseText() : L"").c_str());
        }
        printPageHead("");
        if (!failed.empty()) printStatusBlock(std::string(ui(65)) + " (" + failed + ")");
        printJobDetailsPage(value, false);
        return;
      }
    }
  } else if (assignServer || removeServer) {
    for (const std::string& item : splitValueList(variable("jobServersOpList"), ':')) {
      addListItem(assignServer ? serversIn : serversOut, item);
      removeListItem(assignServer ? serversOut : serversIn, item);
    }
  } else if (addDepend || removeDepend) {
    for (const std::string& item : splitValueList(variable("jobDependOpList"), ':')) {
      addListItem(addDepend ? dependsIn : dependsOut, item);
      removeListItem(addDepend ? dependsOut : dependsIn, item);
    }
  }

  printPageHead("");
  if (!status.empty()) printStatusBlock(status);
  const tag_XmlJob& r = *job->Job();
  std::fprintf(out_, "<form method=\"post\" action=\"/cgi-bin/%s\"%s>", html(programName_).c_str(), formCharset());
  std::fprintf(out_, "<input type=\"hidden\" name=\"EDITJOBATTRIBUTES\" value=\"%s\">", html(value).c_str());
  printConnectionInputs();
  std::fprintf(out_,
               "<input type=\"hidden\" name=\"t\" value=\"%s\"><input type=\"hidden\" name=\"md5\" value=\"%s\">"
               "<input type=\"hidden\" name=\"jobServersAssignedList\" value=\"%s\">"
               "<input type=\"hidden\" name=\"jobServersAvailableList\" value=\"%s\">"
               "<input type=\"hidden\" name=\"jobDependAssignedList\" value=\"%s\">"
               "<input type=\"hidden\" name=\"jobDependAvailableList\" value=\"%s\">\n",
               requestToken(OP_EDITJOBATTRIBUTES, value).c_str(), jobDigest(*job).c_str(), html(serversIn).c_str(),
               html(serversOut).c_str(), html(dependsIn).c_str(), html(dependsOut).c_str());
  printJobRow(r, JobRowEdit | JobRowClose | JobRowEnd, false);
  const auto row = [&](int label, const std::string& field) {
    std::fprintf(out_, "<tr class=\"jobInfo\"><td width=\"30%%\" align=\"right\">%s:</td><td>%s</td></tr>", ui(label),
                 field.c_str());
  };
  const auto box = [&](const char* name, bool on) {
    return std::string("<input type=\"checkbox\" name=\"") + name + "\"" + (on ? " checked" : "") + ">";
  };
  const auto text = [&](const char* name, const std::string& current) {
    return std::string("<input type=\"text\" name=\"") + name + "\" size=\"50\" class=\"tField\" value=\"" + html(current) +
           "\">";
  };
  std::fprintf(out_, "<table width=\"100%%\"><tr><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", ui(26));
  row(20, "<textarea name=\"jobDescription\" cols=\"52\" rows=\"3\" wrap=\"soft\" class=\"tField\">" +
              html(utf8(r.Description)) + "</textarea>");
  std::string priorities = "<select name=\"jobPriority\" class=\"tField\" tabindex=\"2\">";
  for (int p = 0; p <= 100; ++p) {
    priorities += "<option" + std::string(p == r.JobPriority ? " selected" : "") + ">" + std::to_string(p) + "</option>";
  }
  row(14, priorities + "</select>" + ui(30));
  row(31, box("jobOverrideTaskBlocking", r.Flags & JOB_OVERRIDEBLOCKINGTASKS));
  row(32, box("jobEnableTaskBlocking", r.Flags & JOB_ENABLEBLOCKINGTASKS));
  row(33, box("jobUseAllServers", r.Flags & JOB_ALLSERVERS));
  if (auto* job2 = dynamic_cast<nrCJob2*>(job); job2 != nullptr && r.Version >= JOB_VERSION_230) {
    row(34, text("jobServerLimit", std::to_string(job2->SrvLimitCount)));
  }
  if (auto* job3 = dynamic_cast<nrCJob3*>(job); job3 != nullptr && r.Version >= JOB_VERSION_300) {
    std::string select = "<select name=\"jobServerGroup\" class=\"tField\" tabindex=\"2\"><option";
    select += job3->AssignedSrvGrp[0] == 0 ? " selected>" : ">";
    select += "</option>";
    nrCServerGroupCollection groups;
    unsigned count = 0;
    nrCServerGroup* list = api_->GetServerGroups(groups) ? groups.GetServerGroups(count) : nullptr;
    for (unsigned i = 0; i < count; ++i) {
      const std::string name = utf8(list[i].GetGroupName());
      const bool selected = job3->AssignedSrvGrp[0] != 0 && strcasecmp(name.c_str(), utf8(job3->AssignedSrvGrp).c_str()) == 0;
      select += "<option" + std::string(selected ? " selected" : "") + ">" + html(name) + "</option>";
    }
    if (list != nullptr) nrCServerGroupCollection::ReleaseServerGroups(list);
    row(35, select + "</select>");
  }
  std::fprintf(out_, "<tr><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", ui(27));
  row(36, box("jobNotifyEnable", r.Alerts.Enabled != 0));
  row(37, box("jobNotifyFailures", r.Alerts.Flags & NOTIFY_FAILURE));
  row(38, box("jobNotifyProgress", r.Alerts.Flags & NOTIFY_PROGRESS));
  row(39, box("jobNotifyCompletion", r.Alerts.Flags & NOTIFY_COMPLETION));
  row(40, text("jobNotifyProgressNthTask", std::to_string(r.Alerts.NthTask < 1 ? 1 : r.Alerts.NthTask)));
  row(41, box("jobNotifySendEmail", r.Alerts.Flags & NOTIFY_SENDEMAIL));
  row(42, text("jobNotifyAlertEmailFrom", utf8(r.Alerts.EmailFrom)));
  row(43, text("jobNotifyAlertEmailTo", utf8(r.Alerts.EmailTo)));
  row(44, text("jobNotifyAlertEmailServer", utf8(r.Alerts.EmailServer)));
  std::fputs("</table>\n", out_);

  const auto pairTable = [&](int title, int leftTitle, int rightTitle, const char* selectName, const char* addName,
                             int addLabel, const char* removeName, int removeLabel, const std::string& left,
                             const std::string& right, bool servers) {
    const auto options = [&](const std::string& list) {
      for (const std::string& item : splitValueList(list, ':')) {
        std::string name;
        if (servers) {
          tag_GMAC mac{};
          bool known = false;
          if (parseServerKey(item, mac)) {
            for (const ServerEntry& e : directory) {
              if (std::memcmp(e.mac.b, mac.b, sizeof mac.b) == 0) {
                name = e.name;
                known = true;
              }
            }
          }
          if (!known) continue;
        } else {
          const auto other = parseJobHandle(item);
          if (!other || !cachedJobName(*other, name)) continue;
        }
        std::fprintf(out_, "<option value=\"%s\">%s</option>", html(item).c_str(), html(name).c_str());
      }
    };
    std::fprintf(out_,
                 "<table width=\"100%%\"><tr><td class=\"jobTitle\" colspan=\"2\">%s</td></tr><tr class=\"jobInfoTitle\">"
                 "<td width=\"50%%\">%s</td><td width=\"50%%\">%s</td></tr><tr class=\"jobInfo\"><td><select name=\"%s\" "
                 "id=\"addList\" multiple size=\"7\" class=\"tField\">",
                 ui(title), ui(leftTitle), ui(rightTitle), selectName);
    options(left);
    std::fprintf(out_,
                 "</select><table class=\"bNav\"><tr><td><input type=\"submit\" name=\"%s\" id=\"%s\" value=\"%s\">"
                 "</td></tr></table></td><td><select name=\"%s\" id=\"removeList\" multiple size=\"7\" class=\"tField\">",
                 addName, addName, ui(addLabel), selectName);
    options(right);
    std::fprintf(out_,
                 "</select><table class=\"bNav\"><tr><td><input type=\"submit\" name=\"%s\" id=\"%s\" value=\"%s\">"
                 "</td></tr></table></td></tr></table>\n",
                 removeName, removeName, ui(removeLabel));
  };
  pairTable(28, 46, 45, "jobServersOpList", "assignJobServer", 47, "removeJobServer", 48, serversOut, serversIn, true);
  pairTable(29, 50, 49, "jobDependOpList", "addJobDepend", 51, "removeJobDepend", 52, dependsOut, dependsIn, false);
  std::fputs("</form>", out_);
  printPageEnd();
}

}  // namespace webmon
