// The read pages of the job side: the search pane, the paged and filtered job list, the job
// details page with its task table, and the archives page. Every text of a job (name,
// owner, description, task errors) is written through html(): shown as text, never markup.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "foundation/core/cstr.h"
#include "foundation/core/textcodec.h"
#include "src/WebMonitor/cells.h"
#include "src/WebMonitor/jobfilter.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/tasklog.h"
#include "src/WebMonitor/uistrings.h"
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
  static const Badge kBadges[] = {{53, "black", "silver"},
                                  {54, "white", "black"},
                                  {55, "green", "silver"},
                                  {56, "yellow", "black"},
                                  {57, "green", "silver"}};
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

}  // namespace

void monitorApp::printSearchPane(const std::string& tab) {
  emitHttpHeaders();
  std::fputs("<html><head><link href=\"/quillstone/css/cStyles.css\" rel=\"stylesheet\" type=\"text/css\"></head>"
             "<body style=\"background-color: transparent\"><table class=\"jobInfo\" height=\"100%\">",
             out_);
  std::fprintf(out_, "<form name=\"form1\" method=\"get\" action=\"/cgi-bin/%s\" target=\"Content\"%s>",
               html(programName_).c_str(), formCharset());
  printConnectionInputs();
  const auto refresh = [&] {
    std::fprintf(out_, "<td class=\"jNav\"><input type=\"submit\" name=\"refresh\" value=\"%s\" class=\"aButton\"></td>",
                 ui(234));
  };
  if (strcasecmp(tab.c_str(), "jobs") == 0) {
    std::string predicate, params;
    readCookie(cookieHeader(), "PREDICATE", predicate);
    readCookie(cookieHeader(), "PREDICATE-PARAMS", params);
    std::fprintf(out_,
                 "<input type=\"hidden\" name=\"GETALLJOBS\" value=\"1\"><tr><td nowrap>%s:</td><td><input "
                 "type=\"text\" name=\"predparam\" id=\"predparam\" size=\"30\" maxlength=\"60\" class=\"tField\" "
                 "tabindex=\"4\" value=\"%s\"></td><td nowrap>%s:</td><td><select name=\"predicate\" class=\"tField\" "
                 "tabindex=\"5\"><option%s>%s</option><option>%s</option>",
                 ui(224), html(params).c_str(), ui(225), predicate.empty() ? " selected=\"selected\"" : "", ui(226),
                 ui(227));
    const struct {
      const char* value;
      int label;
    } options[] = {{"jobName", 228}, {"pending", 232}, {"completed", 233}, {"app", 231}, {"user", 229}};
    for (const auto& o : options) {
      std::fprintf(out_, "<option value=\"%s\"%s>%s</option>", o.value,
                   predicate == o.value ? " selected=\"selected\"" : "", ui(o.label));
    }
    std::fputs("</select></td>", out_);
    refresh();
    std::fputs("</tr>", out_);
  } else if (strcasecmp(tab.c_str(), "about") != 0) {
    std::fputs("<tr>", out_);
    refresh();
    std::fputs("</tr>", out_);
  }
  std::fputs("</form></table></body>\n</html>", out_);
}

