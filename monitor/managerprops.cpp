// The manager properties' and client list's rows, built from the manager's records.
#include "monitor/managerprops.h"

#include <ctime>

#include "foundation/core/wformat.h"
#include "monitor/monitortext.h"

namespace monitor {

// Gives a string id rather than the text itself, so the caller's string source decides the
// language. The default branch means that a type number not listed here still gets a heading.
int ModuleTypeText(uint32_t type) {
  switch (type) {
    case 1: return 61389;
    case 2: return 61245;
    case 3: return 61275;
    case 4: return 61260;
    default: return 61395;
  }
}

std::wstring ModuleVersion(const tag_nrModuleInfo& m) {
  return fc::WFormat(L"%u.%u.%u.%u", m.VersionMajor, m.VersionMinor, m.VersionPoint, m.VersionBuild);
}

std::wstring LongDateTime(const tag_GTIME& t) {
  // Both tables are indexed from 0: Sunday comes first to match tm_wday, and the record's month,
  // which counts from 1, is lowered by one before use.
  static const wchar_t* const kDays[] = {L"Sunday", L"Monday", L"Tuesday", L"Wednesday",
                                         L"Thursday", L"Friday", L"Saturday"};
  static const wchar_t* const kMonths[] = {L"January", L"February", L"March",     L"April",   L"May",      L"June",
                                           L"July",    L"August",   L"September", L"October", L"November", L"December"};
  // The check comes before any table access, because a month of 0 or 13 would index outside
  // kMonths.
  if (t.year < 100 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 ||
      t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59) {
    return FormatQueueTime(t);  // its text for an invalid date
  }
  // The weekday from the date itself, not from the record's field.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  // Any hour within the day would give the same weekday. timegm and gmtime_r both work in UTC, so
  // the local time zone cannot move the date.
  tm.tm_hour = 12;
  const time_t noon = timegm(&tm);
  std::tm check{};
  gmtime_r(&noon, &check);
  // Only the time is padded to two digits: 5 March 2024, 7:03:09 becomes "Tuesday, 5 March 2024
  // 07:03:09".
  return fc::WFormat(L"%s, %d %s %d %02d:%02d:%02d", kDays[check.tm_wday], t.day, kMonths[t.month - 1], t.year,
                     t.hour, t.minute, t.second);
}

void AppendModuleRows(CheezyRows& rows, const nrCModuleInfoList& modules) {
  rows.Blank();
  rows.Heading(61397);
  for (int i = 0; i < modules.Count(); ++i) {
    const tag_nrModuleInfo& m = modules[i];
    rows.Heading(ModuleTypeText(m.Type));
    // Only a type 4 module that has a name gets labels built around that name; a nameless one
    // falls through to the general labels. In both branches the version row is always written,
    // while path and platform are left out when empty.
    if (m.Type == 4 && m.Name[0] != L'\0') {
      rows.Value(fc::WFormatChecked(rows.S(61392).c_str(), {m.Name}), ModuleVersion(m));
      if (m.ModulePath[0] != L'\0') rows.Value(fc::WFormatChecked(rows.S(61393).c_str(), {m.Name}), m.ModulePath);
      if (m.Platform[0] != L'\0') rows.Value(fc::WFormatChecked(rows.S(61396).c_str(), {m.Name}), m.Platform);
    } else {
      rows.Value(61398, ModuleVersion(m));
      if (m.ModulePath[0] != L'\0') rows.Value(61399, m.ModulePath);
      if (m.Platform[0] != L'\0') rows.Value(61239, m.Platform);
    }
  }
}

std::vector<PropertyRow> ManagerPropertyRows(const tag_QstManagerInfo& info, nrManagerApi22* api,
                                             const CheezyRows::Strings& strings) {
  CheezyRows rows(strings);
  const tag_GSYSINFO& sys = info.SysInfo;
  rows.Heading(61317);
  rows.Value(61275, sys.ComputerName);
  rows.Value(61239, sys.Platform);
  // TotalMemoryF takes precedence when it is positive; otherwise the row falls back to
  // TotalMemory.
  rows.Value(61233, sys.TotalMemoryF > 0 ? FormatKiloMega(sys.TotalMemoryF, false) : FormatKiloMega(sys.TotalMemory, false));
  rows.Number(61217, sys.NumCpus);
  rows.Value(61229, sys.IPAddress);
  rows.Value(61255, FormatKiloMega(sys.WorkDiskSpace, true));
  rows.Number(61272, info.Jobs);
  rows.Number(61273, info.Servers);
  rows.Value(61274, LongDateTime(info.NetStatus.BootTime));
  rows.Blank();
  rows.Heading(61323);

  nrCMgrPlugList plugins;
  // Clears whatever a refused request may have left in the list, so the code below has one case
  // for no interface, a failed request and an empty answer.
  if (api == nullptr || !api->GetPluginList(plugins)) plugins.gList<tag_QstMgrPlugList, 0>::Reset();
  for (int i = 0; i < plugins.Count(); ++i) {
    const tag_QstMgrPlugList& p = plugins[i];
    // The title here is the plug-in's own name, not a text id. An entry that lacks either name or
    // description gets no row.
    if (p.Name[0] != L'\0' && p.Description[0] != L'\0') rows.Value(p.Name, p.Description);
  }
  if (plugins.Count() == 0) rows.Value(61235, L" ");

  rows.Blank();
  rows.Heading(61318);
  rows.Number(61320, info.NetStatus.TcpRequests);
  rows.Number(61321, info.NetStatus.UdpRequests);
  rows.Number(61322, info.NetStatus.BadPackets);
  rows.Number(61319, info.NetStatus.DroppedPackets);

  nrCModuleInfoList modules;
  // Without an interface or an answer the whole section is dropped, heading included, unlike the
  // plug-in section above, whose heading is written in any case.
  if (api != nullptr && api->GetManagerModuleList(modules)) {
    AppendModuleRows(rows, modules);
  }
  return rows.Rows();
}

std::vector<std::vector<std::wstring>> ClientListRows(nrManagerApi* api, const CheezyRows::Strings& strings) {
  std::vector<std::vector<std::wstring>> rows;
  nrCClientList clients;
  // A missing interface and a failed request both give an empty result, which the caller cannot
  // tell from a manager without clients.
  if (api == nullptr || !api->GetClientList(clients)) return rows;
  for (int i = 0; i < clients.Count(); ++i) {
    const tag_QstClientInfo& c = clients[i];
    // The five cells must stay in the order of kClientColumns, since the dialog pairs them with
    // the titles by position.
    rows.push_back({c.SysInfo.ComputerName, c.SysInfo.User, strings(c.Controler != 0 ? 61215 : 61244),
                    c.SysInfo.IPAddress, c.SysInfo.Platform});
  }
  return rows;
}

std::vector<PropertyRow> AboutRows(const CheezyRows::Strings& strings, const std::wstring& programFolder,
                                   const tag_nrModuleInfo& library, const std::wstring& libraryPath,
                                   nrPluginManager* plugins) {
  CheezyRows rows(strings);
  rows.Heading(kStrAboutProgram);
  rows.Value(kStrAboutVersion, fc::WFormat(L"%s (build %d)", kProductVersionLabel, kProductBuild));
  rows.Value(kStrAboutFolder, programFolder);
  rows.Heading(kStrAboutLibrary);
  rows.Value(kStrAboutLibraryVersion, ModuleVersion(library));
  rows.Value(kStrAboutLibraryPath, libraryPath);
  rows.Heading(kStrAboutPlugins);
  // Without a plug-in manager the count is 0, and the section consists of its heading alone.
  const int count = plugins != nullptr ? plugins->Count() : 0;
  for (int i = 0; i < count; ++i) {
    const tag_nrModuleInfo* m = plugins->GetModuleInfo(i);
    // The adapters' module is no library and has no record: no nameless row for it.
    if (m == nullptr || (m->Name[0] == L'\0' && m->ModulePath[0] == L'\0')) continue;
    // Uses the same two labels as the manager's named modules, but here the path row is written
    // even when the path is empty.
    rows.Value(fc::WFormatChecked(strings(61392).c_str(), {m->Name}), ModuleVersion(*m));
    rows.Value(fc::WFormatChecked(strings(61393).c_str(), {m->Name}), m->ModulePath);
  }
  return rows.Rows();
}

}  // namespace monitor
