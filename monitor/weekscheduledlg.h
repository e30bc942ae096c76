// The weekly schedule dialog on the ui layer: the grid of WeekScheduleGrid drawn in an
// owner-drawn area (day names on its left and hours above it select a day or an hour; the
// mouse paints a rectangle of cells), and the buttons that select every cell and mark the
// selection available or unavailable. Only OK writes the hour masks back; the rest of the
// record, both priorities included, stays as it came in.
#pragma once

#include <functional>
#include <string>

#include "datamodel/records/inforecords.h"
#include "platform/ui/ui.h"

namespace monitor {

// Control ids of the dialog.
constexpr int kIdScheduleGrid = 1031;
constexpr int kIdScheduleAll = 1067;
constexpr int kIdScheduleOn = 1068;
constexpr int kIdScheduleOff = 1069;
constexpr int kStrScheduleTitle = 61356;
constexpr int kStrScheduleManyServers = 61357;

// True after OK, with schedule's masks replaced. driver, when set, runs once the dialog is
// shown (tests drive it through the dialog's Press and the area's mouse).
bool RunWeekScheduleDialog(ui::Frame* owner, const std::wstring& titleText, tag_QstSrvSchedule& schedule,
                           const std::function<std::wstring(int)>& strings,
                           const std::function<void(ui::Dialog&)>& driver = nullptr);

}  // namespace monitor