void monitorApp::printJobListPage(const std::string& status) {
  nrCMonitor& cache = accessQueueCache(status);
  const int count = cache.GetJobCount();
  if (count == 0) {
    printPageHead(ui(151));
    if (!status.empty()) printStatusBlock(status);
    std::fprintf(out_, "<h2>%s %s</h2>", ui(151), html(managerHost_).c_str());
    printPageEnd();
    return;
  }
  printPageHead("");
  if (!status.empty()) printStatusBlock(status);
  std::string kinds = variable("predicate");
  std::string params = variable("predparam");
  if (kinds.empty()) readCookie(cookieHeader(), "PREDICATE", kinds);
  if (requestVariables_.find("predparam") == requestVariables_.end()) {
    readCookie(cookieHeader(), "PREDICATE-PARAMS", params);
  }
  std::vector<tag_XmlJob> kept;
  {
    const std::unique_ptr<Predicate<tag_XmlJob>> filter = buildJobFilter(kinds, params, api_);
    auto record = std::make_unique<tag_XmlJob>();
    for (int i = count - 1; i >= 0; --i) {
      if (!cache.GetJobRecord(i, record.get())) continue;
      if (filter->evaluate(*record)) kept.push_back(*record);
    }
  }
  if (kept.empty()) {
    std::fprintf(out_, "<h2>%s</h2>", ui(150));
    printPageEnd();
    return;
  }
  std::fputs("<table class=\"jobInfo\" summary=\"Job List\" width=\"100%\"><tr class=\"jobInfoTitle\">", out_);
  const struct {
    int text;
    int width;
  } titles[] = {{8, 18}, {140, 5}, {12, 4}, {15, 3}, {14, 4}, {9, 9}, {22, 10}, {18, 13}, {7, 6}, {175, 5}};
  for (const auto& t : titles) std::fprintf(out_, "<td align=\"center\" nowrap width=\"%d%%\">%s</td>", t.width, ui(t.text));
  std::fputs("</tr>\n", out_);
  const int total = static_cast<int>(kept.size());
  const int page = pageNumber_ < 1 ? 1 : pageNumber_;
  const int64_t from = std::min<int64_t>(int64_t{kJobsPerPage} * page - kJobsPerPage, total);
  const int64_t to = std::min<int64_t>(int64_t{kJobsPerPage} * page, total);
  for (int64_t j = from; j < to; ++j) printJobRow(kept[static_cast<size_t>(j)], JobRowActions | JobRowMode, j % 2 == 0);
  std::fputs("</table>\n", out_);
  const PageWindow w = pageWindow(page, total);
  if (w.last > w.first) {
    std::fputs("<table align=\"center\" cellspacing=\"15\" cellpadding=\"5\"><tr>", out_);
    const auto link = [&](int target, const std::string& label) {
      std::fprintf(out_, "<td><a href=\"%s\" class=\"pageLink\" target=\"_self\">%s</a></td>",
                   html(buildPageUrl(OP_GETALLJOBS, std::to_string(target))).c_str(), html(label).c_str());
    };
    if (page > 1) link(page - 1, "<");
    for (int k = w.first; k <= w.last; ++k) {
      if (k == page) {
        std::fprintf(out_, "<td><span class=\"pageLink\">%d</span></td>", k);
      } else {
        link(k, std::to_string(k));
      }
    }
    if (page < w.total) link(page + 1, ">");
    std::fputs("</tr></table>\n", out_);
  }
  printPageEnd();
}

