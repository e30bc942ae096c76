// The job edit page: a job's description, priority, flags, server limit and group,
// notifications, servers and dependencies, edited over several round trips (the lists travel
// in hidden fields) and applied with Apply or Apply & Restart.
//
// A save is for the job's owner and the administrators, with the form's request token, and
// only while the job's fingerprint is the one the form was written from; anyone else gets the
// form read-only ("Job settings are read-only"), without Apply. Every posted value is checked
// before anything is sent: a priority that is missing, no number or outside 0 to 100, a
// notice interval that is no number above 0, a description longer than its field (255
// characters), an alert text with a line break or longer than its field, a server limit
// that is no number from 0 up, a server group that the manager does not have or whose name
// is longer than its field, or a dependency that names no job, the job itself or a job the
// queue does not hold refuses the whole save and names the field (the description also its
// limit, a dependency the job it names). A refusal answers HTTP 403 (rights), 400 (a value
// that is none) or 409 (a value or a change that conflicts with the queue as it is). The form's round trips (Add, Remove, a refused save) show the values as posted, not
// as stored; after a conflict the form shows the job as it is now. The changes are then
// sent one by one under queue control; each result is checked, and a failure names the parts
// that did not arrive.
//
// JobEditPage runs one request in four steps: read (the buttons and the two list pairs),
// check (the rights, the fingerprint and every value of a save), apply (the changes, under
// queue control) and render (the form, or the details page after a save).
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/core/textcodec.h"
#include "osal/StringUtil.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/uitexts.h"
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

// A decimal number and nothing else (blanks around it aside).
bool readDecimal(const std::string& text, long& value) {
  char* end = nullptr;
  errno = 0;
  const long read = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  value = read;
  return true;
}

}  // namespace

// The longest description the job record holds.
constexpr size_t kDescriptionLimit = kJobTextSize - 1;

class JobEditPage {
 public:
  JobEditPage(monitorApp& app, const std::string& value, uint32_t handle, nrCJob& job)
      : app_(app), value_(value), handle_(handle), job_(job), directory_(app.collectServerEntries()) {}

  void run() {
    readRequest();
    std::string status;
    if (save_ || saveRestart_) {
      Values values;
      if (check(values, status)) {
        if (apply(values, status)) {
          app_.printPageHead();
          if (!status.empty()) app_.printStatusBlock(status);
          app_.printJobDetailsPage(value_, false);
          return;
        }
      }
    } else {
      moveListItems();
    }
    renderForm(status);
  }

 private:
  // The first value a save refuses: its field's UI text (0: none), what it names beyond the
  // field, and whether it conflicts with the queue (else it is no value at all).
  struct Refused {
    int field = 0;
    std::string detail;
    bool conflict = false;
  };

  // What a save sets, each value checked.
  struct Values {
    long priority = 0;
    long nth = 1;
    std::wstring description;
    std::wstring alerts[3];
    std::wstring group;
    long limit = 0;
    bool limitGiven = false;
    std::vector<uint32_t> depends;
  };

  // What the form's fields show: the stored job's values on a first visit and after a
  // conflict, else what the form posted, so that Add, Remove and a refused save lose
  // nothing that was typed.
  struct Shown {
    std::string description;
    long priority = 0;
    uint32_t flags = 0;
    std::string limit;
    std::string group;
    bool notifyEnabled = false;
    uint32_t notifyFlags = 0;
    std::string nth;
    std::string alerts[3];
  };
  static constexpr const char* kAlertFields[3] = {"jobNotifyAlertEmailFrom", "jobNotifyAlertEmailTo",
                                                 "jobNotifyAlertEmailServer"};

  Shown storedValues() {
    const tag_XmlJob& r = *job_.Job();
    Shown v;
    v.description = utf8(r.Description);
    v.priority = r.JobPriority;
    v.flags = r.Flags;
    if (auto* job2 = dynamic_cast<nrCJob2*>(&job_)) v.limit = std::to_string(job2->SrvLimitCount);
    if (auto* job3 = dynamic_cast<nrCJob3*>(&job_)) v.group = utf8(job3->AssignedSrvGrp);
    v.notifyEnabled = r.Alerts.Enabled != 0;
    v.notifyFlags = r.Alerts.Flags;
    v.nth = std::to_string(r.Alerts.NthTask < 1 ? 1 : r.Alerts.NthTask);
    v.alerts[0] = utf8(r.Alerts.EmailFrom);
    v.alerts[1] = utf8(r.Alerts.EmailTo);
    v.alerts[2] = utf8(r.Alerts.EmailServer);
    return v;
  }

