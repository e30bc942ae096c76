// Answers a modal chooser of the ui layer from the test's own event loop: the ui layer's
// Answer*Chooser calls answer the chooser that is open and return false while none is, so the
// answer is tried again on the loop until a chooser has taken it.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/ui.h"

namespace ui_test {

// Runs answer once a modal chooser is open (answer returns false while none is).
inline void AnswerWhenOpen(ui::App& app, std::function<bool()> answer) {
  app.Later(20, [&app, answer] {
    if (!answer()) AnswerWhenOpen(app, answer);
  });
}

// Answers the next file chooser with path once it is open.
inline void AnswerWhenOpen(ui::App& app, const std::wstring& path) {
  AnswerWhenOpen(app, [path] { return ui::AnswerFileChooser(path); });
}

}  // namespace ui_test
