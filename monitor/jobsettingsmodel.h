// CJobSettings' model: the settings of one job, and those its plug-in contributes, as a
// typed item collection shown as property-list rows; on OK the changed values go back
// into the job and the job goes to the manager.
//
// Read-back is by what each item means (a field id kept beside the collection), not by
// its translated label, so two items whose labels read alike cannot be confused.
//
// Texts are held in fixed fields of the job record (description and server group 255
// characters, mail texts 127): a longer text is cut to its field and the user is told
// which setting was cut. A refused UpdateJob is reported with the manager's text.
//
// User-interface thread only; the job object is the caller's (held from the cache).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datamodel/api/managerapi.h"
#include "datamodel/appdata/appdata.h"
#include "datamodel/jobs/job.h"
#include "monitor/jobcommands.h"
#include "monitor/proplistmodel.h"

namespace monitor {

// Labels (string ids) of the dialog's own items.
enum JobSetting : int {
  kSetName = 61325,
  kSetDescription = 61326,
  kSetUpdateFlag = 61327,
  kSetOverrideBlocking = 133,
  kSetEnableBlocking = 134,
  kSetAllServers = 61364,
  kSetServerLimit = 61370,
  kSetServerGroup = 61419,
  kSetAlertsHeading = 61331,
  kSetAlertsEnabled = 61332,
  kSetAlertFailure = 61333,
  kSetAlertProgress = 61334,
  kSetAlertCompletion = 61335,
  kSetNthTask = 61336,
  kSetSendMail = 61337,
  kSetMailFrom = 61293,
  kSetMailTo = 61294,
  kSetMailServer = 61295,
  kSetPluginItem = 0,
};
constexpr int kStrTrue = 61286;
constexpr int kStrFalse = 61287;

// The decimal number at the start of a text (leading blanks and a sign allowed), 0 when
// there is none; clamped to 32 bits.
int32_t LeadingInt(const std::wstring& text);

class JobSettingsModel {
 public:
  JobSettingsModel(nrCJob& job, StringLookup strings);
  JobSettingsModel(const JobSettingsModel&) = delete;
  JobSettingsModel& operator=(const JobSettingsModel&) = delete;

  // The collection, then one row per item.
  void Fill(CGPropListModel& list);
  // OnOK's work when the list was modified: values into the job, the document to the
  // manager. False when nothing was sent (no change).
  bool Commit(CGPropListModel& list, nrManagerApi& api, JobCommandUi& ui);
  // The title after a property changed: one "*" at the end.
  static std::wstring ChangedTitle(const std::wstring& title);

  nrAppDataCollection2& Items() { return items_; }
  const std::vector<int>& Fields() const { return fields_; }

 private:
  void Build();
  void Add(int field, int count);

  nrCJob& job_;
  StringLookup strings_;
  nrAppDataCollection2 items_;
  std::vector<int> fields_;  // per item: its JobSetting
};

}  // namespace monitor