  Shown postedValues() {
    const tag_XmlJob& r = *job_.Job();
    Shown v;
    v.description = Conduit::StringUtil::toLineFeeds(app_.variable("jobDescription"));
    // A priority that is no number in range keeps the stored one selected.
    if (!readDecimal(app_.variable("jobPriority"), v.priority) || v.priority < 0 || v.priority > 100) {
      v.priority = r.JobPriority;
    }
    const auto flag = [&](uint32_t bit, const char* box) { if (app_.checked(box)) v.flags |= bit; };
    flag(JOB_OVERRIDEBLOCKINGTASKS, "jobOverrideTaskBlocking");
    flag(JOB_ENABLEBLOCKINGTASKS, "jobEnableTaskBlocking");
    flag(JOB_ALLSERVERS, "jobUseAllServers");
    v.limit = app_.variable("jobServerLimit");
    v.group = app_.variable("jobServerGroup");
    v.notifyEnabled = app_.checked("jobNotifyEnable");
    if (app_.checked("jobNotifyFailures")) v.notifyFlags |= NOTIFY_FAILURE;
    if (app_.checked("jobNotifyProgress")) v.notifyFlags |= NOTIFY_PROGRESS;
    if (app_.checked("jobNotifyCompletion")) v.notifyFlags |= NOTIFY_COMPLETION;
    if (app_.checked("jobNotifySendEmail")) v.notifyFlags |= NOTIFY_SENDEMAIL;
    v.nth = app_.variable("jobNotifyProgressNthTask");
    for (int i = 0; i < 3; ++i) v.alerts[i] = app_.variable(kAlertFields[i]);
    return v;
  }

  // ---- Read ----
  void readRequest() {
    mayEdit_ = !app_.remoteUser_.empty() && app_.isOwnerOrAdministrator(utf8(job_.Job()->User));
    // Every form this page writes carries the digest; the link to the page does not.
    posted_ = !app_.variable("md5").empty();
    save_ = !app_.variable("save").empty();
    saveRestart_ = !app_.variable("saveRestart").empty();
    removeServer_ = !app_.variable("removeJobServer").empty();
    assignServer_ = !app_.variable("assignJobServer").empty();
    removeDepend_ = !app_.variable("removeJobDepend").empty();
    addDepend_ = !app_.variable("addJobDepend").empty();
    // The lists travel in hidden fields; the first visit takes them from the job.
    serversIn_ = app_.variable("jobServersAssignedList");
    serversOut_ = app_.variable("jobServersAvailableList");
    if (serversIn_.empty() && serversOut_.empty()) {
      std::vector<std::string> in;
      std::vector<std::string> out;
      for (const monitorApp::ServerEntry& e : directory_) {
        const tagQstJobServer* entry = job_.GetServer(e.mac);
        (entry != nullptr && entry->SrvActive ? in : out).push_back(e.key);
      }
      addListItems(serversIn_, in);
      addListItems(serversOut_, out);
    }
    dependsIn_ = app_.variable("jobDependAssignedList");
    dependsOut_ = app_.variable("jobDependAvailableList");
    // The dependency lists name any job of the queue: their names come from one read of the
    // queue's job list, which also fills them on the first visit.
    const nrCCompactJobList* jobs = app_.queueJobList();
    if (dependsIn_.empty() && dependsOut_.empty()) {
      if (jobs != nullptr) {
        std::vector<uint32_t> in;
        std::vector<uint32_t> out;
        out.reserve(static_cast<size_t>(jobs->Count()));
        for (int i = 0; i < jobs->Count(); ++i) {
          const uint32_t other = (*jobs)[i].Handle;
          (job_.FindDependency(other) >= 0 ? in : out).push_back(other);
        }
        dependsIn_ = jobHandleList(std::move(in));
        dependsOut_ = jobHandleList(std::move(out));
      }
    }
  }

