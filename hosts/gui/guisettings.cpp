// The windowed programs' GUI settings: defaults, reading and writing.
#include "hosts/gui/guisettings.h"

#include <algorithm>

namespace gui {

// Sets up a program's GUI settings and moves them between the atomic fields and the configuration
// document. One key table drives both reading and writing of the leading integers, so the two
// directions cannot disagree on names; the time stamp flags and ConfirmExit are handled separately
// after it. Reading tolerates absent data, while writing stops at the first failure.
GuiSettings::GuiSettings(Program p, int screenWidth, int screenHeight) : program(p) {
  if (program == Program::Manager) {
    LogScrSize = 2176;
    // A 1920 x 1080 screen gives 560, 240; max keeps the top left corner visible on a screen
    // smaller than the window.
    WindowX = std::max(0, (screenWidth - 800) / 2);
    WindowY = std::max(0, (screenHeight - 600) / 2);
    WindowW = 800;
    WindowH = 600;
  } else {
    LogScrSize = 2048;
  }
}

// The level is compared as a whole value, not as a mask, so a combination of levels shows nothing.
bool GuiSettings::ShowsLevel(uint32_t level) const {
  switch (level) {
    case LOG_ERROR: return LogErrorScr.load() != 0;
    case LOG_WARNING: return LogWarningScr.load() != 0;
    case LOG_INFO: return LogInfoScr.load() != 0;
    case LOG_DEBUG: return LogDebugScr.load() != 0;
    case LOG_DEBUGEX: return LogDebugexScr.load() != 0;
    default: return false;
  }
}

const wchar_t* GuiSettingsPath(Program program) {
  return program == Program::Manager ? L"/SystemConfiguration/AppDetails/MgrGUISettings"
                                     : L"/SystemConfiguration/AppDetails/SrvGUISettings";
}

namespace {

// The integer keys in file order up to FirstTime; the booleans and ConfirmExit follow.
struct IntKey {
  const wchar_t* name;
  // A pointer to member, so the constant table can be applied to whichever record is passed in.
  std::atomic<int32_t> GuiSettings::*field;
};

// WriteGuiSettings adds the keys in this order, so moving an entry changes the order in the saved
// file.
constexpr IntKey kLeadingKeys[] = {
    {L"LogErrorScr", &GuiSettings::LogErrorScr},     {L"LogWarningScr", &GuiSettings::LogWarningScr},
    {L"LogInfoScr", &GuiSettings::LogInfoScr},       {L"LogDebugScr", &GuiSettings::LogDebugScr},
    {L"LogDebugexScr", &GuiSettings::LogDebugexScr}, {L"LogScrSize", &GuiSettings::LogScrSize},
    {L"WindowX", &GuiSettings::WindowX},             {L"WindowY", &GuiSettings::WindowY},
    {L"WindowW", &GuiSettings::WindowW},             {L"WindowH", &GuiSettings::WindowH},
    {L"FontSize", &GuiSettings::FontSize},           {L"AutoScroll", &GuiSettings::AutoScroll},
    {L"FirstTime", &GuiSettings::FirstTime},
};

bool IsPlacement(const std::atomic<int32_t> GuiSettings::*field) {
  return field == &GuiSettings::WindowX || field == &GuiSettings::WindowY || field == &GuiSettings::WindowW ||
         field == &GuiSettings::WindowH;
}

}  // namespace

bool ReadGuiSettings(nrXml& config, GuiSettings& s) {
  TiXmlNode* node = config.FindPath(GuiSettingsPath(s.program));
  // No node is not an error: the values already in the record stand.
  if (node == nullptr) return true;
  for (const IntKey& key : kLeadingKeys) {
    std::atomic<int32_t>& field = s.*key.field;
    // A later reading of the file keeps a server placement already set (by a switch).
    if (s.program == Program::Server && IsPlacement(key.field) && field.load() != 0) continue;
    int value = 0;
    if (config.GetValue(node, key.name, &value)) field = value;
  }
  // Clamped after the loop, so a value kept from before is checked too. For the manager 100
  // becomes 256 and 20000 becomes 10240.
  s.LogScrSize = std::clamp(s.LogScrSize.load(), s.MinListSize(), GuiSettings::kMaxListSize);
  bool flag = false;
  if (config.GetValue(node, L"TimeStamp", &flag)) s.TimeStamp = flag;
  if (config.GetValue(node, L"DateStamp", &flag)) s.DateStamp = flag;
  int confirm = 0;
  if (config.GetValue(node, L"ConfirmExit", &confirm)) s.ConfirmExit = confirm;
  return true;
}

bool WriteGuiSettings(nrXml& config, const GuiSettings& s) {
  TiXmlNode* node = config.ResetPath(GuiSettingsPath(s.program));
  if (node == nullptr) return false;
  for (const IntKey& key : kLeadingKeys) {
    // A failure here leaves the node with only the keys added so far.
    if (config.AddValue(node, key.name, static_cast<int>((s.*key.field).load())) == nullptr) return false;
  }
  if (config.AddValue(node, L"TimeStamp", s.TimeStamp.load()) == nullptr) return false;
  if (config.AddValue(node, L"DateStamp", s.DateStamp.load()) == nullptr) return false;
  return config.AddValue(node, L"ConfirmExit", static_cast<int>(s.ConfirmExit.load())) != nullptr;
}

}  // namespace gui
