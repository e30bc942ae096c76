// The list documents: a job's task list ("tasks"), the job list of "/jobs" with its filter,
// and the archive list of "/archive".
#include <cstdio>
#include <cstring>

#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/jobdocuments.h"
#include "src/conduit/source/managersession.h"

namespace nrConduit {

namespace {

// ASCII letters compared ignoring case.
bool sameWord(const char* a, const char* b) {
  // Only A to Z are folded, so the result does not depend on the process locale.
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    const char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  // The loop stops at the end of the shorter word, so equality here means that both have ended:
  // "an" against "and" compares '\0' with 'd' and fails.
  return *a == *b;
}

// A state outside the four cases gives an empty text, and the task's "state" element is still
// written.
const char* taskStateName(int32_t state) {
  switch (state) {
    case TASK_WAITING: return "waiting";
    case TASK_ASSIGNED: return "active";
    case TASK_COMPLETE: return "complete";
    case TASK_EXCLUDED: return "error";
    default: return "";
  }
}

// A null log text counts as an empty log, so the task list then simply shows no errors; only a
// failed call throws.
std::string jobLogText(nrManagerApi& session, uint32_t handle) {
  QSString::CStr log;
  if (!session.GetJobLog(log, handle)) throwResponse(session);
  const wchar_t* text = log;
  return text != nullptr ? toUtf8(text) : std::string();
}

// The comparison is exact and case-sensitive, unlike that of the filter's element names. It runs
// on the UTF-8 text, with the job name and state in the form the list shows, so a filter can
// repeat values taken from the document.
bool attributeMatches(const char* name, const char* wanted, const tag_QstJobWList& e) {
  std::string field;
  if (std::strcmp(name, "name") == 0) {
    field = shownJobName(e.Name.c_str());
  } else if (std::strcmp(name, "user") == 0) {
    field = toUtf8(e.User);
  } else if (std::strcmp(name, "host") == 0) {
    field = toUtf8(e.Computer);
  } else if (std::strcmp(name, "hostUUID") == 0) {
    field = toUtf8(e.ClientHostUUID);
  } else if (std::strcmp(name, "pluginName") == 0) {
    field = toUtf8(e.PlugName);
  } else if (std::strcmp(name, "state") == 0) {
    field = jobStateName(e.State);
  }
  return field == wanted;
}

// An attribute outside this table is never looked up, so it neither matches nor rejects a job. A
// name added here needs its branch in attributeMatches, or it is compared with an empty field.
const char* const kFilterAttributes[] = {"name", "user", "host", "hostUUID", "pluginName", "state"};

}  // namespace

// ---- the task list ----

std::string writeTaskList(nrManagerApi2010& session, nrCJob2010& job) {
  // The calls below are given the session explicitly, so the detached job object can still be
  // filled.
  job.SetApi(nullptr);
  if (job.Tasks() == nullptr) job.InitPluginData();
  nrTaskManager* tasks = job.Tasks();
  if (tasks == nullptr) throw Exception(msg::SaveJobError());
  // The manager refuses the task table of a job without tasks: its list is empty.
  if (!session.GetTaskMetadata(job) && job.Job()->NumberTasks != 0) throwResponse(session);
  // Keys are task numbers from 1, while the task table counts from 0. Job-level errors lie under
  // key 0, which the loop's lookup of i + 1 never reaches, so they do not appear in this document.
  const std::map<int, std::string> errors = taskErrors(jobLogText(session, job.Handle()));
  nrCServerList servers;
  if (!session.GetServerList(servers)) throwResponse(session);
  const int count = tasks->TaskCount();
  // Old names are cleared and the table is allocated for this count before the manager fills it; a
  // job without tasks skips both the allocation and the request.
  tasks->ResetTaskNames();
  if (count > 0 && !tasks->AllocTaskNames(count)) throw Exception(msg::SaveJobError());
  if (count > 0 && !session.GetTaskNames(job)) throwResponse(session);

  xmlTagWriter w;
  w.startTag("tasks");
  for (int i = 0; i < count; ++i) {
    const tagJOBTASKS& task = (*tasks)[i];
    w.startTag("task");
    w.writeInt("number", i + 1);
    tag_nrTaskName name{};
    w.writeWide("name", tasks->GetTaskName(i, name) ? name.name : L"", true);
    const tag_GTIME& t = task.Assigned;
    // Seven unsigned values of at most 10 digits, six separators and the terminator need 77 bytes,
    // so even odd field values fit.
    char text[96];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", static_cast<unsigned>(t.year),
                  static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                  static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second),
                  static_cast<unsigned>(t.millisecond));
    // Unlike writeTimePair, this writes an empty time too: all fields zero give "0000-00-00
    // 00:00:00.000".
    w.write("startTime", text, false);
    const uint32_t ms = task.Elapsed;
    // Hours are not reduced to days: 3723004 ms gives "01:02:03.004", and 100 hours give
    // "100:00:00.000".
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", ms / 3600000u, ms / 60000u % 60u, ms / 1000u % 60u,
                  ms % 1000u);
    w.write("elapsedTime", text, false);
    w.write("elapsedTimeMsec", std::to_string(ms), false);
    // A negative index means the server is not in the list; the element is then written empty.
    const int at = servers.FindServer(task.Server);
    w.writeWide("server", at >= 0 ? servers[at].Name : L"", true);
    w.write("state", taskStateName(task.State), false);
    auto error = errors.find(i + 1);
    w.write("lastError", error != errors.end() ? error->second : std::string(), true);
    w.endTag("task");
  }
  w.endTag("tasks");
  return w.text();
}

// ---- the job list and its filter ----