  // Add and Remove move items between the lists; nothing is sent.
  void moveListItems() {
    if (assignServer_ || removeServer_) {
      const auto items = splitValueList(app_.variable("jobServersOpList"), ':');
      addListItems(assignServer_ ? serversIn_ : serversOut_, items);
      removeListItems(assignServer_ ? serversOut_ : serversIn_, items);
    } else if (addDepend_ || removeDepend_) {
      const auto items = splitValueList(app_.variable("jobDependOpList"), ':');
      addListItems(addDepend_ ? dependsIn_ : dependsOut_, items);
      removeListItems(addDepend_ ? dependsOut_ : dependsIn_, items);
    }
  }

  // ---- Check ----
  // True when the save may go ahead; otherwise status says why.
  bool check(Values& v, std::string& status) {
    const tag_XmlJob& before = *job_.Job();
    if (const int refusal = app_.checkChangeRequest(OP_EDITJOBATTRIBUTES, value_)) {
      app_.answerStatus(refusal);
      status = app_.ui(refusal);
      return false;
    }
    if (!mayEdit_) {
      std::fprintf(stderr, "farmview: settings of job %08X refused for %s: not its owner nor an administrator\n", handle_,
                   app_.remoteUser_.c_str());
      app_.answerStatus(txt::kAuthenticationNeeded);
      status = app_.ui(txt::kAuthenticationNeeded);
      return false;
    }
    if (app_.variable("md5") != jobDigest(job_)) {
      app_.answerStatus(txt::kJobModifiedElsewhere);
      status = app_.ui(txt::kJobModifiedElsewhere);
      posted_ = false;  // the form shows the job as it is now
      return false;
    }
    // Everything posted is checked before anything is sent.
    const Refused bad = checkValues(before, v);
    if (bad.field == 0) return true;
    std::string field(app_.ui(bad.field));
    if (bad.field == txt::kDescription) field += " &gt; " + std::to_string(kDescriptionLimit);
    if (!bad.detail.empty()) field += ": " + html(bad.detail);
    app_.answerRefusal(bad.conflict ? monitorApp::Refusal::Conflict : monitorApp::Refusal::Value);
    status = std::string(app_.ui(txt::kJobPropertiesFailed)) + " (" + field + ")";
    std::fprintf(stderr, "farmview: job %08X not changed for %s: %s%s%s refused\n", handle_, app_.remoteUser_.c_str(),
                 lookupUiString(1, bad.field), bad.detail.empty() ? "" : " ", printable(bad.detail).c_str());
    return false;
  }