void monitorApp::printJobRow(const tag_XmlJob& job, int flags, bool odd) {
  const std::string handle = formatHexNumber(job.JobHandle);
  const std::string detailsUrl = html(buildPageUrl(OP_GETJOBDETAILS, handle));
  short state = -1;
  if (!api_->GetJobState(job.JobHandle, &state)) state = -1;
  const int failed = accessQueueCache().GetFailedServerCountByHandle(job.JobHandle);
  const Badge badge = jobBadge(state, failed);
  const std::string stateText = badge.text == 0 ? "" : ui(badge.text);
  char priority[32];
  std::snprintf(priority, sizeof priority, "%d", job.JobPriority);
  const std::string priorityText = job.JobPriority == 0 ? ui(180) : priority;
  char progress[32];
  std::snprintf(progress, sizeof progress, "%.0f", progressOf(job));
  char tasks[48];
  std::snprintf(tasks, sizeof tasks, "%d / %d", job.TasksCompleted, job.NumberTasks);

  const auto controls = [&] {
    std::fputs("<table class=\"jNav\"><tr>", out_);
    if (flags & JobRowActions) {
      const auto action = [&](int code, int label, int confirm) {
        const std::string link = html(buildPageUrl(code, handle));
        if (confirm == 0) {
          std::fprintf(out_, "<td><a href=\"%s\" target=\"_self\">%s</a></td>", link.c_str(), ui(label));
        } else {
          std::fprintf(out_,
                       "<td><a href=\"%s\" target=\"_self\" onClick=\"GP_popupConfirmMsg('%s');return "
                       "document.MM_returnValue\">%s</a></td>",
                       link.c_str(), js(ui(confirm)).c_str(), ui(label));
        }
      };
      if (state == 3) action(OP_JOB_ACTIVATE, 129, 128);
      if (state == 1 || state == 2 || state == 4) action(OP_JOB_SUSPEND, 131, 130);
      action(OP_JOB_RESTART, 133, 132);
      if (isOwnerOrAdministrator(utf8(job.User))) {
        action(OP_JOB_CLONE, 70, 69);
        action(OP_JOB_ARCHIVE, 135, 134);
        action(OP_EDITJOBATTRIBUTES, 197, 0);
        action(OP_JOB_DELETE, 137, 136);
      }
    }
    if (flags & JobRowEdit) {
      std::fprintf(out_,
                   "<td><input type=\"submit\" name=\"save\" value=\"%s\" class=\"aButton\"></td>"
                   "<td><input type=\"submit\" name=\"saveRestart\" value=\"%s\" class=\"arButton\"></td>"
                   "<td><a href=\"%s\" target=\"_self\">%s</a></td>",
                   ui(206), ui(207), detailsUrl.c_str(), ui(208));
    }
    std::fputs("</tr></table>", out_);
  };

  if (flags & JobRowMode) {
    std::fprintf(out_, "<tr class=\"%s\"><td nowrap><a href=\"%s\" class=\"jobLink\" target=\"_self\">%s</a>%s</td>",
                 odd ? "ODD" : "EVEN", detailsUrl.c_str(), html(utf8(job.Name)).c_str(),
                 job.DependencyCount > 0 ? " (+)" : "");
    std::fprintf(out_,
                 "<td nowrap><table width=\"70\"><tr><td align=\"center\" style=\"border:1px #000 solid; "
                 "background-color:%s; font-weight: bold; font-size:11px; color:%s;\">%s</td></tr></table></td>",
                 badge.background, badge.colour, stateText.c_str());
    std::fprintf(out_, "<td>%s %%</td><td nowrap>%s</td><td>%s</td><td nowrap>%s</td><td nowrap>%s</td><td>%s</td><td>%s</td>",
                 progress, tasks, priorityText.c_str(), formatDateTimeCell(job.Submitted, uiLanguage_).c_str(),
                 formatDateTimeCell(job.Started, uiLanguage_).c_str(), html(utf8(job.PlugName)).c_str(),
                 html(utf8(job.User)).c_str());
    std::fputs("<td align=\"right\">", out_);
    controls();
    std::fputs("</td></tr>\n", out_);
    return;
  }

  std::fprintf(out_,
               "<table width=\"100%%\"><tbody><tr><td><table class=\"jobFrm\" width=\"100%%\"><tr><td><table "
               "class=\"jobTitle\" width=\"100%%\"><tr><td width=\"42%%\">&nbsp;&nbsp;<a href=\"%s\" class=\"jLink\" "
               "target=\"_self\">%s</a></td><td width=\"15%%\" align=\"right\">",
               detailsUrl.c_str(), html(utf8(job.Name)).c_str());
  controls();
  std::fputs("</td></tr></table></td></tr>\n", out_);
  if (flags & JobRowDetails) {
    std::fprintf(out_,
                 "<tr class=\"jobInfo\"><td><table width=\"100%%\"><tr><td width=\"6%%\" align=\"right\">%s:</td>"
                 "<td width=\"17%%\">%s</td><td width=\"13%%\" align=\"right\">%s:</td><td width=\"18%%\">%s</td>"
                 "<td width=\"13%%\" align=\"right\">%s:</td><td width=\"33%%\">%s</td></tr></table></td></tr>\n",
                 ui(7), html(utf8(job.User)).c_str(), ui(10), html(utf8(job.Computer)).c_str(), ui(9),
                 formatDateTimeCell(job.Submitted, uiLanguage_).c_str());
    std::fprintf(out_,
                 "<tr><td><table class=\"jobInfo\" width=\"100%%\"><tr class=\"jobInfoTitle\"><td width=\"10%%\">%s</td>"
                 "<td width=\"10%%\">%s (%%)</td><td width=\"8%%\">%s</td><td width=\"8%%\">%s</td><td width=\"9%%\">%s</td>"
                 "<td width=\"12%%\">%s</td><td width=\"12%%\">%s</td><td width=\"41%%\">%s</td></tr>",
                 ui(11), ui(12), ui(13), ui(14), ui(15), ui(16), ui(17), ui(18));
    std::string average = "-";
    std::string left = "-";
    if (job.TasksCompleted > 0 && job.NumberTasks > 0) {
      const int64_t avg = accessQueueCache().GetAverageTaskTimeByHandle(job.JobHandle);
      if (avg > 0) average = durationText(static_cast<uint64_t>(avg));
      if (job.Ended.year == 0 && job.ServerEntryCount > 0 && avg > 0) {
        const int64_t remaining = std::max<int64_t>(0, int64_t{job.NumberTasks} - job.TasksCompleted);
        const int64_t ms = avg * remaining / job.ServerEntryCount;
        if (ms > 0) left = durationText(static_cast<uint64_t>(ms));
      }
    }
    std::fprintf(out_,
                 "<tr class=\"jobInfo\"><td>%s</td><td>%s</td><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>"
                 "<td>%s</td></tr></table></td></tr>\n",
                 stateText.c_str(), progress, job.ServerEntryCount, priorityText.c_str(), tasks, average.c_str(),
                 left.c_str(), html(utf8(job.PlugName)).c_str());
  }
  if (flags & JobRowClose) std::fputs("</table></td></tr>", out_);
  if (flags & JobRowEnd) std::fputs("<tr><td>&nbsp;</td></tr></tbody></table>\n", out_);
}

