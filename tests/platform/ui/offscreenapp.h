// The Qt application of a window test program, on the offscreen platform. Qt allows one per
// process, so the program's sources share it; it carries the program's own name, so that
// programs running side by side keep apart whatever Qt stores under that name.
#pragma once

#include <errno.h>

#include <cstdlib>

#include "platform/ui/ui.h"

namespace ui_test {

inline ui::App& TheApp() {
  static int argc = 1;
  static char* argv[] = {program_invocation_short_name, nullptr};
  static ui::App* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new ui::App(argc, argv, program_invocation_short_name);
  }();
  return *app;
}

}  // namespace ui_test