  // The first field refused (none when every value may be sent).
  Refused checkValues(const tag_XmlJob& before, Values& v) {
    v.description = fc::Utf8ToWide(Conduit::StringUtil::toLineFeeds(app_.variable("jobDescription")));
    Refused bad;
    const auto refuse = [&bad](int field, std::string detail = "", bool conflict = false) {
      if (bad.field == 0) bad = Refused{field, std::move(detail), conflict};
    };
    // A priority or a notice interval that is missing or no number is refused, not read as
    // 0 (the highest priority) or 1.
    if (!readDecimal(app_.variable("jobPriority"), v.priority) || v.priority < 0 || v.priority > 100) {
      refuse(txt::kPriority);
    }
    if (v.description.size() > kDescriptionLimit) refuse(txt::kDescription);
    if (!readDecimal(app_.variable("jobNotifyProgressNthTask"), v.nth) || v.nth < 1 || v.nth > 0x7FFFFFFF) {
      refuse(txt::kNotifyEveryNthTask);
    }
    const int alertLabels[3] = {txt::kAlertEmailFrom, txt::kAlertEmailTo, txt::kAlertEmailServer};
    for (int i = 0; i < 3; ++i) {
      const std::string text = app_.variable(kAlertFields[i]);
      v.alerts[i] = fc::Utf8ToWide(text);
      if (hasControl(text) || v.alerts[i].size() >= static_cast<size_t>(tag_NotifyData::kTextSize)) {
        refuse(alertLabels[i]);
      }
    }
    const std::string groupName = app_.variable("jobServerGroup");
    v.group = fc::Utf8ToWide(groupName);
    if (before.Version >= JOB_VERSION_300) {
      if (hasControl(groupName) || v.group.size() >= static_cast<size_t>(kJobTextSize)) {
        refuse(txt::kServerGroup);
      } else if (!knownGroup(groupName)) {
        refuse(txt::kServerGroup, "", true);  // no group of the manager's
      }
    }
    // A limit left empty keeps the job's; one that is given is a whole number from 0 up, not
    // "abc" or "2x" read as nothing.
    const std::string limit = app_.variable("jobServerLimit");
    v.limitGiven = limit.find_first_not_of(" \t") != std::string::npos;
    if (before.Version >= JOB_VERSION_230 && v.limitGiven &&
        (!readDecimal(limit, v.limit) || v.limit < 0 || v.limit > 0x7FFFFFFF)) {
      refuse(txt::kServerLimit);
    }
    // Every dependency names a job of the queue other than this one; one the job has already
    // stays as it is.
    for (const std::string& item : splitValueList(dependsIn_, ':')) {
      const auto other = parseJobHandle(item);
      if (!other) {
        refuse(txt::kJobDependencies, item);
        continue;
      }
      std::string name;
      if (*other == handle_) {
        refuse(txt::kJobDependencies);  // a job cannot wait for itself
      } else if (job_.FindDependency(*other) < 0 && !app_.cachedJobName(*other, name)) {
        refuse(txt::kJobDependencies, formatHexNumber(*other), true);
      }
      v.depends.push_back(*other);
    }
    return bad;
  }

  // ---- Apply ----
  // Sends the changes under queue control. False (status set) when control was refused;
  // true when the changes were sent, status then naming the parts that did not arrive.
  bool apply(const Values& v, std::string& status) {
    nrManagerApi22* api = app_.api_;
    if (!api->RequestQueueControl(false) || !api->LockQueueControl(true)) {
      app_.answerStatus(txt::kQueueControlNeeded);
      status = app_.ui(txt::kQueueControlNeeded);
      return false;
    }
    const tag_XmlJob before = *job_.Job();
    failedParts_.clear();
    bool sendWhole = applySettings(v, before);
    applyDependencies(v);
    sendWhole = applyLimitAndGroup(v) || sendWhole;
    if (sendWhole) {
      const bool wasSuspended = job_.Suspended();
      bool ok = job_.Save();
      if (ok && !wasSuspended) ok = api->SetJobState(handle_, true);
      ok = ok && api->UpdateJob(job_, saveRestart_);
      if (!wasSuspended) ok = api->SetJobState(handle_, false) && ok;
      part(ok, txt::kJobProperties);
    }
    applyServers();
    api->LockQueueControl(false);
    app_.forgetQueue();
    std::string failed;
    for (const int label : failedParts_) failed += std::string(failed.empty() ? "" : ", ") + app_.ui(label).text;
    if (!failed.empty()) {
      std::fprintf(stderr, "farmview: job %08X settings only partly applied for %s: %s\n", handle_,
                   app_.remoteUser_.c_str(),
                   fc::WideToUtf8(api->GetResponseText() != nullptr ? api->GetResponseText() : L"").c_str());
      app_.answerStatus(txt::kJobPropertiesFailed);
      status = std::string(app_.ui(txt::kJobPropertiesFailed)) + " (" + failed + ")";
    }
    return true;
  }

  // Notes a part that did not arrive, once.
  void part(bool ok, int label) {
    if (!ok && std::find(failedParts_.begin(), failedParts_.end(), label) == failedParts_.end()) {
      failedParts_.push_back(label);
    }
  }

