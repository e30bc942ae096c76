// The log receiver: lines from any thread into a bounded queue for the log window.
#include "hosts/gui/logqueue.h"

#include <cwchar>

namespace gui {

// Takes log lines from the core's threads and hands them over oldest first. Log drops hidden
// levels, cuts the text before taking the lock and then queues it; PopMessage empties the queue
// from the front on the window's side.
std::wstring CutLogText(const wchar_t* text) {
  if (text == nullptr) return {};
  const size_t length = std::wcslen(text);
  if (length <= 255) return text;
  return std::wstring(text, 252) + L"...";
}

void LogCB::SetNotifier(std::function<void()> notify) { notify_ = std::move(notify); }

void LogCB::Log(uint32_t level, const wchar_t* text) {
  if (!settings_.ShowsLevel(level)) return;
  LogMessage record{level, CutLogText(text)};
  {
    std::lock_guard<std::mutex> hold(lock_);
    while (queue_.size() > kQueueKeep) queue_.erase(queue_.begin() + kQueueKeep);
    queue_.push_back(std::move(record));
  }
  // Called after the lock is released, so a notifier that reads the queue cannot deadlock.
  if (notify_) notify_();
}

bool LogCB::PopMessage(LogMessage& out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

int LogCB::MessageCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(queue_.size());
}

}  // namespace gui
