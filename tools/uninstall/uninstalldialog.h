// The uninstall tool's dialog: the product tree, two status lines, a progress bar, the
// Uninstall and Cancel buttons, and the engine's removal events.
//
// Threads: the engine delivers its events on its own thread. OnEngineEvent, the callback
// registered with the engine, only queues the event in the process's mailbox and calls the
// mailbox's notifier (which posts a message to the user-interface thread); DrainEvents,
// on the user-interface thread, takes them out and does everything else. The busy flag is
// atomic; everything else is touched by the user-interface thread alone.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "tools/uninstall/producttree.h"

namespace removalkit {

// The engine's events on their way to the user-interface thread: one per process, as the
// engine's callback is a plain function.
class EngineMailbox {
 public:
  static EngineMailbox& Instance();
  // Called (on the engine's thread) after each event is queued; null: nobody is told.
  void SetNotifier(std::function<void()> notify);
  void Push(sweepcore::UninstallEvent event);
  std::deque<sweepcore::UninstallEvent> TakeAll();

 private:
  std::mutex lock_;
  std::deque<sweepcore::UninstallEvent> events_;  // guarded by lock_
  std::function<void()> notify_;                  // guarded by lock_
};

class CUninstallDialog {
 public:
  CUninstallDialog(ui::Panel& panel, EngineFactory engine);
  ~CUninstallDialog();
  CUninstallDialog(const CUninstallDialog&) = delete;
  CUninstallDialog& operator=(const CUninstallDialog&) = delete;

  void OnInitDialog();
  void OnUninstall();
  // The Cancel button or the close box.
  void OnCancel();
  void OnTimer(int id);
  // The engine's callback: queues the event (any thread).
  static void OnEngineEvent(sweepcore::UninstallEvent event);
  // User-interface thread: handles every queued event.
  void DrainEvents();
  // One event, on the user-interface thread.
  void HandleEvent(const sweepcore::UninstallEvent& event);

  // A button's command.
  void OnCommand(int id);

  bool Busy() const { return busy_.load(); }
  CTreeCtrl& Tree() { return tree_; }

 private:
  sweepcore::IProductUninstaller* Uninstaller() const;
  void AfterRun();

  ui::Panel& panel_;
  EngineFactory engine_;
  std::atomic<bool> busy_{false};
  CTreeCtrl tree_;
};

// The progress bar's position for items done of items in all, 0 to 100; 100 when the
// engine gives no count.
int ProgressPercent(int32_t done, int32_t total);

}  // namespace removalkit