  // Description, priority, flags and notifications, each sent when it changed. True when
  // the description must travel with the whole job (a line break cannot go on the command
  // line) or Apply & Restart asked for it.
  bool applySettings(const Values& v, const tag_XmlJob& before) {
    nrManagerApi22* api = app_.api_;
    bool sendWhole = saveRestart_;
    if (v.description != before.Description) {
      if (v.description.find(L'\n') == std::wstring::npos) {
        part(job_.SetDescription(v.description.c_str()), txt::kDescription);
      } else {
        job_.SetApi(nullptr);
        job_.SetDescription(v.description.c_str());
        job_.SetApi(api);
        sendWhole = true;
      }
    }
    if (v.priority != before.JobPriority) part(job_.SetPriority(static_cast<int32_t>(v.priority)), txt::kPriority);
    uint32_t flags = before.Flags;
    const auto flag = [&](uint32_t bit, const char* box) { flags = app_.checked(box) ? (flags | bit) : (flags & ~bit); };
    flag(JOB_OVERRIDEBLOCKINGTASKS, "jobOverrideTaskBlocking");
    flag(JOB_ENABLEBLOCKINGTASKS, "jobEnableTaskBlocking");
    flag(JOB_ALLSERVERS, "jobUseAllServers");
    if (flags != before.Flags) {
      job_.Job()->Flags = flags;
      part(api->SetJobFlags(handle_, flags), txt::kOverrideTaskBlocks);
    }
    tag_NotifyData notify = before.Alerts;
    notify.Enabled = app_.checked("jobNotifyEnable") ? 1 : 0;
    notify.Flags &= ~(NOTIFY_FAILURE | NOTIFY_PROGRESS | NOTIFY_COMPLETION | NOTIFY_SENDEMAIL);
    if (app_.checked("jobNotifyFailures")) notify.Flags |= NOTIFY_FAILURE;
    if (app_.checked("jobNotifyProgress")) notify.Flags |= NOTIFY_PROGRESS;
    if (app_.checked("jobNotifyCompletion")) notify.Flags |= NOTIFY_COMPLETION;
    if (app_.checked("jobNotifySendEmail")) notify.Flags |= NOTIFY_SENDEMAIL;
    notify.NthTask = static_cast<int32_t>(v.nth);
    std::wcsncpy(notify.EmailFrom, v.alerts[0].c_str(), tag_NotifyData::kTextSize - 1);
    std::wcsncpy(notify.EmailTo, v.alerts[1].c_str(), tag_NotifyData::kTextSize - 1);
    std::wcsncpy(notify.EmailServer, v.alerts[2].c_str(), tag_NotifyData::kTextSize - 1);
    if (std::memcmp(&notify, &before.Alerts, sizeof notify) != 0) part(job_.SetNotifications(notify), txt::kNotifications);
    return sendWhole;
  }

  // Drops the dependencies no longer listed, adds the new ones.
  void applyDependencies(const Values& v) {
    for (int i = job_.Dependencies()->Count() - 1; i >= 0; --i) {
      const uint32_t other = (*job_.Dependencies())[i];
      if (std::find(v.depends.begin(), v.depends.end(), other) == v.depends.end()) {
        part(job_.DelDependency(other), txt::kJobDependencies);
      }
    }
    for (const uint32_t other : v.depends) {
      if (job_.FindDependency(other) < 0) part(job_.AddDependency(other), txt::kJobDependencies);
    }
  }

  // The server limit and group travel with the whole job: true when either changed.
  bool applyLimitAndGroup(const Values& v) {
    bool changed = false;
    if (auto* job2 = dynamic_cast<nrCJob2*>(&job_); job2 != nullptr && v.limitGiven && v.limit != job2->SrvLimitCount) {
      job2->SrvLimitCount = static_cast<int32_t>(v.limit);
      changed = true;
    }
    if (auto* job3 = dynamic_cast<nrCJob3*>(&job_); job3 != nullptr && v.group != job3->AssignedSrvGrp) {
      std::wcsncpy(job3->AssignedSrvGrp, v.group.c_str(), kJobTextSize - 1);
      job3->AssignedSrvGrp[kJobTextSize - 1] = 0;
      changed = true;
    }
    return changed;
  }

  // Takes the job off the servers listed as available, gives it the assigned ones.
  void applyServers() {
    for (const std::string& key : splitValueList(serversOut_, ':')) {
      tag_GMAC mac{};
      if (parseServerKey(key, mac) && job_.GetServer(mac) != nullptr) {
        part(app_.api_->RemoveJobServer(handle_, mac), txt::kJobServers);
      }
    }
    for (const std::string& key : splitValueList(serversIn_, ':')) {
      tag_GMAC mac{};
      if (!parseServerKey(key, mac)) continue;
      const tagQstJobServer* entry = job_.GetServer(mac);
      if (entry == nullptr || !entry->SrvActive) part(app_.api_->AddJobServer(handle_, mac), txt::kJobServers);
    }
  }

