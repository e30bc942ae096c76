// The log settings dialog (template 132) of both windowed programs: which levels the list
// shows (GUI settings), which levels the log file keeps (the core's log settings) and the
// list's size. The manager shows its size as LogScrSize - 128 (the size its idle trim
// keeps) and stores the entered number + 128; the server shows and stores LogScrSize.
// The size is not range-checked here: the clamp applies when the file is read again.
#pragma once

#include "datamodel/config/systemcfg.h"
#include "hosts/gui/controls.h"
#include "hosts/gui/guisettings.h"

namespace gui {

enum LogSettingsControl : int {
  kLogScrError = 1008,
  kLogScrWarning = 1009,
  kLogScrInfo = 1010,
  kLogScrDebug = 1007,
  kLogScrDebugex = 1020,
  kLogFileError = 1012,
  kLogFileWarning = 1013,
  kLogFileInfo = 1014,
  kLogFileDebug = 1015,
  kLogFileDebugex = 1019,
  kLogListSize = 1016,
  kLogListSizeSpin = 1018,
  kLogClearList = 1017,
  kLogDeleteFile = 1021,
};

// Offset between LogScrSize and the size the dialog shows.
int LogSizeOffset(Program program);
// Spin range of the size edit.
void LogSizeSpinRange(Program program, int* low, int* high);

void FillLogSettings(Controls& c, const GuiSettings& gui, const LogSettings& file);
// A number in the size edit; else the refusal.
Refusal ValidateLogSettings(const Controls& c);
void StoreLogSettings(const Controls& c, GuiSettings& gui, LogSettings& file);

// The debug notice is shown the first time either debug box is checked while the dialog
// is open: true when this click is that time.
class DebugNotice {
 public:
  bool ShouldShow(bool checkedNow) {
    if (!checkedNow || shown_) return false;
    shown_ = true;
    return true;
  }

 private:
  bool shown_ = false;
};

}  // namespace gui
