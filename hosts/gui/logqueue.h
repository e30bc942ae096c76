// The log receiver of a windowed program: the core calls it on any of its threads with
// every log line; it keeps the lines the list shows in a bounded queue and asks the
// user-interface thread to move them into the list.
//
// Which lines are kept: levels 1, 2, 4, 8 and 16, each only while its screen flag of the
// GUI settings is set (progress lines and unknown levels never). A text longer than 255
// characters keeps its first 252 and ends with "...". The queue holds at most 257 lines:
// once it holds 256 the 256 oldest stay and each further line replaces the newest one, so
// a user-interface thread that falls behind still sees the beginning and the latest line.
//
// Threads: Log runs on core threads and holds the queue's lock only to trim and append; it
// then calls the notifier (which must only post to the user-interface thread). PopMessage
// and MessageCount take the same lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/core/globallog.h"
#include "hosts/gui/guisettings.h"

namespace gui {

// One queued log line (tag_MgrMessages in the manager, tag_SrvMessages in the server).
struct LogMessage {
  uint32_t type = 0;  // 1 error, 2 warning, 4 information, 8 debug, 16 extended debug
  std::wstring text;  // at most 255 characters
};

// The text a queued line keeps.
std::wstring CutLogText(const wchar_t* text);

class LogCB : public nrSysLogCB {
 public:
  static constexpr size_t kQueueKeep = 256;  // lines that stay once the queue is full

  explicit LogCB(const GuiSettings& settings) : settings_(settings) {}
  LogCB(const LogCB&) = delete;
  LogCB& operator=(const LogCB&) = delete;

  // Called after each queued line (from the core's thread); set before the core runs.
  void SetNotifier(std::function<void()> notify);

  void Log(uint32_t level, const wchar_t* text) override;
  void LogComplete() override {}

  // The oldest queued line, removed; false when the queue is empty.
  bool PopMessage(LogMessage& out);
  int MessageCount();

 private:
  const GuiSettings& settings_;
  std::mutex lock_;
  std::deque<LogMessage> queue_;   // guarded by lock_
  std::function<void()> notify_;   // set before any thread logs
};

}  // namespace gui
