// The uninstall tool's built-in resources: the numbered texts and the icons of the tree.
#pragma once

namespace removalkit {

// Controls and timers of the dialog.
constexpr int kIdUninstall = 1000;
constexpr int kIdTree = 1001;
constexpr int kIdProgress = 1002;
constexpr int kIdStatus1 = 1003;
constexpr int kIdStatus2 = 1004;
constexpr int kIdCancelButton = 2;
constexpr int kAnimationTimer = 1;

// Strings.
constexpr int kStrStarting = 103;
constexpr int kStrTitle = 104;
constexpr int kStrStop = 105;
constexpr int kStrProgress = 106;        // %d items done, %d items in all
constexpr int kStrRemoving = 111;        // %s the product's name
constexpr int kStrClose = 113;
constexpr int kStrFailed = 118;
constexpr int kStrDependents = 119;      // %s name, %s numbered list, %s name
constexpr int kStrNeedAdmin = 120;
constexpr int kStrConfirmTitle = 121;
constexpr int kStrUninstallButton = 1000;
constexpr int kStrCancelButton = 2;

// Icons.
constexpr int kIconProgram = 201;
constexpr int kIconNotRemoved = 130;
constexpr int kIconRemoved = 131;
constexpr int kIconRemoving = 132;

// The text of a string number; empty for an unknown number.
const wchar_t* ResString(int id);
// The icon as XPM lines; null for an unknown number.
const char* const* ResIcon(int id);

}  // namespace removalkit
