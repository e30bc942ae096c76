// The render server's settings dialog (template 131) and its command line.
//
// Dialog: ports (1..65535; a port is stored in 16 bits and must not wrap), the manager's
// name, the server's name and description, automatic manager search. With the search
// box checked the address field 1007 shows and the manager-name edit 1004 hides, and label
// 1006 reads string 61226; unchecked the reverse with 61225. Names keep at most 123
// characters, the description 255.
//
// Command line: each argument beginning with '/' or '-' is a switch named by its second
// character (lower case; other letters and arguments are ignored); a value follows the
// letter directly or after a colon, and an empty value counts as missing. Numbers are read
// from the value's start (no leading digit reads 0).
//   a       AutoSearch = 1          f n   FontSize = n when 0..4
//   h n     WindowH = n             k     close every running instance and end
//   m name  ManagerName = name (at most 123 characters), AutoSearch = 0
//   w n, x n, y n   WindowW, WindowX, WindowY
#pragma once

#include <string>
#include <vector>

#include "datamodel/config/programcfg.h"
#include "hosts/gui/controls.h"
#include "hosts/gui/guisettings.h"

namespace gui {

enum ServerSettingsControl : int {
  kSsManagerPort = 1020,
  kSsServerPort = 1021,
  kSsManagerPortSpin = 1022,
  kSsServerPortSpin = 1023,
  kSsManagerName = 1004,
  kSsServerName = 1009,
  kSsDescription = 1008,
  kSsAutoSearch = 1005,
  kSsAddress = 1007,
  kSsManagerLabel = 1006,
};

void FillServerSettings(Controls& c, const nrXmlServerCfg& cfg);
// The AutoSearch rule; texts gives string 61225 or 61226 for the label.
void ApplyServerSearchRule(Controls& c, const std::wstring& byName, const std::wstring& bySearch);
Refusal ValidateServerSettings(const Controls& c);
void StoreServerSettings(const Controls& c, nrXmlServerCfg& cfg, GuiSettings& gui);

// The window title that follows the server's current job file: string 61223, then " - "
// and the file's name without folder and extension; 61223 alone for an empty name.
class JobTitle {
 public:
  explicit JobTitle(std::wstring title) : title_(std::move(title)) {}
  // The job file now (null: the server has none to tell); true with the new title when
  // it changed since the last call.
  bool Update(const wchar_t* jobFile, std::wstring* title);

 private:
  std::wstring title_;
  std::wstring shown_;
};

struct ServerSwitches {
  bool closeOthers = false;  // k
};
// Whether the command line holds the switch k.
bool HasCloseSwitch(const std::vector<std::string>& args);
// Applies the switches in their order to the configuration and the GUI settings.
ServerSwitches ApplyServerSwitches(const std::vector<std::string>& args, nrXmlServerCfg& cfg, GuiSettings& gui);

}  // namespace gui