void monitorApp::printJobDetailsPage(const std::string& value, bool withHead) {
  if (withHead) printPageHead("");
  const auto handle = parseJobHandle(value);
  nrCMonitor& cache = accessQueueCache();
  nrCJob* job = handle ? dynamic_cast<nrCJob*>(cache.GetJobObjectByHandle(*handle)) : nullptr;
  if (job == nullptr) {
    std::fprintf(out_, "<h2>%s 0x%s</h2>", ui(178), html(value).c_str());
    printPageEnd();
    return;
  }
  struct Release {
    nrCMonitor& cache;
    ~Release() { cache.ReleaseUpdates(); }
  } release{cache};
  const tag_XmlJob record = *job->Job();
  printJobRow(record, JobRowActions | JobRowDetails | JobRowClose | JobRowEnd, false);
  short state = -1;
  if (!api_->GetJobState(*handle, &state)) state = -1;
  std::fprintf(out_,
               "<table width=\"100%%\"><tr><td class=\"jobTitle\" colspan=\"2\">%s</td></tr>", ui(26));
  const auto row = [&](int label, const std::string& valueHtml) {
    std::fprintf(out_, "<tr class=\"jobInfo\"><td width=\"20%%\" align=\"right\">%s:</td><td width=\"80%%\" nowrap>%s</td></tr>",
                 ui(label), valueHtml.c_str());
  };
  row(19, html(utf8(job->HandleStr())));
  row(20, "<span style=\"white-space: pre-wrap\">" + html(utf8(record.Description)) + "</span>");
  row(21, html(utf8(record.PlugName)));
  row(22, formatDateTimeCell(record.Started, uiLanguage_));
  if (state == 0) row(23, formatDateTimeCell(record.Ended, uiLanguage_));
  row(24, formatDateTimeCell(record.LastUpdated, uiLanguage_));
  row(25, std::to_string(record.DependencyCount));
  printJobTaskTable(*handle, *job);
}

