// The numbers the windowed programs are built from: window messages, menu commands,
// string ids of their language files and the controls of their dialogs.
#pragma once

namespace gui {

// Window messages of the manager's frame (the server's are ten higher, see MessageSet).
struct MessageSet {
  int tray, flush, bringToFront, quit, start;
};
constexpr MessageSet kManagerMessages{1034, 1035, 1036, 1037, 1038};
constexpr MessageSet kServerMessages{1044, 1045, 1046, 1047, 1048};
constexpr int kMsgManagerRestart = 1039;
constexpr int kMsgManagerIdleTrim = 1040;
constexpr int kMsgServerTitle = 1049;

// Menu commands of the frame.
enum Command : int {
  kCmdHideToTray = 32772,
  kCmdSettings = 32773,
  kCmdExit = 32774,
  kCmdLogSettings = 32775,
  kCmdFont0 = 32779,  // to kCmdFont0 + 4
  kCmdAutoScroll = 32784,
  kCmdHelp = 32828,
  kCmdLanEnglish = 32829,  // to 32834: English, Chinese, French, Japanese, Korean, German
  kCmdLanGerman = 32834,
  kCmdAbout = 57664,
};

constexpr int kClockTimer = 123;
constexpr int kClockPeriodMs = 1000;

// Strings of the programs' language files.
enum StringId : int {
  kStrDebugNotice = 32785,
  kStrTrayTip = 61204,
  kStrExitQuestion = 61205,
  kStrExitCaption = 61206,
  kStrLabelDebug = 61209,
  kStrLabelError = 61210,
  kStrLabelWarning = 61211,
  kStrLabelInfo = 61212,
  kStrStatusPane = 61213,
  kStrPortsChanged = 61215,
  kStrDeleteLogQuestion = 61216,
  kStrServiceInstalled = 61217,
  kStrTitle = 61223,
  kStrLabelDebugex = 61224,
  kStrManagerByName = 61225,
  kStrManagerBySearch = 61226,
  kStrBrowseTitle = 61230,
  kStrAboutLegal = 61231,
  kStrAboutVersion = 61232,
  kStrAboutNotice = 62204,
  kStrLanguageChanged = 61422,
  kStrHelpFailed = 61423,
  kStrLanguageFailed = 61424,
  kStrLanguageNoTexts = 61425,
  kStrStartFailed = 61426,
  // Menu and dialog texts (the frame resource and the dialog templates).
  kStrMenuFile = 62000,
  kStrMenuView = 62001,
  kStrMenuFont = 62002,
  kStrMenuLanguage = 62003,
  kStrMenuHelp = 62004,
  kStrMenuItemFirst = 62010,  // + (command - 32772) for the frame's commands 32772..32834
  kStrMenuAbout = 62100,
  kStrDialogManagerSettings = 62200,
  kStrDialogLogSettings = 62201,
  kStrDialogServerSettings = 62202,
  kStrDialogAbout = 62203,
  // + control id: the label of that control in its dialog.
  kStrManagerControls = 63000,  // manager settings (manager's file)
  kStrServerControls = 63000,   // server settings (server's file)
  kStrLogControls = 64000,      // log settings (both files)
  kStrInvalidNumber = 62300,
  kStrRange = 62301,
  kStrTooLong = 62302,
  kStrPortRange = 62303,
};

// The documentation page the help command opens.
// The About box's item of its second legal notice.
constexpr int kAboutNoticeItem = 1043;
constexpr const wchar_t* kHelpAddress = L"https://www.quillstone.example/help/";

}  // namespace gui
