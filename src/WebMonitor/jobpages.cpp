// The read pages of the job side: the search pane, the paged and filtered job list, the job
// details page with its task table, and the archives page. Every text of a job (name,
// owner, description, task errors) goes to the page writer as text: shown, never markup.
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "foundation/core/cstr.h"
#include "foundation/core/textcodec.h"
#include "src/WebMonitor/cells.h"
#include "src/WebMonitor/jobfilter.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/tasklog.h"
#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/uitexts.h"
#include "src/WebMonitor/valuelists.h"
#include "src/WebMonitor/webtext.h"

namespace webmon {

namespace {

struct Badge {
  int text;
  const char* background;
  const char* colour;
};

// The state badge of a job; text 0 for a state outside 0 to 4.
Badge jobBadge(int state, int failedServers) {
  static const Badge kBadges[] = {{txt::kJobComplete, "black", "silver"},
                                  {txt::kJobNotStarted, "white", "black"},
                                  {txt::kJobActive, "green", "silver"},
                                  {txt::kJobSuspended, "yellow", "black"},
                                  {txt::kJobWaiting, "green", "silver"}};
  if (state < 0 || state > 4) return {0, "white", "black"};
  Badge b = kBadges[state];
  if (failedServers > 0 && state != 0 && state != 3) {
    b.background = "red";
    b.colour = "silver";
  }
  return b;
}

std::string durationText(uint64_t ms) {
  const uint64_t clipped = ms > 0xFFFFFFFFull ? 0xFFFFFFFFull : ms;
  const Duration d = splitDuration(static_cast<uint32_t>(clipped));
  char text[48];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", d.hours, d.minutes, d.seconds);
  return text;
}

double progressOf(const tag_XmlJob& job) {
  return job.NumberTasks > 0 ? 100.0 * job.TasksCompleted / job.NumberTasks : 0.0;
}

// The name as the user wrote it: a record keeps a non-ASCII name in its "UTF16_" form and
// the decoded name beside it.
std::string shownJobName(const tag_XmlJob& job) { return utf8(job.UnicodeName[0] != 0 ? job.UnicodeName : job.Name); }

std::string shownArchiveName(const tag_QstArchJobList& a) { return utf8(a.UnicodeName[0] != 0 ? a.UnicodeName : a.Name); }

}  // namespace

void monitorApp::printSearchPane(const std::string& tab) {
  emitHttpHeaders();
  out_.markup("<html><head><link href=\"/quillstone/css/cStyles.css\" rel=\"stylesheet\" type=\"text/css\"></head>"
              "<body style=\"background-color: transparent\"><table class=\"jobInfo\" height=\"100%%\">");
  out_.markup("<form name=\"form1\" method=\"get\" action=\"/cgi-bin/%s\" target=\"Content\"%s>", programName_,
              formCharset());
  printConnectionInputs();
  const auto refresh = [&] {
    out_.markup("<td class=\"jNav\"><input type=\"submit\" name=\"refresh\" value=\"%s\" class=\"aButton\"></td>",
                ui(txt::kRefresh));
  };
  const Markup selected{" selected=\"selected\""};
  const Markup none{""};
  if (strcasecmp(tab.c_str(), "jobs") == 0) {
    std::string predicate, params;
    readCookie(cookieHeader(), "PREDICATE", predicate);
    readCookie(cookieHeader(), "PREDICATE-PARAMS", params);
    out_.markup("<input type=\"hidden\" name=\"GETALLJOBS\" value=\"1\"><tr><td nowrap>%s:</td><td><input "
                "type=\"text\" name=\"predparam\" id=\"predparam\" size=\"30\" maxlength=\"60\" class=\"tField\" "
                "tabindex=\"4\" value=\"%s\"></td><td nowrap>%s:</td><td><select name=\"predicate\" class=\"tField\" "
                "tabindex=\"5\"><option%s>%s</option><option>%s</option>",
                ui(txt::kSearchFor), params, ui(txt::kByColumn), predicate.empty() ? selected : none,
                ui(txt::kSelectColumn), ui(txt::kColumnRule));
    const struct {
      const char* value;
      int label;
    } options[] = {{"jobName", txt::kSearchJobName},
                   {"pending", txt::kSearchPending},
                   {"completed", txt::kSearchCompleted},
                   {"app", txt::kSearchPlugin},
                   {"user", txt::kSearchOwner}};
    for (const auto& o : options) {
      out_.markup("<option value=\"%s\"%s>%s</option>", o.value, predicate == o.value ? selected : none, ui(o.label));
    }
    out_.markup("</select></td>");
    refresh();
    out_.markup("</tr>");
  } else if (strcasecmp(tab.c_str(), "about") != 0) {
    out_.markup("<tr>");
    refresh();
    out_.markup("</tr>");
  }
  out_.markup("</form></table></body>\n</html>");
}

void monitorApp::printJobListPage(const std::string& status) {
  // Read: the filter of the request or, without one, of the cookies; the queue's handles and
  // states in one exchange: the job list when the filter reads names (it carries them, so
  // that the queue is read once), else the handle list.
  std::string kinds = variable("predicate");
  std::string params = variable("predparam");
  if (kinds.empty()) readCookie(cookieHeader(), "PREDICATE", kinds);
  if (requestVariables_.find("predparam") == requestVariables_.end()) {
    readCookie(cookieHeader(), "PREDICATE-PARAMS", params);
  }
  std::vector<ListedJob> queue;
  const nrCCompactJobList* names = nullptr;
  if (filterReadsNames(kinds)) {
    names = queueJobList();
    if (names == nullptr) reportQueueUnreadable(status);
    queue.reserve(static_cast<size_t>(names->Count()));
    for (int i = 0; i < names->Count(); ++i) queue.push_back({(*names)[i].Handle, static_cast<short>((*names)[i].State)});
  } else {
    nrCJobhList handles;
    if (!api_->GetJobHandleList(handles)) reportQueueUnreadable(status);
    queue.reserve(static_cast<size_t>(handles.Count()));
    for (int i = 0; i < handles.Count(); ++i) queue.push_back({handles[i].Handle, static_cast<short>(handles[i].State)});
  }
  if (queue.empty()) {
    printPageHead(ui(txt::kNoJobsOnManager));
    if (!status.empty()) printStatusBlock(status);
    out_.markup("<h2>%s %s</h2>", ui(txt::kNoJobsOnManager), managerHost_);
    printPageEnd();
    return;
  }
  printPageHead();
  if (!status.empty()) printStatusBlock(status);

  // Check: the jobs the filter keeps, newest first, until the page is decided: past the last
  // page link it can show (four pages after this one, the ninth at the start) the count of
  // kept jobs changes nothing on the page.
  const int64_t linkedPages = std::max<int64_t>(int64_t{std::max(pageNumber_, 1)} + 4, 9);
  const std::vector<ListedJob> kept =
      filterJobList(queue, names, kinds, params, static_cast<size_t>(kJobsPerPage * (linkedPages - 1) + 1));
  if (kept.empty()) {
    out_.markup("<h2>%s</h2>", ui(txt::kNoJobsMatched));
    printPageEnd();
    return;
  }

  // Render: only the jobs of this page are read in full.
  out_.markup("<table class=\"jobInfo\" summary=\"Job List\" width=\"100%%\"><tr class=\"jobInfoTitle\">");
  const struct {
    int text;
    int width;
  } titles[] = {{txt::kJobName, 18}, {txt::kTaskStatus, 5},  {txt::kProgress, 4}, {txt::kTasks, 3},
                {txt::kPriority, 4}, {txt::kSubmitted, 9},   {txt::kStarted, 10}, {txt::kPlugin, 13},
                {txt::kOwner, 6},    {txt::kJobControls, 5}};
  for (const auto& t : titles) out_.markup("<td align=\"center\" nowrap width=\"%d%%\">%s</td>", t.width, ui(t.text));
  out_.markup("</tr>\n");
  const int total = static_cast<int>(kept.size());
  // A page past the last (an old link, a typed number) shows the last.
  const int page = std::clamp(pageNumber_, 1, std::max(1, pageWindow(1, total).total));
  const int64_t from = std::min<int64_t>(int64_t{kJobsPerPage} * page - kJobsPerPage, total);
  const int64_t to = std::min<int64_t>(int64_t{kJobsPerPage} * page, total);
  for (int64_t j = from; j < to; ++j) {
    const ListedJob& listed = kept[static_cast<size_t>(j)];
    const std::unique_ptr<nrCJobInfo> info = readJobInfo(listed.handle);
    if (!info) continue;
    printJobRow(*info->Job(), JobRowActions | JobRowMode, j % 2 == 0, {listed.state, failedServerCount(*info)});
  }
  out_.markup("</table>\n");
  const PageWindow w = pageWindow(page, total);
  if (w.last > w.first) {
    out_.markup("<table align=\"center\" cellspacing=\"15\" cellpadding=\"5\"><tr>");
    const auto link = [&](int target, const std::string& label) {
      out_.markup("<td><a href=\"%s\" class=\"pageLink\" target=\"_self\">%s</a></td>",
                  buildPageUrl(OP_GETALLJOBS, std::to_string(target)), label);
    };
    if (page > 1) link(page - 1, "<");
    for (int k = w.first; k <= w.last; ++k) {
      if (k == page) {
        out_.markup("<td><span class=\"pageLink\">%d</span></td>", k);
      } else {
        link(k, std::to_string(k));
      }
    }
    if (page < w.total) link(page + 1, ">");
    out_.markup("</tr></table>\n");
  }
  printPageEnd();
}

std::vector<monitorApp::ListedJob> monitorApp::filterJobList(const std::vector<ListedJob>& queue,
                                                             const nrCCompactJobList* names,
                                                             const std::string& kinds, const std::string& params,
                                                             size_t enough) {
  // The state of a job by its handle, indexed when a state kind first asks.
  std::unordered_map<uint32_t, short> states;
  const auto stateOf = [&](uint32_t handle, short& state) {
    if (states.empty()) {
      states.reserve(queue.size());
      for (const ListedJob& job : queue) states.emplace(job.handle, job.state);
    }
    const auto it = states.find(handle);
    if (it == states.end()) return false;
    state = it->second;
    return true;
  };
  // The tests of what the page has read, then the owner tests for a job that passes them.
  // The names come with the job list the queue was read from (entry i is job i). The owners:
  // the newest jobs' information is read one job at a time, which decides a page of jobs
  // that mostly pass after a few hundred reads. When most of the jobs read fail, or the walk
  // would be long, the rest comes from the gateway's job list document in one read, asked to
  // leave out the jobs of every owner seen failing: a job that document does not name is
  // theirs (or gone since) and fails too, so the document is as long as the jobs that may
  // pass. Without the document the jobs' information is read on.
  const std::unique_ptr<Predicate<tag_XmlJob>> filter = buildFilterButOwners(kinds, params, stateOf);
  const bool readOwner = filterReadsOwner(kinds);
  const std::unique_ptr<Predicate<tag_XmlJob>> ownerTest = buildOwnerFilter(kinds, params);
  enum class OwnerSource { Walk, Document, WalkToTheEnd } source = OwnerSource::Walk;
  std::map<std::wstring, bool> seen;  // each owner read, and whether the owner tests pass it
  std::unordered_map<uint32_t, std::string> owners;
  size_t walked = 0;
  auto record = std::make_unique<tag_XmlJob>();
  std::vector<ListedJob> kept;
  std::wstring name;
  std::wstring decoded;
  for (size_t i = queue.size(); i-- > 0 && kept.size() < enough;) {
    const uint32_t handle = queue[i].handle;
    record->JobHandle = handle;
    record->User[0] = 0;
    record->Name[0] = 0;
    record->UnicodeName[0] = 0;
    record->PlugName[0] = 0;
    if (names != nullptr) {
      const nrCCompactJobList::Entry& listed = (*names)[static_cast<int>(i)];
      name = JobListText(listed.Name);
      CopyJobText(record->Name, kJobTextSize, name.c_str());
      CopyJobText(record->PlugName, kJobTextSize, JobListText(listed.PlugName).c_str());
      if (DecodeJobName(name.c_str(), decoded)) CopyJobText(record->UnicodeName, kJobTextSize, decoded.c_str());
    }
    if (!filter->evaluate(*record)) continue;
    if (!readOwner) {
      kept.push_back(queue[i]);
      continue;
    }
    if (source == OwnerSource::Document) {
      const auto owner = owners.find(handle);
      if (owner == owners.end()) continue;
      CopyJobText(record->User, kJobTextSize, fc::Utf8ToWide(owner->second.c_str()).c_str());
      if (ownerTest->evaluate(*record)) kept.push_back(queue[i]);
      continue;
    }
    // A job whose information cannot be read is left out, as the queue cache leaves it out.
    const std::unique_ptr<nrCJobInfo> info = readJobInfo(handle);
    if (!info) continue;
    ++walked;
    const wchar_t* user = info->Job()->User;
    auto owner = seen.find(user);
    if (owner == seen.end()) {
      CopyJobText(record->User, kJobTextSize, user);
      owner = seen.emplace(user, ownerTest->evaluate(*record)).first;
    }
    if (owner->second) kept.push_back(queue[i]);
    // After 32 reads: fewer than a quarter kept (the document is short), or more than 2048
    // reads still to go at this rate (a walk that costs more than the document).
    if (source == OwnerSource::Walk && walked >= 32 &&
        (kept.size() * 4 < walked || (enough - kept.size()) * walked > 2048 * kept.size())) {
      std::vector<std::string> refused;
      for (const auto& [someone, passes] : seen) {
        if (!passes) refused.push_back(utf8(someone.c_str()));
      }
      source = readGatewayOwners(jobsOfOtherOwners(refused), owners) ? OwnerSource::Document
                                                                     : OwnerSource::WalkToTheEnd;
    }
  }
  return kept;
}

bool monitorApp::readGatewayOwners(const std::string& filter, std::unordered_map<uint32_t, std::string>& owners) {
  std::string document;
  std::string error;
  if (admins_ == nullptr || !admins_->readJobList(managerHost_, filter, document, error)) {
    std::fprintf(stderr, "farmview: the job owners could not be read from the Conduit gateway of %s (%s); each job's "
                 "information is read\n", managerHost_.c_str(), error.c_str());
    return false;
  }
  if (!readJobOwners(document, owners)) {
    std::fprintf(stderr, "farmview: the Conduit gateway of %s sent no job list document; each job's information is "
                 "read\n", managerHost_.c_str());
    return false;
  }
  return true;
}

std::unique_ptr<nrCJobInfo> monitorApp::readJobInfo(uint32_t handle) {
  auto info = std::make_unique<nrCJobInfo>();
  info->InitPluginData();
  if (!api_->GetJobInfo(handle, *info)) return nullptr;
  return info;
}

int monitorApp::failedServerCount(nrCJob& job) {
  int failed = 0;
  nrJServerList* list = job.Servers();
  for (int i = 0; list != nullptr && i < list->Count(); ++i) {
    if ((*list)[i].SrvActive && (*list)[i].SrvRTFailed) ++failed;
  }
  return failed;
}

void monitorApp::printJobRow(const tag_XmlJob& job, int flags, bool odd, JobRowState live) {
  const std::string handle = formatHexNumber(job.JobHandle);
  const std::string detailsUrl = buildPageUrl(OP_GETJOBDETAILS, handle);
  const short state = live.state;
  const Badge badge = jobBadge(state, live.failedServers);
  const UiText stateText = badge.text == 0 ? UiText{""} : ui(badge.text);
  const Markup priorityText{job.JobPriority == 0 ? std::string(ui(txt::kPriorityCritical)) : std::to_string(job.JobPriority)};
  char progress[32];
  std::snprintf(progress, sizeof progress, "%.0f", progressOf(job));
  char tasks[48];
  std::snprintf(tasks, sizeof tasks, "%d / %d", job.TasksCompleted, job.NumberTasks);
  const std::string name = shownJobName(job);

  const auto controls = [&] {
    out_.markup("<table class=\"jNav\"><tr>");
    if (flags & JobRowActions) {
      // The links share one cell, so that a narrow window puts some on a second line; the
      // style sheet keeps each label whole (a label in Japanese or Korean would otherwise
      // break after every character).
      out_.markup("<td>");
      const char* gap = "";
      const auto action = [&](int code, int label, int confirm) {
        const std::string link = buildPageUrl(code, handle);
        if (confirm == 0) {
          out_.markup("%s<a href=\"%s\" target=\"_self\">%s</a>", gap, link, ui(label));
        } else {
          out_.markup("%s<a href=\"%s\" target=\"_self\" onClick=\"GP_popupConfirmMsg('%s');return "
                      "document.MM_returnValue\">%s</a>",
                      gap, link, asMarkup(js(ui(confirm).text)), ui(label));
        }
        gap = " ";
      };
      // Only the links the user may follow: his own jobs, or every job for an administrator.
      if (isOwnerOrAdministrator(utf8(job.User))) {
        if (state == 3) action(OP_JOB_ACTIVATE, txt::kActivate, txt::kActivateQuestion);
        if (state == 1 || state == 2 || state == 4) action(OP_JOB_SUSPEND, txt::kSuspend, txt::kSuspendQuestion);
        action(OP_JOB_RESTART, txt::kRestart, txt::kRestartQuestion);
        action(OP_JOB_CLONE, txt::kClone, txt::kCloneQuestion);
        action(OP_JOB_ARCHIVE, txt::kArchive, txt::kArchiveQuestion);
        action(OP_EDITJOBATTRIBUTES, txt::kSettings, 0);
        action(OP_JOB_DELETE, txt::kDelete, txt::kDeleteQuestion);
      }
      out_.markup("</td>");
    }
    if (flags & JobRowEdit) {
      out_.markup("<td><input type=\"submit\" name=\"save\" value=\"%s\" class=\"aButton\"></td>"
                  "<td><input type=\"submit\" name=\"saveRestart\" value=\"%s\" class=\"arButton\"></td>"
                  "<td><a href=\"%s\" target=\"_self\">%s</a></td>",
                  ui(txt::kApplyButton), ui(txt::kApplyAndRestart), detailsUrl, ui(txt::kCancel));
    } else if (flags & JobRowBack) {
      out_.markup("<td><a href=\"%s\" target=\"_self\">%s</a></td>", detailsUrl, ui(txt::kCancel));
    }
    out_.markup("</tr></table>");
  };

  if (flags & JobRowMode) {
    // A name or an owner without blanks breaks where it must rather than widen the list.
    out_.markup("<tr class=\"%s\"><td class=\"name\"><a href=\"%s\" class=\"jobLink\" target=\"_self\">%s</a>%s</td>",
                odd ? "ODD" : "EVEN", detailsUrl, name, job.DependencyCount > 0 ? " (+)" : "");
    out_.markup("<td nowrap><table width=\"70\"><tr><td align=\"center\" style=\"border:1px #000 solid; "
                "background-color:%s; font-weight: bold; font-size:11px; color:%s;\">%s</td></tr></table></td>",
                badge.background, badge.colour, stateText);
    out_.markup("<td nowrap>%s %%</td><td nowrap>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td class=\"name\">%s</td>",
                progress, tasks, priorityText, asMarkup(formatDateTimeCell(job.Submitted, uiLanguage_)),
                asMarkup(formatDateTimeCell(job.Started, uiLanguage_)), utf8(job.PlugName), utf8(job.User));
    out_.markup("<td align=\"right\">");
    controls();
    out_.markup("</td></tr>\n");
    return;
  }

  out_.markup("<table width=\"100%%\"><tbody><tr><td><table class=\"jobFrm\" width=\"100%%\"><tr><td><table "
              "class=\"jobTitle\" width=\"100%%\"><tr><td width=\"42%%\">&nbsp;&nbsp;<a href=\"%s\" class=\"jLink\" "
              "target=\"_self\">%s</a></td><td width=\"15%%\" align=\"right\">",
              detailsUrl, name);
  controls();
  out_.markup("</td></tr></table></td></tr>\n");
  if (flags & JobRowDetails) {
    out_.markup("<tr class=\"jobInfo\"><td><table width=\"100%%\"><tr><td width=\"6%%\" align=\"right\">%s:</td>"
                "<td width=\"17%%\">%s</td><td width=\"13%%\" align=\"right\">%s:</td><td width=\"18%%\">%s</td>"
                "<td width=\"13%%\" align=\"right\">%s:</td><td width=\"33%%\">%s</td></tr></table></td></tr>\n",
                ui(txt::kOwner), utf8(job.User), ui(txt::kSubmittedFrom), utf8(job.Computer), ui(txt::kSubmitted),
                asMarkup(formatDateTimeCell(job.Submitted, uiLanguage_)));
    out_.markup("<tr><td><table class=\"jobInfo\" width=\"100%%\"><tr class=\"jobInfoTitle\"><td width=\"10%%\">%s</td>"
                "<td width=\"10%%\">%s (%%)</td><td width=\"8%%\">%s</td><td width=\"8%%\">%s</td><td width=\"9%%\">%s</td>"
                "<td width=\"12%%\">%s</td><td width=\"12%%\">%s</td><td width=\"41%%\">%s</td></tr>",
                ui(txt::kState), ui(txt::kProgress), ui(txt::kServerCount), ui(txt::kPriority), ui(txt::kTasks),
                ui(txt::kAverageTaskTime), ui(txt::kEstimatedTimeLeft), ui(txt::kPlugin));
    std::string average = "-";
    std::string left = "-";
    if (job.TasksCompleted > 0 && job.NumberTasks > 0) {
      const int64_t avg = accessJobCache(job.JobHandle).GetAverageTaskTimeByHandle(job.JobHandle);
      if (avg > 0) average = durationText(static_cast<uint64_t>(avg));
      if (job.Ended.year == 0 && job.ServerEntryCount > 0 && avg > 0) {
        const int64_t remaining = std::max<int64_t>(0, int64_t{job.NumberTasks} - job.TasksCompleted);
        const int64_t ms = avg * remaining / job.ServerEntryCount;
        if (ms > 0) left = durationText(static_cast<uint64_t>(ms));
      }
    }
    out_.markup("<tr class=\"jobInfo\"><td>%s</td><td>%s</td><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>"
                "<td>%s</td></tr></table></td></tr>\n",
                stateText, progress, job.ServerEntryCount, priorityText, tasks, average, left, utf8(job.PlugName));
  }
  if (flags & JobRowClose) out_.markup("</table></td></tr>");
  if (flags & JobRowEnd) out_.markup("<tr><td>&nbsp;</td></tr></tbody></table>\n");
}

monitorApp::JobRowState monitorApp::liveJobRowState(uint32_t handle) {
  JobRowState live{-1, 0};
  if (!api_->GetJobState(handle, &live.state)) live.state = -1;
  live.failedServers = accessJobCache(handle).GetFailedServerCountByHandle(handle);
  return live;
}

void monitorApp::printJobDetailsPage(const std::string& value, bool withHead) {
  if (withHead) printPageHead();
  const auto handle = parseJobHandle(value);
  // Only this job is read, not the queue.
  nrCMonitor* cache = handle ? &accessJobCache(*handle) : nullptr;
  nrCJob* job = cache != nullptr ? dynamic_cast<nrCJob*>(cache->GetJobObjectByHandle(*handle)) : nullptr;
  if (job == nullptr) {
    out_.markup("<h2>%s 0x%s</h2>", ui(txt::kJobLoadFailed), value);
    printPageEnd();
    return;
  }
  struct Release {
    nrCMonitor& cache;
    ~Release() { cache.ReleaseUpdates(); }
  } release{*cache};
  const tag_XmlJob record = *job->Job();
  printJobRow(record, JobRowActions | JobRowDetails | JobRowClose | JobRowEnd, false, liveJobRowState(*handle));
  short state = -1;
  if (!api_->GetJobState(*handle, &state)) state = -1;
  out_.markup("<table width=\"100%%\"><tr><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", ui(txt::kJobProperties));
  const auto row = [&](int label, const Markup& valueMarkup) {
    // The label keeps its line (a CJK label could otherwise break after every character).
    out_.markup("<tr class=\"jobInfo\"><td width=\"20%%\" align=\"right\" nowrap>%s:</td><td width=\"80%%\" nowrap>%s</td></tr>",
                ui(label), valueMarkup);
  };
  row(txt::kHandle, asMarkup(html(utf8(job->HandleStr()))));
  // The description keeps its line ends and breaks inside a word too long for the page.
  row(txt::kDescription, asMarkup("<span style=\"white-space: pre-wrap; overflow-wrap: anywhere\">" +
                                  html(utf8(record.Description)) + "</span>"));
  row(txt::kJobType, asMarkup(html(utf8(record.PlugName))));
  row(txt::kStarted, asMarkup(formatDateTimeCell(record.Started, uiLanguage_)));
  if (state == 0) row(txt::kEnded, asMarkup(formatDateTimeCell(record.Ended, uiLanguage_)));
  row(txt::kLastUpdated, asMarkup(formatDateTimeCell(record.LastUpdated, uiLanguage_)));
  row(txt::kDependencyCount, asMarkup(std::to_string(record.DependencyCount)));
  printJobTaskTable(*handle, *job);
}

void monitorApp::printJobTaskTable(uint32_t handle, nrCJob& job) {
  nrTaskManager* tasks = job.Tasks();
  if (tasks == nullptr) return;
  QSString::CStr logText;
  std::string log;
  if (api_->GetJobLog(logText, handle) && !logText.IsNull()) log = fc::WideToUtf8(logText.Data());
  const auto errors = parseTaskErrors(log);
  out_.markup("<tr><td colspan=\"7\"><table class=\"taskInfo\" width=\"100%%\" border=\"0\"><tr><td class=\"jobTitle\" "
              "colspan=\"5\">&nbsp;&nbsp;%s</td></tr><tr class=\"jobInfoTitle\"><td width=\"14%%\">%s</td><td "
              "width=\"13%%\">%s</td><td width=\"14%%\">%s</td><td width=\"10%%\">%s</td><td width=\"49%%\">%s</td></tr>\n",
              ui(txt::kSummary), ui(txt::kTaskId), ui(txt::kTaskStatus), ui(txt::kTimeElapsed), ui(txt::kTaskServer),
              ui(txt::kLastErrors));
  const std::vector<ServerEntry> servers = collectServerEntries();
  const int count = tasks->TaskCount();
  for (int i = 0; i < count; ++i) {
    const tagJOBTASKS task = (*tasks)[i];
    const int stateText = task.State >= 0 && task.State <= 3 ? txt::kTaskWaiting + task.State : 0;
    out_.markup("<tr class=\"%s\"><td>%lu</td><td>%s</td>", i % 2 == 0 ? "odd" : "even",
                static_cast<unsigned long>(task.hTask), stateText == 0 ? UiText{""} : ui(stateText));
    if (task.State == 2) {
      out_.markup("<td>%s</td>", durationText(task.Elapsed));
    } else {
      out_.markup("<td></td>");
    }
    if (task.State == 0) {
      out_.markup("<td></td>");
    } else {
      const ServerEntry* named = nullptr;
      for (const ServerEntry& s : servers) {
        if (std::memcmp(s.mac.b, task.Server.b, sizeof task.Server.b) == 0) {
          named = &s;
          break;
        }
      }
      if (named != nullptr) {
        out_.markup("<td>%s</td>", named->name);
      } else {
        const bool absent = accessJobCache(handle).GetServerStateByMac(task.Server) == 0;
        out_.markup("<td>%s</td>", ui(absent ? txt::kServerAbsent : txt::kServerStateUnknown));
      }
    }
    // The log names a task by its id, so its errors go to the row of that id.
    const auto e = errors.find(static_cast<int>(task.hTask));
    if (e == errors.end()) {
      out_.markup("<td>&nbsp;</td>");
    } else {
      out_.markup("<td><ul class=\"jobMessages\">");
      for (const TaskError& error : e->second) {
        out_.markup("<li>%s%s%s<span style=\"white-space: pre-wrap; overflow-wrap: anywhere\">%s</span></li>",
                    ui(txt::kOnServer), error.server,
                    ui(txt::kErrorSeparator), error.message);
      }
      out_.markup("</ul></td>");
    }
    out_.markup("</tr>\n");
  }
  out_.markup("</table></td></tr></table></body>\n</html>");
}

void monitorApp::printArchivesPage(const std::string& status) {
  printPageHead();
  if (!status.empty()) printStatusBlock(status);
  out_.markup("<table width=\"100%%\"><tr><td><table class=\"jobFrm\" width=\"100%%\"><tr><td><table class=\"jobInfo\" "
              "width=\"100%%\"><tr class=\"jobInfoTitle\">");
  const struct {
    int text;
    int width;
  } titles[] = {{txt::kArchiveJob, 14},       {txt::kArchiveOwner, 13},     {txt::kArchiveDescription, 20},
                {txt::kArchiveType, 13},      {txt::kArchiveSubmitted, 20}, {txt::kArchiveCompleted, 20}};
  for (const auto& t : titles) out_.markup("<td width=\"%d%%\">%s</td>", t.width, ui(t.text));
  out_.markup("</tr>\n");
  nrCArchJobList archives;
  if (!api_->GetArchivedJobList(archives)) {
    out_.markup("<tr><td colspan=\"6\">%s</td></tr></table></td></tr></table></td></tr></table></body></html>",
                ui(txt::kArchiveListFailed));
    return;
  }
  for (int i = 0; i < archives.Count(); ++i) {
    const tag_QstArchJobList& a = archives[i];
    out_.markup("<tr class=\"%s\"><td class=\"name\">%s</td><td class=\"name\">%s</td><td>%s</td><td>%s %s%u</td><td>%s</td>"
                "<td>%s</td>",
                i % 2 == 0 ? "ODD" : "EVEN", shownArchiveName(a), utf8(a.User), utf8(a.Description), utf8(a.PlugName),
                ui(txt::kVersionPrefix), a.PlugVersion, asMarkup(formatDateTimeCell(a.Submission, uiLanguage_)),
                asMarkup(formatDateTimeCell(a.EndJob, uiLanguage_)));
    if (isOwnerOrAdministrator(utf8(a.User))) {
      const std::string handle = formatHexNumber(a.Handle);
      out_.markup("<td><table class=\"jNav\"><tr><td nowrap><a href=\"%s\" target=\"_self\" "
                  "onClick=\"GP_popupConfirmMsg('%s');return document.MM_returnValue\">%s</a></td><td nowrap><a href=\"%s\" "
                  "target=\"_self\" onClick=\"GP_popupConfirmMsg('%s');return document.MM_returnValue\">%s</a></td>"
                  "</tr></table></td>",
                  buildPageUrl(OP_ACTARCH, handle), asMarkup(js(ui(txt::kRestoreArchiveQuestion).text)),
                  ui(txt::kRestoreArchive), buildPageUrl(OP_DELARCH, handle),
                  asMarkup(js(ui(txt::kDeleteArchiveQuestion).text)), ui(txt::kDeleteArchive));
    }
    out_.markup("</tr>\n");
  }
  out_.markup("</table></td></tr></table></td></tr><tr><td>&nbsp;</td></tr></table></body></html>");
}

}  // namespace webmon
