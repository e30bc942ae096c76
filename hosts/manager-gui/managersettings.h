// The manager settings dialog (template 131): ports, concurrent assignments, retries of
// failed servers, the job folder, the handling of finished jobs, server and task-error
// limits and the default mail server, read from and written to the running manager's
// configuration.
//
// Refused on OK (the dialog stays open with a message): a non-number in an integer edit;
// a port outside 1..65535 (a port is stored in 16 bits and must not wrap); days and limits
// outside 1..9999; folder texts over 250 and the mail server over 255 characters. Stored:
// at least 1 retry and at least 1000 ms between retries. While FirstTime is set the job
// handling shows position 0; storing clears FirstTime.
#pragma once

#include <string>

#include "datamodel/config/programcfg.h"
#include "hosts/gui/controls.h"
#include "hosts/gui/guisettings.h"

namespace gui {

enum ManagerSettingsControl : int {
  kMsManagerPort = 1020,
  kMsServerPort = 1021,
  kMsManagerPortSpin = 1022,
  kMsServerPortSpin = 1023,
  kMsConcurrent = 1028,
  kMsConcurrentSpin = 1029,
  kMsRetry = 1037,
  kMsRetryCount = 1030,
  kMsRetryCountSpin = 1031,
  kMsRetrySeconds = 1032,
  kMsRetrySecondsSpin = 1033,
  kMsJobPath = 1004,
  kMsWin32Path = 1005,
  kMsUnixPath = 1006,
  kMsBrowse = 1007,
  kMsHandlingKeep = 1016,  // radio group: 1016, 1008, 1009, 1013, 1011
  kMsHandlingDelete = 1008,
  kMsHandlingDeleteDays = 1009,
  kMsHandlingArchive = 1013,
  kMsHandlingArchiveDays = 1011,
  kMsDeleteDays = 1010,
  kMsDeleteDaysSpin = 1012,
  kMsArchiveDays = 1014,
  kMsArchiveDaysSpin = 1015,
  kMsUseServerLimit = 1039,
  kMsServerLimit = 1017,
  kMsServerLimitSpin = 1018,
  kMsUseTaskErrorLimit = 1042,
  kMsTaskErrorLimit = 1040,
  kMsTaskErrorLimitSpin = 1041,
  kMsMailServer = 1044,
};

// The job-handling buttons in the order of their positions (DefJobHandling 0..4).
constexpr int kMsHandlingGroup[] = {kMsHandlingKeep, kMsHandlingDelete, kMsHandlingDeleteDays, kMsHandlingArchive,
                                    kMsHandlingArchiveDays};

void FillManagerSettings(Controls& c, const nrXmlManagerCfg& cfg, const std::wstring& mailServer, bool firstTime);
// The enable rules of the check boxes and the job-handling radio group.
void ApplyManagerEnableRules(Controls& c);
Refusal ValidateManagerSettings(const Controls& c);
// Writes the values into the configuration (the caller holds what guards it) and clears
// FirstTime; the default mail server is returned in mailServer. True when a port changed.
bool StoreManagerSettings(const Controls& c, nrXmlManagerCfg& cfg, GuiSettings& gui, std::wstring* mailServer);

}  // namespace gui
