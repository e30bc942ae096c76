// The job settings as typed items: read from the job and its plug-in, shown as rows, and
// the changed values written back on OK.
#include "monitor/jobsettingsmodel.h"

#include <climits>

#include "datamodel/jobs/appinfo.h"

namespace monitor {

// Turns a job's settings into typed items, shows them as rows and writes edited rows back to the
// job and the manager. Build fills items_ and, index for index, fields_, which tells what each
// item means. Fill gives each row its item's index, and Commit follows the same path backwards:
// rows to items, items to job fields, plug-in items to the plug-in, then the job to the manager.
// LeadingInt reads the numbers typed as text. Both indexes have to stay in step, or a value lands
// in the wrong field.
int32_t LeadingInt(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  // Stays 0 when no digit follows, so "abc" gives 0, while " -12x" gives -12.
  int64_t v = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    v = v * 10 + (text[i] - L'0');
    // Holds the value at 2147483648 so that long input cannot overflow. That is one above
    // INT32_MAX because its negative is INT32_MIN; a positive one is clamped to INT32_MAX at the
    // end.
    if (v > INT32_MAX) v = int64_t{INT32_MAX} + 1;
  }
  v = negative ? -v : v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

JobSettingsModel::JobSettingsModel(nrCJob& job, StringLookup strings) : job_(job), strings_(std::move(strings)) {
  Build();
}

// count: the collection's size after an add (-1 when it was refused).
void JobSettingsModel::Add(int field, int count) {
  // A refused item has no index, so it gets no entry in fields_ either.
  if (count <= 0) return;
  // Slots between the old size and the new item were added by the plug-in. With 9 entries and a
  // count of 12, slots 9 and 10 become plug-in items and slot 11 takes the field.
  fields_.resize(static_cast<size_t>(count), kSetPluginItem);
  fields_[count - 1] = field;
}

void JobSettingsModel::Build() {
  const tag_XmlJob& r = *job_.Job();
  const std::wstring yes = strings_(kStrTrue), no = strings_(kStrFalse);
  const auto label = [&](int id) { return strings_(id); };
  const auto boolean = [&](int id, bool v) { Add(id, items_.AddBoolean(label(id).c_str(), v, yes.c_str(), no.c_str())); };
  // The name as given (the list, the job display and the reports show it so), not its
  // stored ASCII-safe form.
  Add(kSetName, items_.AddStatic(label(kSetName).c_str(), job_.UnicodeName()));
  Add(kSetDescription, items_.AddText(label(kSetDescription).c_str(), job_.Description()));
  // Not read from the job: it starts as false each time and is only passed on to UpdateJob by
  // Commit.
  boolean(kSetUpdateFlag, false);
  boolean(kSetOverrideBlocking, (r.Flags & JOB_OVERRIDEBLOCKINGTASKS) != 0);
  boolean(kSetEnableBlocking, (r.Flags & JOB_ENABLEBLOCKINGTASKS) != 0);
  boolean(kSetAllServers, (r.Flags & JOB_ALLSERVERS) != 0);
  // Needs both the class that has the member and a record version that knows it. Without the row,
  // Commit never reaches the matching case and the value stays as it is.
  if (auto* j2 = dynamic_cast<nrCJob2*>(&job_); j2 != nullptr && r.Version >= JOB_VERSION_230)
    Add(kSetServerLimit, items_.AddText(label(kSetServerLimit).c_str(), static_cast<int>(j2->SrvLimitCount)));
  if (auto* j3 = dynamic_cast<nrCJob3*>(&job_); j3 != nullptr && r.Version >= JOB_VERSION_300)
    Add(kSetServerGroup, items_.AddText(label(kSetServerGroup).c_str(), j3->AssignedSrvGrp));
  if (nrAppInfo* info = job_.AppInfo(); info != nullptr) {
    auto* info2 = dynamic_cast<nrAppInfo2*>(info);
    // Commit makes the same choice between the two interfaces, so the plug-in gets its items back
    // through the one that supplied them.
    if (info2 != nullptr && r.Version >= JOB_VERSION_230)
      info2->GetAppData(items_);
    else
      info->GetAppData(static_cast<nrAppDataCollection&>(items_));
    // The plug-in adds to items_ directly, bypassing Add, so its items are marked here.
    fields_.resize(static_cast<size_t>(items_.Count()), kSetPluginItem);
  }
  Add(kSetAlertsHeading, items_.AddStatic(label(kSetAlertsHeading).c_str(), L""));
  const tag_NotifyData& a = r.Alerts;
  boolean(kSetAlertsEnabled, a.Enabled != 0);
  // The bits 1, 2, 4 and 8 are written back under the same numbers in Commit; change them in both
  // places.
  boolean(kSetAlertFailure, (a.Flags & 1) != 0);
  boolean(kSetAlertProgress, (a.Flags & 2) != 0);
  boolean(kSetAlertCompletion, (a.Flags & 4) != 0);
  // 0 and 1 both show as 1, the lowest value Commit stores.
  Add(kSetNthTask, items_.AddText(label(kSetNthTask).c_str(), a.NthTask < 2 ? 1 : static_cast<int>(a.NthTask)));
  boolean(kSetSendMail, (a.Flags & 8) != 0);
  Add(kSetMailFrom, items_.AddText(label(kSetMailFrom).c_str(), a.EmailFrom));
  Add(kSetMailTo, items_.AddText(label(kSetMailTo).c_str(), a.EmailTo));
  Add(kSetMailServer, items_.AddText(label(kSetMailServer).c_str(), a.EmailServer));
}

void JobSettingsModel::Fill(CGPropListModel& list) {
  // The index i goes along as the row's data. Row numbers cannot stand in for it, as empty lists
  // and unknown types get no row.
  for (int i = 0; i < items_.Count(); ++i) {
    nrAppDataBase* v = items_.Var(i);
    const std::wstring name = v->GetVarName();
    switch (v->GetType()) {
      case FARMCORE_TYPE_TEXT:
        list.AddItem(name, i, kPropText, static_cast<nrAppDataText*>(v)->GetValue(), 0, 2, false, false);
        break;
      case FARMCORE_TYPE_STATIC:
        list.AddItem(name, i, kPropReadOnly, static_cast<nrAppDataStaticText*>(v)->GetValue(), 0, 0, false, false);
        break;
      case FARMCORE_TYPE_BOOL: {
        auto* b = static_cast<nrAppDataBool*>(v);
        // The true text comes first, so choice 0 means true and 1 means false.
        list.AddItem(name, i, kPropChoice, std::wstring(b->GetTrueName()) + L"!" + b->GetFalseName(),
                     b->GetValue() ? 0 : 1, 2, false, false);
        break;
      }
      case FARMCORE_TYPE_LIST: {
        auto* l = static_cast<nrAppDataList*>(v);
        if (l->Count() < 1) break;
        std::wstring joined;
        // Joins the entries with "!" between them: A, B and C become "A!B!C".
        for (int k = 0; k < l->Count(); ++k) joined += (k == 0 ? L"" : L"!") + std::wstring(l->GetItem(k));
        list.AddItem(name, i, kPropDropList, joined, l->GetSelected(), 2, false, false);
        break;
      }
      default: break;
    }
  }
}

std::wstring JobSettingsModel::ChangedTitle(const std::wstring& title) {
  // A title gets one star however often rows change: "Job" becomes "Job*" and then stays so.
  return !title.empty() && title.back() == L'*' ? title : title + L"*";
}

bool JobSettingsModel::Commit(CGPropListModel& list, nrManagerApi& api, JobCommandUi& ui) {
  // Without a changed row nothing is saved or sent, and the job is not suspended.
  if (!list.Modified()) return false;
  // Read before the job is touched, as it decides below whether the job is suspended and resumed
  // around the update.
  const bool suspended = job_.Suspended();
  // Row values into the items.
  for (int row = 0; row < list.Count(); ++row) {
    const auto data = list.GetItemData(row);
    // Rows without a valid item index are passed over.
    if (!data || *data < 0 || *data >= items_.Count()) continue;
    nrAppDataBase* v = items_.Var(*data);
    std::wstring text;
    bool choice = false;
    switch (v->GetType()) {
      case FARMCORE_TYPE_TEXT:
        // When the row gives no text, the item keeps its earlier value.
        if (list.GetText(row, text)) static_cast<nrAppDataText*>(v)->SetValue(text.c_str());
        break;
      case FARMCORE_TYPE_BOOL:
        if (list.GetBool(row, choice)) static_cast<nrAppDataBool*>(v)->SetValue(choice);
        break;
      case FARMCORE_TYPE_LIST: static_cast<nrAppDataList*>(v)->SetSelected(list.GetSelected(row)); break;
      default: break;
    }
  }
  // Items into the job, by what each one means.
  tag_XmlJob& r = *job_.Job();
  bool updateFlag = false;
  std::vector<std::wstring> cut;
  const auto textOf = [&](int i) {
    nrAppDataBase* v = items_.Var(i);
    return v->GetType() == FARMCORE_TYPE_TEXT ? std::wstring(static_cast<nrAppDataText*>(v)->GetValue()) : L"";
  };
  const auto boolOf = [&](int i) {
    nrAppDataBase* v = items_.Var(i);
    return v->GetType() == FARMCORE_TYPE_BOOL && static_cast<nrAppDataBool*>(v)->GetValue();
  };
  const auto store = [&](wchar_t* field, size_t size, const std::wstring& text, int labelId) {
    // A field of size characters keeps one for the terminator: with size 4, "abc" fits and "abcd"
    // is cut and reported.
    if (text.size() >= size) cut.push_back(strings_(labelId));
    CopyJobTextCut(field, size, text.c_str());
  };
  // Changes one bit and leaves the others: 5 with bit 4 switched off becomes 1.
  const auto flag = [&](uint32_t& word, uint32_t bit, bool on) { word = on ? (word | bit) : (word & ~bit); };
  for (int i = 0; i < items_.Count(); ++i) {
    // The name, the alerts heading and plug-in items fall to the default; the plug-in's own go
    // back through SetAppData below.
    switch (fields_[i]) {
      case kSetDescription: store(r.Description, kJobTextSize, textOf(i), kSetDescription); break;
      case kSetUpdateFlag: updateFlag = boolOf(i); break;
      case kSetOverrideBlocking: flag(r.Flags, JOB_OVERRIDEBLOCKINGTASKS, boolOf(i)); break;
      case kSetEnableBlocking: flag(r.Flags, JOB_ENABLEBLOCKINGTASKS, boolOf(i)); break;
      case kSetAllServers: flag(r.Flags, JOB_ALLSERVERS, boolOf(i)); break;
      case kSetServerLimit:
        if (auto* j2 = dynamic_cast<nrCJob2*>(&job_)) j2->SrvLimitCount = LeadingInt(textOf(i));
        break;
      case kSetServerGroup:
        if (auto* j3 = dynamic_cast<nrCJob3*>(&job_)) store(j3->AssignedSrvGrp, kJobTextSize, textOf(i), kSetServerGroup);
        break;
      case kSetAlertsEnabled: r.Alerts.Enabled = boolOf(i) ? 1 : 0; break;
      case kSetAlertFailure: flag(r.Alerts.Flags, 1, boolOf(i)); break;
      case kSetAlertProgress: flag(r.Alerts.Flags, 2, boolOf(i)); break;
      case kSetAlertCompletion: flag(r.Alerts.Flags, 4, boolOf(i)); break;
      // "0", a negative number or a text without digits is stored as 1.
      case kSetNthTask: r.Alerts.NthTask = std::max<int32_t>(1, LeadingInt(textOf(i))); break;
      case kSetSendMail: flag(r.Alerts.Flags, 8, boolOf(i)); break;
      case kSetMailFrom: store(r.Alerts.EmailFrom, tag_NotifyData::kTextSize, textOf(i), kSetMailFrom); break;
      case kSetMailTo: store(r.Alerts.EmailTo, tag_NotifyData::kTextSize, textOf(i), kSetMailTo); break;
      case kSetMailServer: store(r.Alerts.EmailServer, tag_NotifyData::kTextSize, textOf(i), kSetMailServer); break;
      default: break;
    }
  }
  if (nrAppInfo* info = job_.AppInfo(); info != nullptr) {
    auto* info2 = dynamic_cast<nrAppInfo2*>(info);
    if (info2 != nullptr && r.Version >= JOB_VERSION_230)
      info2->SetAppData(items_);
    else
      info->SetAppData(static_cast<nrAppDataCollection&>(items_));
  }
  // The messages wait until every field is stored, and the cut texts are still saved and sent.
  for (const std::wstring& label : cut) ui.ErrorText(label + L": the text was cut to the length the job can hold.");
  job_.Save();
  const uint32_t handle = job_.Handle();
  // A running job is suspended while its data is replaced; one that was suspended already is left
  // so, here and at the end.
  if (!suspended) api.SetJobState(handle, true);
  // A refusal is shown but does not stop the method: the job must still be resumed below, and the
  // result is true all the same.
  if (!api.UpdateJob(job_, updateFlag)) ui.ErrorText(api.GetResponseText());
  if (std::wstring(r.PlugName).find(L"Prism") != std::wstring::npos) {
    // Sent after the job update and before the job resumes, and only if the manager offers this
    // interface.
    if (auto* api2010 = dynamic_cast<nrManagerApi2010*>(&api)) api2010->SetTaskMetadata(job_);
  }
  if (!suspended) api.SetJobState(handle, false);
  return true;
}

}  // namespace monitor
