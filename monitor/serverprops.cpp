// The server properties' rows built from one server object.
#include "monitor/serverprops.h"

#include <cstdio>

#include "monitor/monitortext.h"

namespace monitor {

int ServerStatusText(uint32_t status) {
  switch (status) {
    case 0: case 4: return 61204;
    case 1: return 61227;
    case 2: return 61206;
    case 3: return 61225;
    default: return 61250;
  }
}

// Rows appear in the order of the calls below. The record is read by reference throughout, so the
// pointer from Server() must be non-null and stay valid until the last row is built.
std::vector<PropertyRow> ServerPropertyRows(nrCServer& server, const nrCModuleInfoList* modules,
                                            const CheezyRows::Strings& strings) {
  CheezyRows rows(strings);
  const tag_nrServer& s = *server.Server();
  rows.Heading(61317);
  rows.Value(61245, server.Name());
  rows.Value(61251, s.SysInfo.User);
  rows.Value(61248, strings(ServerStatusText(s.CurStatus)));
  rows.Value(61226, server.HandleStr());
  rows.Value(61239, s.SysInfo.Platform);
  // The float total wins when it is above zero; otherwise the 32-bit total is shown, the same
  // choice ServerCellText makes for the memory column.
  rows.Value(61233, s.SysInfo.TotalMemoryF > 0 ? FormatKiloMega(s.SysInfo.TotalMemoryF, false)
                                                : FormatKiloMega(s.SysInfo.TotalMemory, false));
  rows.Number(61217, s.SysInfo.NumCpus);
  rows.Value(61229, s.SysInfo.IPAddress);
  wchar_t perf[64];
  std::swprintf(perf, 64, L"%.2f", static_cast<double>(s.PerfIndex));
  rows.Value(61228, perf);
  rows.Value(61255, FormatKiloMega(s.SysInfo.WorkDiskSpace, true));

  rows.Blank();
  rows.Heading(61323);
  const int plugins = server.PluginCount();
  for (int i = 0; i < plugins; ++i) {
    FARMCORE_DESCRIPTOR d;
    // A plug-in whose descriptor cannot be read gets no row, and the loop goes on with the next.
    if (!server.GetPlugin(i, d)) continue;
    std::wstring label = d.Name;
    // Version -1 means no version is shown: version 3 gives "Name (v.3)", -1 just "Name".
    if (d.Version != -1) label += L" (v." + std::to_wstring(d.Version) + L")";
    rows.Value(label, d.Description);
  }
  if (plugins == 0) rows.Value(61235, L" ");

  if (modules != nullptr) AppendModuleRows(rows, *modules);
  return rows.Rows();
}

}  // namespace monitor