bool evalJobFilter(TiXmlNode* node, const tag_QstJobWList& entry, bool byDefault) {
  // byDefault is the neutral value of the enclosing operator: true under "and", false under "or"
  // and "not". A node that is empty or has an unknown name therefore does not decide an "and" or
  // "or" by itself.
  if (node == nullptr) return byDefault;
  const char* value = node->Value();
  if (value == nullptr || *value == '\0') return byDefault;
  TiXmlElement* element = node->ToElement();
  if (sameWord(value, "not")) {
    TiXmlNode* child = node->FirstChild();
    // Only the first child is negated and later siblings are ignored. A "not" without a child is
    // true, and so is one around an unknown element, since that evaluates to false.
    return child == nullptr ? true : !evalJobFilter(child, entry, false);
  }
  const bool isAnd = sameWord(value, "and");
  const bool isOr = sameWord(value, "or");
  if (!isAnd && !isOr) return byDefault;
  // Attributes and child nodes are operands of the same operator. An "or" with user="a" and
  // host="b" accepts a job on either match, while an "and" rejects it on the first mismatch.
  for (const char* name : kFilterAttributes) {
    const char* wanted = element != nullptr ? element->Attribute(name) : nullptr;
    if (wanted == nullptr) continue;
    const bool match = attributeMatches(name, wanted, entry);
    if (isAnd && !match) return false;
    if (isOr && match) return true;
  }
  if (isAnd) {
    for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
      if (!evalJobFilter(child, entry, true)) return false;
    }
    // An "and" without operands accepts every job; an "or" without operands reaches the final
    // return and accepts none.
    return true;
  }
  for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (evalJobFilter(child, entry, false)) return true;
  }
  return false;
}

std::string writeJobList(nrManagerApi2010& session, const char* filter) {
  return writeJobList([&session] { return std::shared_ptr<const nrCJobWList>(takeJobWList(session)); }, filter);
}

std::string writeJobList(const std::function<std::shared_ptr<const nrCJobWList>()>& source, const char* filter) {
  // The expression found below points into this document, which must therefore live until the last
  // job has been evaluated.
  nrXml document;
  xmlWrapper parsed(document, filter);
  // The expression: the first child of the first "Comparison" under the first top-level node.
  TiXmlNode* expression = nullptr;
  if (TiXmlNode* top = document.GetFirstChild()) {
    if (TiXmlNode* comparison = top->FirstChild("Comparison")) expression = comparison->FirstChild();
  }
  const std::shared_ptr<const nrCJobWList> list = source();
  xmlAttribWriter w;
  if (expression == nullptr) {
    // Every job is written: the document is sized once from its texts and the fixed part of
    // an entry (its attribute names, figures and times), not regrown as it is written.
    constexpr size_t kEntryBytes = 320;
    // An estimate, not a limit: two jobs with 40 characters of text each give 32 + 2 * (320 + 40)
    // = 752. Escapes and multi-byte characters can exceed it. With a filter the number of matching
    // jobs is not yet known, so nothing is reserved.
    size_t bytes = 32;
    for (const tag_QstJobWList& e : *list) {
      bytes += kEntryBytes + e.Name.size() + e.User.size() + e.Computer.size() + e.ClientHostUUID.size() +
               e.Description.size() + e.PlugName.size();
    }
    w.reserve(bytes);
  }
  // Shared by all jobs of this document, so times within the same hour reuse one conversion.
  TimeSeconds seconds;
  w.startTag("info");
  for (int i = 0; i < list->ListCount(); ++i) {
    const tag_QstJobWList& e = (*list)[static_cast<size_t>(i)];
    if (!evalJobFilter(expression, e, true)) continue;
    w.startTag("job", true);
    // Every field is converted straight into the document: no text of its own per field.
    w.writeUnsigned("id", e.Handle);
    w.writeJobName("name", e.Name);
    w.writeText("user", e.User);
    w.writeText("host", e.Computer);
    if (!e.ClientHostUUID.empty()) w.writeText("hostUUID", e.ClientHostUUID);
    w.writeText("description", e.Description);
    w.writeText("pluginName", e.PlugName);
    w.write("state", jobStateName(e.State), false);
    w.writeInt("priority", e.Priority);
    writeTimePair(w, "submitted", e.Submitted, &seconds);
    writeTimePair(w, "start", e.Started, &seconds);
    writeTimePair(w, "end", e.Ended, &seconds);
    w.writeInt("numTasks", e.NumberTasks);
    w.writeInt("numTasksCompleted", e.TasksCompleted);
    // The position in the whole list, not among the matches: if only the third job passes the
    // filter, its order is 3.
    w.writeInt("order", i + 1);
    w.writeInt("nbFailedServers", e.FailedServers);
    w.writeInt("nbAssignedServers", e.ActiveServers);
    w.endTag("job");
  }
  w.endTag("info");
  return w.takeText();
}

// ---- the archive list ----

std::string writeArchiveList(nrManagerApi2010& session) {
  nrCArchJobList list;
  if (!session.GetArchivedJobList(list)) throwResponse(session);
  xmlAttribWriter w;
  w.startTag("info");
  for (int i = 0; i < list.ListCount(); ++i) {
    const tag_QstArchJobList& e = list[i];
    w.startTag("job", true);
    w.write("id", std::to_string(e.Handle), false);
    w.write("name", shownJobName(e.Name), true);
    w.write("user", toUtf8(e.User), true);
    w.write("description", toUtf8(e.Description), true);
    // No TimeSeconds is passed here, so each archive time is converted on its own.
    writeTimePair(w, "submitted", e.Submission);
    writeTimePair(w, "end", e.EndJob);
    w.write("pluginName", toUtf8(e.PlugName), true);
    w.endTag("job");
  }
  w.endTag("info");
  return w.text();
}

}  // namespace nrConduit