  // ---- Render ----
  void renderForm(const std::string& status) {
    HtmlWriter& out = app_.out_;
    // The status is settled (a refused save set it before): the form, whose dependency lists
    // name every job of the queue, goes out as it is written.
    out.streamFromHere();
    app_.printPageHead();
    // Who may not edit the job sees its settings without a way to change them.
    if (!status.empty() || !mayEdit_) app_.printStatusBlock(status.empty() ? app_.ui(txt::kJobReadOnly).text : status);
    const Markup off{mayEdit_ ? "" : " disabled"};
    const tag_XmlJob& r = *job_.Job();
    out.markup("<form method=\"post\" action=\"/cgi-bin/%s\"%s>", app_.programName_, monitorApp::formCharset());
    out.markup("<input type=\"hidden\" name=\"EDITJOBATTRIBUTES\" value=\"%s\">", value_);
    app_.printConnectionInputs();
    out.markup("<input type=\"hidden\" name=\"t\" value=\"%s\"><input type=\"hidden\" name=\"md5\" value=\"%s\">"
               "<input type=\"hidden\" name=\"jobServersAssignedList\" value=\"%s\">"
               "<input type=\"hidden\" name=\"jobServersAvailableList\" value=\"%s\">"
               "<input type=\"hidden\" name=\"jobDependAssignedList\" value=\"%s\">"
               "<input type=\"hidden\" name=\"jobDependAvailableList\" value=\"%s\">\n",
               app_.requestToken(OP_EDITJOBATTRIBUTES, value_), jobDigest(job_), serversIn_, serversOut_, dependsIn_,
               dependsOut_);
    app_.printJobRow(r, (mayEdit_ ? JobRowEdit : JobRowBack) | JobRowClose | JobRowEnd, false,
                     app_.liveJobRowState(handle_));
    const Shown shown = posted_ ? postedValues() : storedValues();
    const auto row = [&](int label, const Markup& field) {
      out.markup("<tr class=\"jobInfo\"><td width=\"30%%\" align=\"right\">%s:</td><td>%s</td></tr>", app_.ui(label), field);
    };
    const auto box = [&](const char* name, bool on) {
      return asMarkup(std::string("<input type=\"checkbox\" name=\"") + name + "\"" + (on ? " checked" : "") + off.markup +
                      ">");
    };
    const auto text = [&](const char* name, const std::string& current) {
      return asMarkup(std::string("<input type=\"text\" name=\"") + name + "\" size=\"50\" class=\"tField\" value=\"" +
                      html(current) + "\"" + off.markup + ">");
    };
    out.markup("<table width=\"100%%\"><tr><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", app_.ui(txt::kJobProperties));
    row(txt::kDescription, asMarkup("<textarea name=\"jobDescription\" cols=\"52\" rows=\"3\" wrap=\"soft\" class=\"tField\"" +
                                    off.markup + ">" + html(shown.description) + "</textarea>"));
    std::string priorities = "<select name=\"jobPriority\" class=\"tField\" tabindex=\"2\"" + off.markup + ">";
    for (int p = 0; p <= 100; ++p) {
      priorities += "<option" + std::string(p == shown.priority ? " selected" : "") + ">" + std::to_string(p) + "</option>";
    }
    row(txt::kPriority, asMarkup(priorities + "</select>" + app_.ui(txt::kPriorityRange).text));
    row(txt::kOverrideTaskBlocks, box("jobOverrideTaskBlocking", shown.flags & JOB_OVERRIDEBLOCKINGTASKS));
    row(txt::kEnableTaskBlocks, box("jobEnableTaskBlocking", shown.flags & JOB_ENABLEBLOCKINGTASKS));
    row(txt::kUseAllServers, box("jobUseAllServers", shown.flags & JOB_ALLSERVERS));
    if (dynamic_cast<nrCJob2*>(&job_) != nullptr && r.Version >= JOB_VERSION_230) {
      row(txt::kServerLimit, text("jobServerLimit", shown.limit));
    }
    if (dynamic_cast<nrCJob3*>(&job_) != nullptr && r.Version >= JOB_VERSION_300) {
      row(txt::kServerGroup, asMarkup(groupSelect(shown.group, off)));
    }
    out.markup("<tr><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", app_.ui(txt::kNotifications));
    row(txt::kEnableNotifications, box("jobNotifyEnable", shown.notifyEnabled));
    row(txt::kNotifyFailures, box("jobNotifyFailures", shown.notifyFlags & NOTIFY_FAILURE));
    row(txt::kNotifyProgress, box("jobNotifyProgress", shown.notifyFlags & NOTIFY_PROGRESS));
    row(txt::kNotifyCompletion, box("jobNotifyCompletion", shown.notifyFlags & NOTIFY_COMPLETION));
    row(txt::kNotifyEveryNthTask, text("jobNotifyProgressNthTask", shown.nth));
    row(txt::kSendEmails, box("jobNotifySendEmail", shown.notifyFlags & NOTIFY_SENDEMAIL));
    row(txt::kAlertEmailFrom, text(kAlertFields[0], shown.alerts[0]));
    row(txt::kAlertEmailTo, text(kAlertFields[1], shown.alerts[1]));
    row(txt::kAlertEmailServer, text(kAlertFields[2], shown.alerts[2]));
    out.markup("</table>\n");
    pairTable({txt::kJobServers, txt::kAvailableServers, txt::kAssignedServers, "jobServersOpList", "assignJobServer",
               txt::kAddServer, "removeJobServer", txt::kRemoveServer, true},
              serversOut_, serversIn_, off);
    pairTable({txt::kJobDependencies, txt::kAvailableDependencies, txt::kCurrentDependencies, "jobDependOpList",
               "addJobDepend", txt::kAddDependency, "removeJobDepend", txt::kRemoveDependency, false},
              dependsOut_, dependsIn_, off);
    out.markup("</form>");
    app_.printPageEnd();
  }

