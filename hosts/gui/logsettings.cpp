// The log settings dialog's values: the list's levels, the file's levels and sizes.
#include "hosts/gui/logsettings.h"

#include <climits>

namespace gui {

// Moves values between the log settings dialog and two stores: screen levels and list size go to
// the GUI settings, file levels to the core's log settings. Filling subtracts the program's size
// offset and storing adds it back, so both must use the same one. Validation comes before storing
// and leaves room for that addition.
int LogSizeOffset(Program program) { return program == Program::Manager ? 128 : 0; }

void LogSizeSpinRange(Program program, int* low, int* high) {
  *low = program == Program::Manager ? 256 : 128;
  *high = GuiSettings::kMaxListSize;
}

void FillLogSettings(Controls& c, const GuiSettings& gui, const LogSettings& file) {
  c.SetCheck(kLogScrError, gui.LogErrorScr.load() != 0);
  c.SetCheck(kLogScrWarning, gui.LogWarningScr.load() != 0);
  c.SetCheck(kLogScrInfo, gui.LogInfoScr.load() != 0);
  c.SetCheck(kLogScrDebug, gui.LogDebugScr.load() != 0);
  c.SetCheck(kLogScrDebugex, gui.LogDebugexScr.load() != 0);
  c.SetCheck(kLogFileError, file.LogError != 0);
  c.SetCheck(kLogFileWarning, file.LogWarning != 0);
  c.SetCheck(kLogFileInfo, file.LogInfo != 0);
  c.SetCheck(kLogFileDebug, file.LogDebug != 0);
  c.SetCheck(kLogFileDebugex, file.LogDebugex != 0);
  // For the manager a stored 512 shows as 384; the server shows 512 unchanged.
  c.SetInt(kLogListSize, gui.LogScrSize.load() - LogSizeOffset(gui.program));
}

Refusal ValidateLogSettings(const Controls& c) {
  // Any integer is taken (the clamp applies at the next start); room is kept for the offset.
  return CheckInt(c, kLogListSize, INT_MIN, INT_MAX - 128, nullptr);
}

void StoreLogSettings(const Controls& c, GuiSettings& gui, LogSettings& file) {
  file.LogError = c.Checked(kLogFileError) ? 1 : 0;
  file.LogWarning = c.Checked(kLogFileWarning) ? 1 : 0;
  file.LogInfo = c.Checked(kLogFileInfo) ? 1 : 0;
  file.LogDebug = c.Checked(kLogFileDebug) ? 1 : 0;
  file.LogDebugex = c.Checked(kLogFileDebugex) ? 1 : 0;
  gui.LogErrorScr = c.Checked(kLogScrError) ? 1 : 0;
  gui.LogWarningScr = c.Checked(kLogScrWarning) ? 1 : 0;
  gui.LogInfoScr = c.Checked(kLogScrInfo) ? 1 : 0;
  gui.LogDebugScr = c.Checked(kLogScrDebug) ? 1 : 0;
  gui.LogDebugexScr = c.Checked(kLogScrDebugex) ? 1 : 0;
  int size = 0;
  // An entry of 400 in the manager is stored as 528. When the edit yields no number, LogScrSize
  // keeps its old value while the level flags above are already stored.
  if (c.Int(kLogListSize, &size)) gui.LogScrSize = size + LogSizeOffset(gui.program);
}

}  // namespace gui
