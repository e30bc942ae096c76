/*
 * Carries the manager's settings from its configuration into the dialog's controls and back.
 * FillManagerSettings and then ApplyManagerEnableRules prepare the dialog, ValidateManagerSettings
 * decides whether OK may close it, and StoreManagerSettings writes the accepted values. Storing
 * counts on that check, since ports, days and limits are not tested a second time. Nothing is
 * remembered between calls; the caller owns controls, configuration and GUI settings.
 */
#include "hosts/manager-gui/managersettings.h"

#include <algorithm>
#include <cstdint>

#include "foundation/core/cstr.h"

namespace gui {

void FillManagerSettings(Controls& c, const nrXmlManagerCfg& cfg, const std::wstring& mailServer, bool firstTime) {
  const tagManagerSettings& s = cfg.m_MgrSettings;
  // The ports are kept in signed 16-bit fields; shown as the port numbers they are.
  c.SetInt(kMsManagerPort, static_cast<uint16_t>(cfg.m_GeneralSettings.ManagerPort));
  // A port of 40000 sits in the signed field as -25536 and would be shown so without the cast.
  c.SetInt(kMsServerPort, static_cast<uint16_t>(cfg.m_GeneralSettings.ServerPort));
  c.SetInt(kMsConcurrent, s.MaxConcurrentAssignments);
  c.SetCheck(kMsRetry, s.RetryFailedServers != 0);
  c.SetInt(kMsRetryCount, s.RetryCount);
  // Whole seconds only: 1500 ms shows as 1, which is stored back as 1000.
  c.SetInt(kMsRetrySeconds, static_cast<int>(s.TimeBetweenRetries / 1000));
  c.SetCheck(kMsJobPath, s.EnableJobPath == 1);
  c.SetText(kMsWin32Path, s.Win32Path);
  c.SetText(kMsUnixPath, s.UnixPath);
  // The value is a position in kMsHandlingGroup, not a control id.
  c.SetRadio(kMsHandlingKeep, firstTime ? 0 : static_cast<int>(s.DefJobHandling));
  c.SetInt(kMsDeleteDays, static_cast<int>(s.DeleteDays));
  c.SetInt(kMsArchiveDays, static_cast<int>(s.ArchiveDays));
  c.SetCheck(kMsUseServerLimit, s.UseServerLimit == 1);
  c.SetInt(kMsServerLimit, s.ServerLimit);
  c.SetCheck(kMsUseTaskErrorLimit, s.UseTaskErrorLimit == 1);
  c.SetInt(kMsTaskErrorLimit, s.TaskErrorLimit);
  c.SetText(kMsMailServer, mailServer);
}

// Works from the current controls alone, so it can run after every click. A disabled field keeps
// its text, and StoreManagerSettings still stores it.
void ApplyManagerEnableRules(Controls& c) {
  const bool retry = c.Checked(kMsRetry);
  for (int id : {kMsRetryCount, kMsRetryCountSpin, kMsRetrySeconds, kMsRetrySecondsSpin}) c.Enable(id, retry);
  const bool path = c.Checked(kMsJobPath);
  for (int id : {kMsWin32Path, kMsUnixPath, kMsBrowse}) c.Enable(id, path);
  // Position 2 is kMsHandlingDeleteDays and 4 is kMsHandlingArchiveDays; reordering
  // kMsHandlingGroup would break these numbers and the meaning of stored DefJobHandling values.
  const int handling = c.Radio(kMsHandlingKeep);
  c.Enable(kMsDeleteDays, handling == 2);
  c.Enable(kMsDeleteDaysSpin, handling == 2);
  c.Enable(kMsArchiveDays, handling == 4);
  c.Enable(kMsArchiveDaysSpin, handling == 4);
  const bool serverLimit = c.Checked(kMsUseServerLimit);
  c.Enable(kMsServerLimit, serverLimit);
  c.Enable(kMsServerLimitSpin, serverLimit);
  const bool errorLimit = c.Checked(kMsUseTaskErrorLimit);
  c.Enable(kMsTaskErrorLimit, errorLimit);
  c.Enable(kMsTaskErrorLimitSpin, errorLimit);
}

Refusal ValidateManagerSettings(const Controls& c) {
  // In the order of the dialog's fields, so the first wrong field is named.
  if (Refusal r = CheckPort(c, kMsManagerPort, nullptr)) return r;
  if (Refusal r = CheckPort(c, kMsServerPort, nullptr)) return r;
  // Numbers without a range of their own; the seconds are multiplied by 1000 when stored.
  if (Refusal r = CheckInt(c, kMsConcurrent, INT32_MIN, INT32_MAX, nullptr)) return r;
  if (Refusal r = CheckInt(c, kMsRetryCount, INT32_MIN, INT32_MAX, nullptr)) return r;
  // 4294967 seconds is the most that fits: 4294967000 ms is below UINT32_MAX, 4294968000 is not.
  if (Refusal r = CheckInt(c, kMsRetrySeconds, INT32_MIN, static_cast<int>(UINT32_MAX / 1000), nullptr)) return r;
  if (Refusal r = CheckLength(c, kMsWin32Path, 250)) return r;
  if (Refusal r = CheckLength(c, kMsUnixPath, 250)) return r;
  // Checked whatever the radio group and check boxes say, so a disabled day or limit field must
  // hold 1 to 9999 too.
  if (Refusal r = CheckInt(c, kMsDeleteDays, 1, 9999, nullptr)) return r;
  if (Refusal r = CheckInt(c, kMsArchiveDays, 1, 9999, nullptr)) return r;
  if (Refusal r = CheckInt(c, kMsServerLimit, 1, 9999, nullptr)) return r;
  if (Refusal r = CheckInt(c, kMsTaskErrorLimit, 1, 9999, nullptr)) return r;
  return CheckLength(c, kMsMailServer, 255);
}

bool StoreManagerSettings(const Controls& c, nrXmlManagerCfg& cfg, GuiSettings& gui, std::wstring* mailServer) {
  tagManagerSettings& s = cfg.m_MgrSettings;
  GeneralSettings& g = cfg.m_GeneralSettings;
  const int managerPort = IntOrZero(c, kMsManagerPort);
  const int serverPort = IntOrZero(c, kMsServerPort);
  const bool portChanged = g.ManagerPort != static_cast<uint16_t>(managerPort) ||
                           g.ServerPort != static_cast<uint16_t>(serverPort);
  g.ManagerPort = static_cast<uint16_t>(managerPort);
  g.ServerPort = static_cast<uint16_t>(serverPort);
  gui.FirstTime = 0;
  s.MaxConcurrentAssignments = IntOrZero(c, kMsConcurrent);
  s.RetryCount = std::max(1, IntOrZero(c, kMsRetryCount));
  s.RetryFailedServers = c.Checked(kMsRetry) ? 1 : 0;
  // 64 bits, as 4294967 * 1000 overflows an int. An entry of -5 gives -5000, which is lifted to
  // 1000 before the unsigned cast could make it huge.
  const int64_t retryMs = static_cast<int64_t>(IntOrZero(c, kMsRetrySeconds)) * 1000;
  s.TimeBetweenRetries = static_cast<uint32_t>(std::max<int64_t>(retryMs, 1000));
  s.EnableJobPath = c.Checked(kMsJobPath) ? 1 : 0;
  CopyLimited(c.Text(kMsWin32Path), s.Win32Path, std::size(s.Win32Path), 255);
  CopyLimited(c.Text(kMsUnixPath), s.UnixPath, std::size(s.UnixPath), 255);
  // A negative position would turn into a huge unsigned value, so it becomes 0, kMsHandlingKeep.
  s.DefJobHandling = static_cast<uint32_t>(std::max(0, c.Radio(kMsHandlingKeep)));
  s.DeleteDays = static_cast<uint32_t>(IntOrZero(c, kMsDeleteDays));
  s.ArchiveDays = static_cast<uint32_t>(IntOrZero(c, kMsArchiveDays));
  s.ServerLimit = IntOrZero(c, kMsServerLimit);
  s.TaskErrorLimit = IntOrZero(c, kMsTaskErrorLimit);
  s.UseServerLimit = c.Checked(kMsUseServerLimit) ? 1 : 0;
  s.UseTaskErrorLimit = c.Checked(kMsUseTaskErrorLimit) ? 1 : 0;
  *mailServer = c.Text(kMsMailServer).substr(0, 255);
  return portChanged;
}

}  // namespace gui
