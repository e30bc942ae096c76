// The job display's rows for each tab (summary, tasks, details, errors) built from a job
// object, and the edits of its details.
#include "monitor/jobdisplaymodel.h"

#include <filesystem>
#include <system_error>

#include "datamodel/jobs/appinfo.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "monitor/heldjob.h"
#include "monitor/joblistmodel.h"
#include "monitor/monitortext.h"
#include <tinyxml.h>

namespace monitor {

namespace {

// Turns a job object into display rows and carries out the edits, opens and resets asked for on
// them. The row builders read the job's record, its task manager or its XML document and return
// plain text structures. Details rows are addressed by number: the row builder and the edits walk
// the same list of displayable elements, so row n means the same element to both while the
// document keeps its structure. Actions that need the job's contents fetch it anew by handle
// through HeldJob. DetailsMenu must run before ApplyDetailEdit, which checks new text against the
// limits stored there.
constexpr int kStrYes = 61286;
constexpr int kStrNo = 61287;
constexpr int kStrNotApplicable = 61276;
constexpr int kStrUnderASecond = 61316;
constexpr int kStrLongSpan = 61315;
constexpr int kStrTaskAssigned = 61300;
constexpr int kStrTaskExcluded = 167;
constexpr int kStrNthTask = 61292;
constexpr int kLabelIndent = 8;

// Year 0 marks a time that was not recorded; callers then leave out the row or cell instead of
// printing a zero date.
bool Set(const tag_GTIME& t) { return t.year != 0; }

// The six leading spaces set value rows in under their heading, whose text gets none.
std::wstring Label(const StringLookup& strings, int id) { return L"      " + strings(id); }

// Element children of a node, in document order.
template <class F>
void ForEachElement(TiXmlNode* parent, F&& f) {
  // The next sibling is read after the callback returns, so a callback must not delete or unlink
  // the element it is given.
  for (TiXmlNode* n = parent->FirstChild(); n != nullptr; n = n->NextSibling())
    if (n->ToElement() != nullptr) f(n->ToElement());
}

// A missing attribute and an empty one both return an empty string; only the present flag tells
// them apart. Callers use it to apply a fallback just when the attribute is missing, so an empty
// displayname stays an empty label.
std::wstring Attribute(TiXmlElement* e, const char* name, bool* present = nullptr) {
  const char* v = e->Attribute(name);
  if (present != nullptr) *present = v != nullptr;
  return v != nullptr ? fc::Utf8ToWide(v) : L"";
}

// Only the first character counts: "1", "yes" and "Y" are true, while "true", "No", an empty text
// and a text with a leading space are false.
bool BoolText(const std::wstring& text) {
  return !text.empty() && (text[0] == L'1' || text[0] == L'y' || text[0] == L'Y');
}

// TinyXML's GetText gives null when the element is empty or its first child is not text; both
// cases read as an empty string here.
std::wstring ElementText(TiXmlElement* e) {
  const char* t = e->GetText();
  return t != nullptr ? fc::Utf8ToWide(t) : L"";
}

// Clear drops the element's children but leaves its attributes, so displayable, type and the
// limits survive an edit. InsertEndChild stores a copy of the node, which is why a local one will
// do.
void SetElementText(TiXmlElement* e, const std::wstring& text) {
  e->Clear();
  TiXmlText node(fc::WideToUtf8(text).c_str());
  e->InsertEndChild(node);
}

// The displayable elements below /Job/JobDetails in document order, with their depth.
void CollectDisplayable(TiXmlNode* parent, int depth, std::vector<std::pair<TiXmlElement*, int>>& out) {
  ForEachElement(parent, [&](TiXmlElement* e) {
    if (BoolText(Attribute(e, "displayable"))) out.emplace_back(e, depth);
    // The descent happens whether or not the element itself is displayable, so hidden elements
    // still add a level. A displayable B inside a hidden A directly under JobDetails gets depth 1.
    CollectDisplayable(e, depth + 1, out);
  });
}

// This list defines the row numbers of the details tab. The pointers lead into the job's own
// document, so they are good only while the job is held and its tree is unchanged; a job without
// JobDetails gives an empty list.
std::vector<std::pair<TiXmlElement*, int>> Displayable(nrCJob& job) {
  std::vector<std::pair<TiXmlElement*, int>> out;
  TiXmlNode* details = job.FindPath(L"/Job/JobDetails");
  if (details != nullptr) CollectDisplayable(details, 0, out);
  return out;
}

// Widening to 64 bits lets signed and unsigned 32-bit values share one comparison, and comparing
// instead of subtracting rules out overflow.
int Cmp(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// From one minute up the milliseconds are dropped: 3725000 ms gives "01:02:05". Below that they
// are kept, so 4250 ms gives "4.250". Hours are not wrapped into days.
std::wstring FormatElapsed(uint32_t ms) {
  const uint32_t hours = ms / 3600000, minutes = ms % 3600000 / 60000, seconds = ms % 60000 / 1000;
  if (hours != 0 || minutes != 0) return fc::WFormat(L"%02u:%02u:%02u", hours, minutes, seconds);
  return fc::WFormat(L"%u.%03u", seconds, ms % 1000);
}

// The value is cut to whole seconds before it is split up. 86399999 ms is the last value in the
// short form, "23:59:59"; 90061000 ms is 90061 s, which splits into 1 day, 1 hour, 1 minute and 1
// second for the long form. Zero and negative values take the under-a-second text.
std::wstring FormatDuration(int64_t ms, const StringLookup& strings) {
  if (ms < 1000) return strings(kStrUnderASecond);
  const int64_t total = ms / 1000;
  const int64_t days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60, seconds = total % 60;
  if (ms <= 86399999) return fc::WFormat(L"%02lld:%02lld:%02lld", hours, minutes, seconds);
  const std::wstring format = strings(kStrLongSpan);
  std::wstring out;
  for (size_t i = 0; i < format.size(); ++i) {
    // A percent sign that ends the format has no code after it and is copied as it stands; without
    // the bounds test the next read would pass the last character.
    if (format[i] != L'%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    const wchar_t code = format[++i];
    switch (code) {
      case L'D': out += std::to_wstring(days); break;
      case L'H': out += fc::WFormat(L"%02lld", hours); break;
      case L'M': out += fc::WFormat(L"%02lld", minutes); break;
      case L'S': out += fc::WFormat(L"%02lld", seconds); break;
      case L'%': out += L'%'; break;
      // An unknown code is put back together with its percent sign, so a mistake in the string
      // table shows up in the text instead of vanishing.
      default: out += L'%'; out += code; break;
    }
  }
  return out;
}

// Assumes the remaining tasks are spread evenly over the servers. With an average of 60000 ms, 100
// tasks, 40 completed and 4 servers it gives 60000 x 60 / 4 = 900000 ms, or 15 minutes.
// Multiplying before dividing keeps the rounding loss below 1 ms.
int64_t EstimatedTimeLeft(int64_t averageMs, int32_t total, int32_t completed, int32_t servers) {
  if (servers == 0) return 0;
  return averageMs * (int64_t{total} - completed) / servers;
}

// A shortened text has 61 + 5 + 61 = 127 characters, so it stays within the limit of 128 that lets
// a text pass unchanged. Both ends are kept because outputs of one task may differ only near the
// end.
std::wstring OutputMenuText(const std::wstring& text) {
  if (text.size() <= 128) return text;
  return text.substr(0, 61) + L" ... " + text.substr(text.size() - 61);
}

// Rows are added in display order, and a row whose source field is empty or unset is mostly left
// out, so callers must not count on a fixed row number for a given field.
std::vector<DisplayRow> SummaryRows(nrCJob& job, int averageMs, const StringLookup& strings,
                                    const PluginDescription& plugins) {
  const tag_XmlJob& r = *job.Job();
  std::vector<DisplayRow> rows;
  const auto heading = [&](int id) { rows.push_back({strings(id), L"", true}); };
  const auto value = [&](int id, const std::wstring& v) { rows.push_back({Label(strings, id), v, false}); };
  const auto yesNo = [&](bool b) { return strings(b ? kStrYes : kStrNo); };
  heading(61277);
  value(61234, job.UnicodeName());
  value(61226, fc::WFormat(L"%08X", r.JobHandle));
  if (r.Description[0] != 0) value(61261, job.Description());
  if (job.User()[0] != 0) value(61278, job.User());
  if (job.Computer()[0] != 0) value(61279, job.Computer());
  std::wstring plugin = plugins ? plugins(r.PlugName, r.PlugVersion) : L"";
  // Falls back to the plug-in's raw name when there is no lookup function or the lookup has no
  // description.
  value(61280, plugin.empty() ? std::wstring(r.PlugName) : plugin);
  value(61257, fc::WFormat(L"%d", r.JobPriority));
  if (Set(r.Submitted)) value(61262, FormatQueueTime(r.Submitted));
  if (Set(r.Started)) value(61263, FormatQueueTime(r.Started));
  if (Set(r.Ended)) value(61264, FormatQueueTime(r.Ended));
  if (Set(r.LastUpdated)) value(61281, FormatQueueTime(r.LastUpdated));
  value(61365, yesNo(r.DependencyCount > 0));
  heading(61284);
  value(61282, fc::WFormat(L"%d", r.NumberTasks));
  value(61283, fc::WFormat(L"%d", r.TasksCompleted));
  // An average means something only once a task has completed, so both time rows wait for that.
  if (r.TasksCompleted > 0 && r.NumberTasks > 0 && averageMs != 0) {
    value(61313, FormatDuration(averageMs, strings));
    const int64_t left = EstimatedTimeLeft(averageMs, r.NumberTasks, r.TasksCompleted, r.ServerEntryCount);
    // An ended job has no time left to show. An estimate of 0, which is also what a job with no
    // servers yields, is left out as well.
    if (!Set(r.Ended) && left != 0) value(61314, FormatDuration(left, strings));
  }
  heading(51406);
  // The enable bit counts only when the override bit is set; without the override the job makes no
  // choice of its own and the row says not applicable.
  value(134, (r.Flags & JOB_OVERRIDEBLOCKINGTASKS) != 0 ? yesNo((r.Flags & JOB_ENABLEBLOCKINGTASKS) != 0)
                                                       : strings(kStrNotApplicable));
  value(61364, yesNo((r.Flags & JOB_ALLSERVERS) != 0));
  auto* job2 = dynamic_cast<nrCJob2*>(&job);
  // The limit needs both a record of version 230 or later and an object that implements nrCJob2. A
  // limit below 1 is shown as not applicable, not as a number.
  value(61370, r.Version >= JOB_VERSION_230 && job2 != nullptr && job2->SrvLimitCount >= 1
                   ? fc::WFormat(L"%d", job2->SrvLimitCount)
                   : strings(kStrNotApplicable));
  auto* job3 = dynamic_cast<nrCJob3*>(&job);
  value(61419, r.Version >= JOB_VERSION_300 && job3 != nullptr ? std::wstring(job3->AssignedSrvGrp)
                                                               : strings(kStrNotApplicable));
  heading(61285);
  const tag_NotifyData& a = r.Alerts;
  // Both the enable switch and at least one flag bit are needed; otherwise a single "no" row
  // replaces the whole group.
  if (a.Enabled != 0 && a.Flags != 0) {
    if ((a.Flags & 1) != 0) value(61288, strings(kStrYes));
    if ((a.Flags & 2) != 0) value(61289, fc::WFormatChecked(strings(kStrNthTask).c_str(), {a.NthTask}));
    if ((a.Flags & 4) != 0) value(61290, strings(kStrYes));
    if ((a.Flags & 8) != 0) {
      value(61293, a.EmailFrom);
      value(61294, a.EmailTo);
      value(61295, a.EmailServer);
    } else {
      // Belongs to the mail bit alone: the rows for the other notifications may stand above it.
      value(61296, strings(kStrNo));
    }
  } else {
    value(61332, strings(kStrNo));
  }
  return rows;
}

// Each record holds raw values for CompareTaskRows beside the finished cell texts, so a list can
// be sorted and refilled without the job. A job without a task manager gives no rows.
std::vector<TaskRow> TaskRows(nrCJob& job, nrCMonitor& cache, const StringLookup& strings) {
  std::vector<TaskRow> rows;
  nrTaskManager* tasks = job.Tasks();
  if (tasks == nullptr) return rows;
  for (int i = 0; i < tasks->TaskCount(); ++i) {
    const tagJOBTASKS& t = (*tasks)[i];
    TaskRow row;
    row.task = t.hTask;
    row.taskState = t.State;
    switch (t.State) {
      case TASK_WAITING: row.state = strings(kStrIdle); break;
      case TASK_ASSIGNED: row.state = strings(kStrTaskAssigned); break;
      case TASK_COMPLETE: row.state = strings(kStrComplete); break;
      case TASK_EXCLUDED: row.state = strings(kStrTaskExcluded); break;
      default: row.state = strings(kStrUnknown); break;
    }
    // The Elapsed field has two uses: a completed task keeps its running time there, and in other
    // states it is read as the number for column 2. Each record therefore fills column 3 or column
    // 2 and leaves the other blank, with 0 in its sort field.
    if (t.State == TASK_COMPLETE) {
      row.elapsed = t.Elapsed;
    } else {
      row.value = static_cast<int32_t>(t.Elapsed);
    }
    // A waiting task is on no server, so its server and start stay empty and are not looked up.
    if (t.State != TASK_WAITING) {
      QSString::CStr name;
      row.server = cache.GetServerNameByMac(t.Server, name) && name.Data() != nullptr ? name.Wstr()
                                                                                      : strings(kStrUnknown);
      row.start = t.Assigned;
    }
    QSString::CStr description;
    tasks->ShortTaskDescription(i, description);
    row.cells[0] = description.Data() != nullptr ? description.Wstr() : L"";
    row.cells[1] = row.state;
    if (t.State == TASK_COMPLETE) {
      row.cells[3] = FormatElapsed(row.elapsed);
    } else {
      row.cells[2] = fc::WFormat(L"%d", row.value);
    }
    if (t.State != TASK_WAITING) {
      row.cells[4] = row.server;
      if (Set(row.start)) row.cells[5] = FormatQueueTime(row.start);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<DisplayRow> DetailRows(nrCJob& job) {
  std::vector<DisplayRow> rows;
  for (const auto& [e, depth] : Displayable(job)) {
    bool hasIndent = false, hasName = false, hasYes = false, hasNo = false, hasShown = false;
    const std::wstring indentText = Attribute(e, "indent", &hasIndent);
    // An explicit indent replaces the depth and is held to 0..64, which bounds the label at 64 x 8
    // = 512 leading spaces whatever the document says. An element at depth 2 without the attribute
    // gets 16.
    const int indent = hasIndent ? std::max(0, std::min(64, static_cast<int>(LeadingNumber(indentText)))) : depth;
    std::wstring name = Attribute(e, "displayname", &hasName);
    if (!hasName) name = fc::Utf8ToWide(e->Value());
    const int type = static_cast<int>(LeadingNumber(Attribute(e, "type")));
    const std::wstring text = ElementText(e);
    std::wstring value;
    if (type == 2) {
      const std::wstring yes = Attribute(e, "yesstring", &hasYes), no = Attribute(e, "nostring", &hasNo);
      // The document's own wording is used only when both strings are present; with just one of
      // them the raw text is shown, so the two states never mix styles.
      value = hasYes && hasNo ? (BoolText(text) ? yes : no) : text;
    } else {
      value = Attribute(e, "displayvalue", &hasShown);
      if (!hasShown) value = text;
    }
    rows.push_back({std::wstring(static_cast<size_t>(indent) * kLabelIndent, L' ') + name, value, false});
  }
  return rows;
}

// Rebuilds the list on each call, so the result fits the job object passed in. Callers must keep
// that job held while they use the node.
TiXmlNode* FindDetailsNode(nrCJob& job, int row) {
  const auto all = Displayable(job);
  if (row < 0 || row >= static_cast<int>(all.size())) return nullptr;
  return all[row].first;
}

// A tie moves on to another column: state (1) falls through to server (4) and then to task (0),
// and columns 2 to 5 go straight to task. That longest chain makes three comparisons, which is the
// loop's bound.
int CompareTaskRows(const TaskRow& a, const TaskRow& b, int column) {
  for (int guard = 0; guard < 3; ++guard) {
    int r = 0, next = -1;
    switch (column) {
      case 0: r = Cmp(a.task, b.task); break;
      case 1: r = CompareUtf16(a.state, b.state); next = 4; break;
      case 2: r = Cmp(a.value, b.value); next = 0; break;
      case 3: r = Cmp(a.elapsed, b.elapsed); next = 0; break;
      case 4: r = CompareUtf16(a.server, b.server); next = 0; break;
      case 5: {
        // The times are compared as formatted text, so their order follows the text of the cell,
        // and two starts that print alike count as equal and are ordered by task.
        const std::wstring x = FormatQueueTime(a.start), y = FormatQueueTime(b.start);
        r = CompareUtf16(x, y);
        next = 0;
        break;
      }
      default: return 0;
    }
    if (r != 0 || next < 0) return r;
    column = next;
  }
  return 0;
}

int CompareErrorRows(const LogError& a, const LogError& b, int column) {
  int r = 0;
  switch (column) {
    case 0: return Cmp(a.task, b.task);
    case 1: r = CompareUtf16(a.server, b.server); break;
    case 2: r = CompareUtf16(a.text, b.text); break;
    case 3: r = CompareUtf16(a.date, b.date); break;
    default: return 0;
  }
  // Rows that agree in the chosen column are ordered by task number.
  return r != 0 ? r : Cmp(a.task, b.task);
}

// A null node or one that is not an element gives the defaults, with editable false. Limits are
// read only for the type that uses them: length for type 0, max and min for type 1.
DetailInfo ReadDetail(nrCJob&, TiXmlNode* node) {
  DetailInfo info;  // limits start from their defaults for every element
  TiXmlElement* e = node != nullptr ? node->ToElement() : nullptr;
  if (e == nullptr) return info;
  info.name = fc::Utf8ToWide(e->Value());
  info.text = ElementText(e);
  info.type = static_cast<int>(LeadingNumber(Attribute(e, "type")));
  info.editable = BoolText(Attribute(e, "editable"));
  bool present = false;
  if (info.type == 0) {
    const std::wstring length = Attribute(e, "length", &present);
    if (present) info.maxLength = static_cast<int>(LeadingNumber(length));
  } else if (info.type == 1) {
    const std::wstring max = Attribute(e, "max", &present);
    if (present) info.maximum = static_cast<int>(LeadingNumber(max));
    const std::wstring min = Attribute(e, "min", &present);
    if (present) info.minimum = static_cast<int>(LeadingNumber(min));
  }
  return info;
}

// Types other than 0 and 1 are accepted without a check.
std::optional<std::wstring> CheckDetailValue(const DetailInfo& info, const std::wstring& text) {
  if (info.type == 0) {
    // A negative length from the document is raised to 0 first; cast directly to size_t it would
    // become a huge limit and let any text through.
    if (text.size() > static_cast<size_t>(std::max(0, info.maxLength)))
      return fc::WFormat(L"Invalid input string, the maximum string length is %d", info.maxLength);
  } else if (info.type == 1) {
    // Digits with nothing after them; a sign may lead, as the range may be negative.
    const size_t first = !text.empty() && (text[0] == L'-' || text[0] == L'+') ? 1 : 0;
    // A sign on its own is refused because at least one digit must follow it: "-5" and "+5" pass,
    // "-" and "12a" do not.
    const bool digits = text.size() > first && text.find_first_not_of(L"0123456789", first) == std::wstring::npos;
    if (!digits) return std::wstring(L"Invalid imput number.");
    // The number is compared as a double and not narrowed to int first, so 99999999999 is found to
    // be above the default maximum of 32767 instead of wrapping into the range.
    const double v = LeadingNumber(text);
    if (v < info.minimum || v > info.maximum)
      return fc::WFormat(L"Invalid integer value, the value should range from %d to %d", info.minimum, info.maximum);
  }
  return std::nullopt;
}

namespace {

// Whether a path from a job may be opened: an existing folder, or a regular file that is
// not executable.
bool OpenablePath(const std::wstring& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An embedded null character would end the path early wherever it is used as a C string, so the
  // file tested and the file named could differ.
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return false;
  const fs::path p(fc::WideToUtf8(path));
  // status follows symbolic links, so the type and permissions tested below are those of the
  // target. The error_code form reports failure without throwing.
  const fs::file_status s = fs::status(p, ec);
  if (ec) return false;
  // Folders must be accepted before the permission test, because on POSIX systems their execute
  // bits mean the right to enter them and are normally set.
  if (fs::is_directory(s)) return true;
  // Turns away devices, pipes and sockets, and also a path that does not exist.
  if (!fs::is_regular_file(s)) return false;
  const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (s.permissions() & exec) == fs::perms::none;
}

}  // namespace

// The path is tested before the opener sees it, and each of the two failures shows its own
// warning, so callers need not report anything.
bool OpenJobPath(const std::wstring& path, bool outputText, DocumentOpener& opener, DisplayUi& ui) {
  if (!OpenablePath(path)) {
    ui.Warning(fc::WFormat(outputText ? L"There is no association able to handle the given output: %s"
                                      : L"There is no association able to handle the given file: %s",
                           path.c_str()));
    return false;
  }
  if (!opener.Open(path)) {
    ui.Warning(fc::WFormat(outputText ? L"Error trying to open the given output: %s"
                                      : L"Error trying to open the given file: %s",
                           path.c_str()));
    return false;
  }
  return true;
}

bool ExploreJobPath(const std::wstring& path, DocumentOpener& opener, DisplayUi& ui) {
  const size_t cut = path.find_last_of(L"/\\");
  if (cut == std::wstring::npos) {
    ui.Warning(fc::WFormat(L"The specified path %s is not valid.", path.c_str()));
    return false;
  }
  // The separator is kept, so "/data/out/a.txt" gives "/data/out/" and "/a.txt" gives "/" instead
  // of an empty string.
  const std::wstring folder = path.substr(0, cut + 1);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(fc::WideToUtf8(folder)), ec)) {
    ui.Warning(fc::WFormat(L"The specified path %s was not found.", folder.c_str()));
    return false;
  }
  if (!opener.Open(folder)) {
    ui.Warning(fc::WFormat(L"Error trying to explore the given path: %s", folder.c_str()));
    return false;
  }
  return true;
}

// Only stores its arguments and calls nothing on them, so the owner may pass itself while still
// under construction. All but the strings are held by reference and must outlive this object.
JobDisplayActions::JobDisplayActions(nrCMonitor& cache, nrManagerApi23& api, JobCommandUi& commandUi, DisplayUi& ui,
                                     DocumentOpener& opener, StringLookup strings)
    : cache_(cache), api_(api), commandUi_(commandUi), ui_(ui), opener_(opener), strings_(std::move(strings)) {}

// Does nothing unless the element is editable, of type 2 and has text. The document always
// receives "Yes" or "No", which BoolText can read back on the next toggle, while the returned text
// uses the element's own wording when it has both strings. With the text "1", the document gets
// "No" and the cell gets nostring.
std::optional<std::wstring> JobDisplayActions::ToggleDetail(uint32_t handle, int row) {
  HeldJob job(cache_, handle);
  if (!job) return std::nullopt;
  TiXmlNode* node = FindDetailsNode(*job.get(), row);
  TiXmlElement* e = node != nullptr ? node->ToElement() : nullptr;
  if (e == nullptr) return std::nullopt;
  const std::wstring text = ElementText(e);
  if (!BoolText(Attribute(e, "editable")) || LeadingNumber(Attribute(e, "type")) != 2 || text.empty())
    return std::nullopt;
  const bool now = !BoolText(text);
  const std::wstring newText = now ? L"Yes" : L"No";
  SetElementText(e, newText);
  SendJobDocument(api_, *job.get(), false, commandUi_);
  bool hasYes = false, hasNo = false;
  const std::wstring yes = Attribute(e, "yesstring", &hasYes), no = Attribute(e, "nostring", &hasNo);
  return hasYes && hasNo ? (now ? yes : no) : newText;
}

std::optional<DetailInfo> JobDisplayActions::DetailsMenu(uint32_t handle, int row) {
  HeldJob job(cache_, handle);
  if (!job) return std::nullopt;
  TiXmlNode* node = FindDetailsNode(*job.get(), row);
  if (node == nullptr) return std::nullopt;
  // Kept as a member because the edit dialog and ApplyDetailEdit work from it later. A call that
  // finds no element leaves the previous one in place.
  detail_ = ReadDetail(*job.get(), node);
  return detail_;
}

bool JobDisplayActions::ApplyDetailEdit(uint32_t handle, int row, const std::wstring& text) {
  // The check comes before the job is fetched, so a refused value touches nothing; the false
  // result keeps the dialog open for another try.
  if (auto refusal = CheckDetailValue(detail_, text)) {
    ui_.Error(*refusal);
    return false;
  }
  HeldJob job(cache_, handle);
  if (!job) {
    ui_.Error(L"Get selected job failed");
    return false;
  }
  TiXmlNode* node = FindDetailsNode(*job.get(), row);
  TiXmlElement* e = node != nullptr ? node->ToElement() : nullptr;
  if (e != nullptr && e->GetText() != nullptr) {
    SetElementText(e, text);
    SendJobDocument(api_, *job.get(), false, commandUi_);
    detail_.text = text;
  }
  return true;
}

std::vector<std::wstring> JobDisplayActions::TaskOutputs(uint32_t handle, uint32_t task) {
  std::vector<std::wstring> out;
  HeldJob job(cache_, handle);
  // The version is tested as well as the interface: an older job's record is not asked for outputs
  // even if its object implements nrAppInfo2.
  if (!job || job->Job()->Version < JOB_VERSION_230) return out;
  auto* info = dynamic_cast<nrAppInfo2*>(job->AppInfo());
  if (info == nullptr) return out;
  const int count = info->GetOutputCount(task);
  // The bound of 40 matches the range of command numbers that the task menu sets aside for
  // outputs.
  for (int n = 0; n < count && n < 40; ++n) {
    QSString::CStr text;
    if (info->GetOutput(task, n, text) && text.Data() != nullptr) out.push_back(OutputMenuText(text.Wstr()));
  }
  return out;
}

// A task without a usable output is passed over silently: the path stays empty and no message
// appears.
void JobDisplayActions::OpenTaskOutput(uint32_t handle, uint32_t task, int n) {
  std::wstring path;
  {
    // The inner block ends the hold on the job before OpenJobPath runs, since that may stop at a
    // warning box until the user answers.
    HeldJob job(cache_, handle);
    if (!job) return;
    auto* info = dynamic_cast<nrAppInfo2*>(job->AppInfo());
    const uint32_t version = job->Job()->Version;
    QSString::CStr text;
    if (info != nullptr && version >= JOB_VERSION_300) {
      auto* info3 = dynamic_cast<nrAppInfo3*>(info);
      // From version 300 on, bit 8 of GuiFlags decides whether outputs may be opened. Versions
      // from 230 up to that have no such flag here and are checked against the output count
      // instead.
      if (info3 != nullptr && (info3->GuiFlags() & 8) != 0 && info->GetOutput(task, n, text)) path = text.Wstr();
    } else if (info != nullptr && version >= JOB_VERSION_230) {
      if (n < info->GetOutputCount(task) && info->GetOutput(task, n, text)) path = text.Wstr();
    }
  }
  if (!path.empty()) OpenJobPath(path, true, opener_, ui_);
}

void JobDisplayActions::ResetTasks(uint32_t handle, const std::vector<uint32_t>& tasks) {
  // One request is sent for each task, in the order given; an empty list sends none.
  for (uint32_t t : tasks) api_.ResetTask(handle, t);
}

}  // namespace monitor
