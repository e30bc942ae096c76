// The monitor's settings: defaults, the configuration node, the command line and the
// window keys shared with view files.
#include "monitor/monitorsettings.h"

#include <climits>
#include <cwctype>

namespace monitor {

// Builds the settings record in layers, each writing over the one before. LoadMonitorSettings
// first resets the record to defaults sized from the screen, then overlays the keys it finds in
// the configuration node. ApplyCommandLine changes the same record in place, so it has to run
// after the load or its values are wiped. The window keys go through their own load and save pair,
// which takes the node from the caller and so also works for nodes outside the configuration path.
void SetMonitorDefaults(MonitorSettings& s, int screenWidth, int screenHeight) {
  s = MonitorSettings{};
  const int a = screenWidth - 100;
  const int b = screenHeight - 100;
  s.WindowW = a;
  s.WindowH = b;
  // Centres the job settings window in the reduced area, not the full screen. For 1920 x 1080, a
  // is 1820 and b is 980, giving a 606 x 490 window at 607, 245.
  s.JobSettingsWindowX = (a - a / 3) / 2;
  s.JobSettingsWindowY = (b - b / 2) / 2;
  s.JobSettingsWindowW = a / 3;
  s.JobSettingsWindowH = b / 2;
}

namespace {

struct IntKey {
  const wchar_t* name;
  int MonitorSettings::*field;
};

}  // namespace

bool LoadMonitorSettings(nrXml& document, MonitorSettings& s, int screenWidth, int screenHeight) {
  SetMonitorDefaults(s, screenWidth, screenHeight);
  TiXmlNode* node = document.FindPath(kMonitorSettingsPath);
  // An absent node counts as success and leaves the pure defaults in s.
  if (node == nullptr) return true;
  // Holds 255 characters and the terminating zero; the default name is replaced only when the read
  // succeeds.
  wchar_t name[kManagerNameMax + 1] = {};
  if (document.GetValue(node, L"ManagerName", name)) s.ManagerName = name;
  document.GetValue(node, L"AutoConnect", &s.AutoConnect);
  document.GetValue(node, L"AutoSearch", &s.AutoSearch);
  document.GetValue(node, L"AutoRefresh", &s.AutoRefresh);
  document.GetValue(node, L"Port", &s.Port);
  if (s.AutoSearch < 0 || s.AutoSearch > 1) s.AutoSearch = 1;
  if (s.AutoRefresh < 0 || s.AutoRefresh > 1) s.AutoRefresh = 1;
  return LoadWindowSettings(document, node, s);
}

bool SaveMonitorSettings(nrXml& document, const MonitorSettings& s, const CGSerialList& serials) {
  // The old content is gone from here on, so a false return below can leave the node partly
  // written in the document.
  TiXmlNode* node = document.ResetPath(kMonitorSettingsPath);
  if (node == nullptr) return false;
  if (document.AddValue(node, L"ManagerName", s.ManagerName.c_str()) == nullptr ||
      document.AddValue(node, L"AutoConnect", s.AutoConnect) == nullptr ||
      document.AddValue(node, L"AutoSearch", s.AutoSearch) == nullptr ||
      document.AddValue(node, L"AutoRefresh", s.AutoRefresh) == nullptr ||
      document.AddValue(node, L"Port", s.Port) == nullptr) {
    return false;
  }
  return SaveWindowSettings(document, node, s, serials);
}

bool LoadWindowSettings(nrXml& document, TiXmlNode* node, MonitorSettings& s) {
  document.GetValue(node, L"MainSplitter", &s.MainSplitter);
  document.GetValue(node, L"WindowX", &s.WindowX);
  document.GetValue(node, L"WindowY", &s.WindowY);
  document.GetValue(node, L"WindowW", &s.WindowW);
  document.GetValue(node, L"WindowH", &s.WindowH);
  document.GetValue(node, L"ShowLogDate", &s.ShowLogDate);
  document.GetValue(node, L"ShowLogTime", &s.ShowLogTime);
  document.GetValue(node, L"JobSplitter", &s.JobSplitter);
  // The list has no fixed length, hence CStrParse instead of a buffer. Data() is tested because
  // building a std::wstring from a null pointer is undefined.
  CStrParse recent;
  if (document.GetValue(node, L"RecentViews", recent)) s.RecentViews = recent.Data() != nullptr ? recent.Data() : L"";
  document.GetValue(node, L"ServerSplitter", &s.ServerSplitter);
  document.GetValue(node, L"JobSettingsWindowX", &s.JobSettingsWindowX);
  document.GetValue(node, L"JobSettingsWindowY", &s.JobSettingsWindowY);
  document.GetValue(node, L"JobSettingsWindowH", &s.JobSettingsWindowH);
  document.GetValue(node, L"JobSettingsWindowW", &s.JobSettingsWindowW);
  return true;
}

bool SaveWindowSettings(nrXml& document, TiXmlNode* node, const MonitorSettings& s, const CGSerialList& serials) {
  // The && chain stops at the first key that cannot be added, and the serial objects are then not
  // asked to write.
  const bool ok = document.AddValue(node, L"MainSplitter", s.MainSplitter) != nullptr &&
                  document.AddValue(node, L"WindowX", s.WindowX) != nullptr &&
                  document.AddValue(node, L"WindowY", s.WindowY) != nullptr &&
                  document.AddValue(node, L"WindowW", s.WindowW) != nullptr &&
                  document.AddValue(node, L"WindowH", s.WindowH) != nullptr &&
                  document.AddValue(node, L"ShowLogDate", s.ShowLogDate) != nullptr &&
                  document.AddValue(node, L"ShowLogTime", s.ShowLogTime) != nullptr &&
                  document.AddValue(node, L"JobSplitter", s.JobSplitter) != nullptr &&
                  document.AddValue(node, L"RecentViews", s.RecentViews.c_str()) != nullptr &&
                  document.AddValue(node, L"ServerSplitter", s.ServerSplitter) != nullptr &&
                  document.AddValue(node, L"JobSettingsWindowX", s.JobSettingsWindowX) != nullptr &&
                  document.AddValue(node, L"JobSettingsWindowY", s.JobSettingsWindowY) != nullptr &&
                  document.AddValue(node, L"JobSettingsWindowH", s.JobSettingsWindowH) != nullptr &&
                  document.AddValue(node, L"JobSettingsWindowW", s.JobSettingsWindowW) != nullptr;
  if (!ok) return false;
  // The list does not own its objects: each pointer must be non-null and alive during the save.
  // They write below the same node as the window keys.
  for (CGSerial* serial : serials) {
    if (!serial->Save(document, node)) return false;
  }
  return true;
}

int WideAtoi(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  // Takes one sign at most, so "+-5" stops at the second sign and gives 0.
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Capping at INT_MAX + 1 keeps long digit strings from overflowing value, yet leaves
    // "-2147483648" exact once negated. A positive 2147483648 is brought down to INT_MAX below.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<int>(value);
}

// "<address>:<port>" (an IPv6 address in brackets, "[::1]:4000"): splits off the port when
// it is a port number; a name without one, or an IPv6 address without brackets, stays whole.
bool SplitManagerPort(const std::wstring& value, std::wstring& name, unsigned short& port) {
  const size_t colon = value.rfind(L':');
  // Rejects an empty host, an empty port and more than five port digits, which also keeps number
  // small.
  if (colon == std::wstring::npos || colon == 0 || colon + 1 >= value.size() || colon + 6 < value.size()) {
    return false;
  }
  std::wstring host = value.substr(0, colon);
  // A colon left in the host means IPv6: "[::1]:4000" gives "::1" and 4000, while "::1" is refused
  // and stays whole.
  if (host.find(L':') != std::wstring::npos) {
    if (host.size() < 3 || host.front() != L'[' || host.back() != L']') return false;
    host = host.substr(1, host.size() - 2);
  }
  long number = 0;
  for (size_t i = colon + 1; i < value.size(); ++i) {
    if (value[i] < L'0' || value[i] > L'9') return false;
    number = number * 10 + (value[i] - L'0');
  }
  // The outputs are written only past this check, so name and port are untouched whenever false is
  // returned.
  if (number < 1 || number > 65535) return false;
  name = host;
  port = static_cast<unsigned short>(number);
  return true;
}

// Arguments apply from left to right, so a later switch overrides an earlier one: "-mhost -a1"
// ends with AutoSearch on, the reverse order with it off.
void ApplyCommandLine(MonitorSettings& s, const std::vector<std::wstring>& args) {
  for (const std::wstring& arg : args) {
    if (arg.size() < 2 || (arg[0] != L'/' && arg[0] != L'-')) continue;
    const wchar_t letter = arg[1];
    std::wstring value = arg.substr(2);
    // Only one colon is dropped, so an address that begins with a colon needs the separator too:
    // "-m:::1" gives "::1".
    if (!value.empty() && value[0] == L':') value.erase(0, 1);
    const bool has = !value.empty();
    switch (letter) {
      case L'a':
        s.AutoConnect = 1;
        // Only the presence of a value counts, not its content.
        if (has) s.AutoSearch = 1;
        break;
      case L'm':
        if (has) {
          std::wstring name = value;
          unsigned short port = 0;
          // name already holds the whole value, which is what remains when no port splits off;
          // s.Port then keeps its earlier setting.
          if (SplitManagerPort(value, name, port)) s.Port = port;
          // Cutting after the split means a long name cannot cost the port its digits.
          s.ManagerName = name.substr(0, kManagerNameMax);
          s.AutoConnect = 1;
          s.AutoSearch = 0;
        }
        break;
      case L'h':
        // Text without leading digits gives 0, and negative numbers are stored as they are.
        if (has) s.WindowH = WideAtoi(value);
        break;
      case L'w':
        if (has) s.WindowW = WideAtoi(value);
        break;
      case L'x':
        if (has) s.WindowX = WideAtoi(value);
        break;
      case L'y':
        if (has) s.WindowY = WideAtoi(value);
        break;
      default:
        break;
    }
  }
}

}  // namespace monitor
