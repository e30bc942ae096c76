/*
 * Brings a render server's settings together from two sources, the command line and the settings
 * dialog, and builds the window title from the current job file. Switches are laid over the
 * configuration in memory; the dialog is filled from that same configuration, checked and stored
 * back into it. Saving it is left to the caller.
 */
#include "hosts/server-gui/serversettings.h"

#include <algorithm>

#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"

namespace gui {

namespace {

// The decimal number at the value's start; 0 when it does not begin with a digit.
int LeadingNumber(const std::string& value) {
  // Capped at every digit, so a long number stays at INT32_MAX instead of overflowing. "600px"
  // gives 600, "-20" gives 0.
  long long n = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') break;
    n = std::min<long long>(n * 10 + (ch - '0'), INT32_MAX);
  }
  return static_cast<int>(n);
}

// The switch letter of an argument, or 0 when it is no switch.
char SwitchLetter(const std::string& arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return 0;
  return arg[1];
}

}  // namespace

// Needs only the arguments, so it can be asked before a core or configuration exists.
bool HasCloseSwitch(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (SwitchLetter(arg) == 'k') return true;
  }
  return false;
}

void FillServerSettings(Controls& c, const nrXmlServerCfg& cfg) {
  // The ports are kept in signed 16-bit fields; shown as the port numbers they are.
  c.SetInt(kSsServerPort, static_cast<uint16_t>(cfg.m_GeneralSettings.ServerPort));
  c.SetText(kSsServerName, cfg.m_SrvSettings.ServerName);
  c.SetInt(kSsManagerPort, static_cast<uint16_t>(cfg.m_GeneralSettings.ManagerPort));
  c.SetText(kSsManagerName, cfg.m_SrvSettings.ManagerName);
  c.SetCheck(kSsAutoSearch, cfg.m_SrvSettings.AutoSearch != 0);
  c.SetText(kSsDescription, cfg.m_SrvSettings.Description);
}

// Also needed once after FillServerSettings, which leaves the label unset. The manager name is
// only hidden while searching; its text stays and is still stored.
void ApplyServerSearchRule(Controls& c, const std::wstring& byName, const std::wstring& bySearch) {
  const bool search = c.Checked(kSsAutoSearch);
  c.Enable(kSsAddress, search);
  c.Show(kSsAddress, search);
  c.Enable(kSsManagerName, !search);
  c.Show(kSsManagerName, !search);
  c.SetText(kSsManagerLabel, search ? bySearch : byName);
}

// Only the ports can be refused; the texts are limited when stored.
Refusal ValidateServerSettings(const Controls& c) {
  if (Refusal r = CheckPort(c, kSsManagerPort, nullptr)) return r;
  return CheckPort(c, kSsServerPort, nullptr);
}

void StoreServerSettings(const Controls& c, nrXmlServerCfg& cfg, GuiSettings& gui) {
  tagServerSettings& s = cfg.m_SrvSettings;
  cfg.m_GeneralSettings.ServerPort = static_cast<uint16_t>(IntOrZero(c, kSsServerPort));
  cfg.m_GeneralSettings.ManagerPort = static_cast<uint16_t>(IntOrZero(c, kSsManagerPort));
  CopyLimited(c.Text(kSsServerName), s.ServerName, std::size(s.ServerName), 123);
  CopyLimited(c.Text(kSsManagerName), s.ManagerName, std::size(s.ManagerName), 123);
  s.AutoSearch = c.Checked(kSsAutoSearch) ? 1 : 0;
  gui.FirstTime = 0;
  CopyLimited(c.Text(kSsDescription), s.Description, std::size(s.Description), 255);
}

bool JobTitle::Update(const wchar_t* jobFile, std::wstring* title) {
  if (jobFile == nullptr) return false;
  const std::wstring current = jobFile;
  // Called again and again while idle, so an unchanged job file must not set the title anew.
  if (current == shown_) return false;
  shown_ = current;
  // No job gives the plain title. So does a path of 1024 characters or more, which with its
  // terminator would not fit the buffers below.
  if (current.empty() || current.size() >= 1024) {
    *title = title_;
    return true;
  }
  wchar_t dir[1024], name[1024], ext[1024];
  gSplitPath(current.c_str(), dir, name, ext);
  *title = title_ + L" - " + name;
  return true;
}

// Arguments apply in order and the last one wins: "-m:node7 -a" ends with the search on, "-a
// -m:node7" with it off.
ServerSwitches ApplyServerSwitches(const std::vector<std::string>& args, nrXmlServerCfg& cfg, GuiSettings& gui) {
  ServerSwitches result;
  for (const std::string& arg : args) {
    const char letter = SwitchLetter(arg);
    if (letter == 0) continue;
    std::string value = arg.substr(2);
    // The value belongs to the same argument: "-m:node7" and "-mnode7" both give node7, while a
    // bare "-m" changes nothing.
    if (!value.empty() && value[0] == ':') value.erase(0, 1);
    const bool has = !value.empty();
    switch (letter) {
      case 'a':
        cfg.m_SrvSettings.AutoSearch = 1;
        break;
      case 'f':
        if (has) {
          const int n = LeadingNumber(value);
          // A number above 4 leaves the configured size as it was.
          if (n >= 0 && n <= 4) gui.FontSize = n;
        }
        break;
      case 'h':
        if (has) gui.WindowH = LeadingNumber(value);
        break;
      case 'w':
        if (has) gui.WindowW = LeadingNumber(value);
        break;
      case 'x':
        if (has) gui.WindowX = LeadingNumber(value);
        break;
      case 'y':
        if (has) gui.WindowY = LeadingNumber(value);
        break;
      case 'k':
        result.closeOthers = true;
        break;
      case 'm':
        if (has) {
          CopyLimited(fc::Utf8ToWide(value), cfg.m_SrvSettings.ManagerName, std::size(cfg.m_SrvSettings.ManagerName), 123);
          // Naming a manager replaces the search for one.
          cfg.m_SrvSettings.AutoSearch = 0;
        }
        break;
      default:
        break;
    }
  }
  return result;
}

}  // namespace gui