  // The names of the manager's server groups (read once per request).
  const std::vector<std::string>& groupNames() {
    if (!groupNames_) {
      groupNames_.emplace();
      nrCServerGroupCollection groups;
      unsigned count = 0;
      nrCServerGroup* list = app_.api_->GetServerGroups(groups) ? groups.GetServerGroups(count) : nullptr;
      for (unsigned i = 0; i < count; ++i) groupNames_->push_back(utf8(list[i].GetGroupName()));
      if (list != nullptr) nrCServerGroupCollection::ReleaseServerGroups(list);
    }
    return *groupNames_;
  }

  // No group (empty), the job's own group or one of the manager's (case ignored, as the
  // list selects it).
  bool knownGroup(const std::string& name) {
    if (name.empty()) return true;
    if (auto* job3 = dynamic_cast<nrCJob3*>(&job_); job3 != nullptr && name == utf8(job3->AssignedSrvGrp)) return true;
    const auto& names = groupNames();
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& known) { return strcasecmp(known.c_str(), name.c_str()) == 0; });
  }

  std::string groupSelect(const std::string& current, const Markup& off) {
    std::string select = "<select name=\"jobServerGroup\" class=\"tField\" tabindex=\"2\"" + off.markup + "><option";
    select += current.empty() ? " selected>" : ">";
    select += "</option>";
    for (const std::string& name : groupNames()) {
      const bool selected = !current.empty() && strcasecmp(name.c_str(), current.c_str()) == 0;
      select += "<option" + std::string(selected ? " selected" : "") + ">" + html(name) + "</option>";
    }
    return select + "</select>";
  }

  // One pair of lists (available on the left, assigned on the right) with its two buttons.
  struct PairTable {
    int title;
    int leftTitle;
    int rightTitle;
    const char* selectName;
    const char* addName;
    int addLabel;
    const char* removeName;
    int removeLabel;
    bool servers;  // else jobs
  };
  void pairTable(const PairTable& t, const std::string& left, const std::string& right, const Markup& off) {
    HtmlWriter& out = app_.out_;
    out.markup("<table width=\"100%%\"><tr><td class=\"jobTitle\" colspan=\"2\">%s</td></tr><tr class=\"jobInfoTitle\">"
               "<td width=\"50%%\">%s</td><td width=\"50%%\">%s</td></tr><tr class=\"jobInfo\"><td><select name=\"%s\" "
               "id=\"addList\" multiple size=\"7\" class=\"tField\"%s>",
               app_.ui(t.title), app_.ui(t.leftTitle), app_.ui(t.rightTitle), t.selectName, off);
    options(left, t.servers);
    out.markup("</select><table class=\"bNav\"><tr><td><input type=\"submit\" name=\"%s\" id=\"%s\" value=\"%s\"%s>"
               "</td></tr></table></td><td><select name=\"%s\" id=\"removeList\" multiple size=\"7\" class=\"tField\"%s>",
               t.addName, t.addName, app_.ui(t.addLabel), off, t.selectName, off);
    options(right, t.servers);
    out.markup("</select><table class=\"bNav\"><tr><td><input type=\"submit\" name=\"%s\" id=\"%s\" value=\"%s\"%s>"
               "</td></tr></table></td></tr></table>\n",
               t.removeName, t.removeName, app_.ui(t.removeLabel), off);
  }

  void options(const std::string& list, bool servers) {
    // The list's items are taken where they stand and each option written in pieces: the
    // dependency lists name every job of the queue.
    HtmlWriter& out = app_.out_;
    std::string item;
    std::string name;
    for (size_t at = 0; at <= list.size();) {
      const size_t end = std::min(list.find(':', at), list.size());
      const size_t from = at;
      at = end + 1;
      if (end == from) continue;
      item.assign(list, from, end - from);
      name.clear();
      if (servers) {
        tag_GMAC mac{};
        bool known = false;
        if (parseServerKey(item, mac)) {
          for (const monitorApp::ServerEntry& e : directory_) {
            if (std::memcmp(e.mac.b, mac.b, sizeof mac.b) == 0) {
              name = e.name;
              known = true;
            }
          }
        }
        if (!known) continue;
      } else {
        const auto other = parseJobHandle(item);
        if (!other || !app_.cachedJobName(*other, name)) continue;
      }
      out.rawMarkup(kOptionValue);
      out.text(item);
      out.rawMarkup(kOptionText);
      out.text(name);
      out.rawMarkup(kOptionEnd);
    }
  }
  // <option value="item">name</option>
  inline static const std::string kOptionValue = "<option value=\"";
  inline static const std::string kOptionText = "\">";
  inline static const std::string kOptionEnd = "</option>";

  monitorApp& app_;
  const std::string& value_;
  const uint32_t handle_;
  nrCJob& job_;
  const std::vector<monitorApp::ServerEntry> directory_;
  bool posted_ = false;  // the form came back (its values are shown again)
  bool mayEdit_ = false;  // the owner or an administrator: else the form is read-only
  std::optional<std::vector<std::string>> groupNames_;
  bool save_ = false;
  bool saveRestart_ = false;
  bool removeServer_ = false;
  bool assignServer_ = false;
  bool removeDepend_ = false;
  bool addDepend_ = false;
  std::string serversIn_, serversOut_, dependsIn_, dependsOut_;
  std::vector<int> failedParts_;  // the UI texts of the parts a save could not send
};

void monitorApp::printEditJobPage(const std::string& value) {
  const auto handle = parseJobHandle(value);
  // Only this job is read, not the queue.
  nrCMonitor* cache = handle ? &accessJobCache(*handle) : nullptr;
  nrCJob* job = cache != nullptr ? dynamic_cast<nrCJob*>(cache->GetJobObjectByHandle(*handle)) : nullptr;
  if (job == nullptr) {
    printPageHead(ui(txt::kJobLoadFailed));
    out_.markup("<h2>%s 0x%s</h2>", ui(txt::kJobLoadFailed), value);
    printPageEnd();
    return;
  }
  struct Release {
    nrCMonitor& cache;
    ~Release() { cache.ReleaseUpdates(); }
  } release{*cache};
  JobEditPage(*this, value, *handle, *job).run();
}

}  // namespace webmon