void monitorApp::printJobTaskTable(uint32_t handle, nrCJob& job) {
  nrTaskManager* tasks = job.Tasks();
  if (tasks == nullptr) return;
  QSString::CStr logText;
  std::string log;
  if (api_->GetJobLog(logText, handle) && !logText.IsNull()) log = fc::WideToUtf8(logText.Data());
  const auto errors = parseTaskErrors(log);
  std::fprintf(out_,
               "<tr><td colspan=\"7\"><table class=\"taskInfo\" width=\"100%%\" border=\"0\"><tr><td class=\"jobTitle\" "
               "colspan=\"5\">&nbsp;&nbsp;%s</td></tr><tr class=\"jobInfoTitle\"><td width=\"14%%\">%s</td><td "
               "width=\"13%%\">%s</td><td width=\"14%%\">%s</td><td width=\"10%%\">%s</td><td width=\"49%%\">%s</td></tr>\n",
               ui(138), ui(139), ui(140), ui(141), ui(142), ui(143));
  const std::vector<ServerEntry> servers = collectServerEntries();
  const int count = tasks->TaskCount();
  for (int i = 0; i < count; ++i) {
    const tagJOBTASKS task = (*tasks)[i];
    const int stateText = task.State >= 0 && task.State <= 3 ? 146 + task.State : 0;
    std::fprintf(out_, "<tr class=\"%s\"><td>%lu</td><td>%s</td>", i % 2 == 0 ? "odd" : "even",
                 static_cast<unsigned long>(task.hTask), stateText == 0 ? "" : ui(stateText));
    if (task.State == 2) {
      std::fprintf(out_, "<td>%s</td>", durationText(task.Elapsed).c_str());
    } else {
      std::fputs("<td></td>", out_);
    }
    if (task.State == 0) {
      std::fputs("<td></td>", out_);
    } else {
      std::string name;
      bool found = false;
      for (const ServerEntry& s : servers) {
        if (std::memcmp(s.mac.b, task.Server.b, sizeof task.Server.b) == 0) {
          name = html(s.name);
          found = true;
          break;
        }
      }
      if (!found) name = ui(accessQueueCache().GetServerStateByMac(task.Server) == 0 ? 109 : 114);
      std::fprintf(out_, "<td>%s</td>", name.c_str());
    }
    // The log names a task by its id, so its errors go to the row of that id.
    const auto e = errors.find(static_cast<int>(task.hTask));
    if (e == errors.end()) {
      std::fputs("<td>&nbsp;</td>", out_);
    } else {
      std::fputs("<td><ul class=\"jobMessages\">", out_);
      for (const TaskError& error : e->second) {
        std::fprintf(out_, "<li>%s%s%s<span style=\"white-space: pre-wrap\">%s</span></li>", ui(144),
                     html(error.server).c_str(), ui(145), html(error.message).c_str());
      }
      std::fputs("</ul></td>", out_);
    }
    std::fputs("</tr>\n", out_);
  }
  std::fputs("</table></td></tr></table></body>\n</html>", out_);
}

void monitorApp::printArchivesPage(const std::string& status) {
  printPageHead("");
  if (!status.empty()) printStatusBlock(status);
  std::fputs("<table width=\"100%\"><tr><td><table class=\"jobFrm\" width=\"100%\"><tr><td><table class=\"jobInfo\" "
             "width=\"100%\"><tr class=\"jobInfoTitle\">",
             out_);
  const struct {
    int text;
    int width;
  } titles[] = {{115, 14}, {116, 13}, {117, 20}, {118, 13}, {119, 20}, {120, 20}};
  for (const auto& t : titles) std::fprintf(out_, "<td width=\"%d%%\">%s</td>", t.width, ui(t.text));
  std::fputs("</tr>\n", out_);
  nrCArchJobList archives;
  if (!api_->GetArchivedJobList(archives)) {
    std::fprintf(out_, "<tr><td colspan=\"6\">%s</td></tr></table></td></tr></table></td></tr></table></body></html>",
                 ui(121));
    return;
  }
  for (int i = 0; i < archives.Count(); ++i) {
    const tag_QstArchJobList& a = archives[i];
    std::fprintf(out_,
                 "<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td><td>%s %s%u</td><td>%s</td><td>%s</td>",
                 i % 2 == 0 ? "ODD" : "EVEN", html(utf8(a.Name)).c_str(), html(utf8(a.User)).c_str(),
                 html(utf8(a.Description)).c_str(), html(utf8(a.PlugName)).c_str(), ui(176), a.PlugVersion,
                 formatDateTimeCell(a.Submission, uiLanguage_).c_str(), formatDateTimeCell(a.EndJob, uiLanguage_).c_str());
    if (isOwnerOrAdministrator(utf8(a.User))) {
      const std::string handle = formatHexNumber(a.Handle);
      std::fprintf(out_,
                   "<td><table class=\"jNav\"><tr><td><a href=\"%s\" target=\"_self\" "
                   "onClick=\"GP_popupConfirmMsg('%s');return document.MM_returnValue\">%s</a></td><td><a href=\"%s\" "
                   "target=\"_self\" onClick=\"GP_popupConfirmMsg('%s');return document.MM_returnValue\">%s</a></td>"
                   "</tr></table></td>",
                   html(buildPageUrl(OP_ACTARCH, handle)).c_str(), js(ui(122)).c_str(), ui(123),
                   html(buildPageUrl(OP_DELARCH, handle)).c_str(), js(ui(124)).c_str(), ui(125));
    }
    std::fputs("</tr>\n", out_);
  }
  std::fputs("</table></td></tr></table></td></tr><tr><td>&nbsp;</td></tr></table></body></html>", out_);
}

}  // namespace webmon
