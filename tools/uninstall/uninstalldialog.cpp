// The uninstall dialog's logic (uninstalldialog.h).
#include "tools/uninstall/uninstalldialog.h"

#include <algorithm>

#include "foundation/core/wformat.h"
#include "tools/uninstall/removalkitres.h"

namespace removalkit {

// Carries a removal from button press to final state. OnUninstall sets the busy flag, registers
// the callback and lets the tree start the checked removals; the events that follow pass through
// the mailbox to HandleEvent, which updates the panel and tree until a finished or failed event
// reaches AfterRun. While the flag is set, a second Uninstall does nothing and Cancel asks the
// engine to stop instead of closing the dialog.
EngineMailbox& EngineMailbox::Instance() {
  static EngineMailbox box;
  return box;
}

void EngineMailbox::SetNotifier(std::function<void()> notify) {
  std::lock_guard<std::mutex> l(lock_);
  notify_ = std::move(notify);
}

void EngineMailbox::Push(sweepcore::UninstallEvent event) {
  std::lock_guard<std::mutex> l(lock_);
  events_.push_back(std::move(event));
  // The notifier runs with lock_ held, so once SetNotifier returns, no call to the previous
  // notifier is still under way. In return, a notifier must not call the mailbox itself: the mutex
  // is not recursive.
  if (notify_) notify_();
}

std::deque<sweepcore::UninstallEvent> EngineMailbox::TakeAll() {
  std::lock_guard<std::mutex> l(lock_);
  std::deque<sweepcore::UninstallEvent> out;
  // Swapping empties the queue in one step, so events are handled without the lock; those pushed
  // meanwhile wait for the next drain.
  out.swap(events_);
  return out;
}

int ProgressPercent(int32_t done, int32_t total) {
  if (total <= 0) return 100;
  // The product is 64-bit because done * 100 passes the 32-bit range above about 21 million items.
  // Division rounds down: 3 of 8 gives 37; 9 of 8 gives 112, clamped to 100.
  const int64_t percent = static_cast<int64_t>(done) * 100 / total;
  return static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
}

// busy_ is declared before tree_, so it is already initialised when the tree receives it; keep
// that member order.
CUninstallDialog::CUninstallDialog(ui::Panel& panel, EngineFactory engine)
    : panel_(panel), engine_(engine), tree_(panel.Tree(kIdTree), panel, busy_, engine) {}

CUninstallDialog::~CUninstallDialog() { EngineMailbox::Instance().SetNotifier(nullptr); }

// Null when the engine hands back nothing or an object without this interface, so callers test the
// result.
sweepcore::IProductUninstaller* CUninstallDialog::Uninstaller() const {
  return dynamic_cast<sweepcore::IProductUninstaller*>(engine_("IProductUninstaller"));
}

void CUninstallDialog::OnInitDialog() {
  busy_.store(false);
  panel_.SetTitle(ResString(kStrTitle));
  panel_.SetIconXpm(ResIcon(kIconProgram));
  tree_.SubclassWindow();
  panel_.SetText(kIdStatus1, L"");
  panel_.SetText(kIdStatus2, L"");
  panel_.Enable(kIdUninstall, false);
  panel_.Show(kIdProgress, false);  // shown when a removal starts
  tree_.FillTree();
}

void CUninstallDialog::OnCommand(int id) {
  if (id == kIdUninstall) OnUninstall();
  if (id == kIdCancelButton) OnCancel();
}

void CUninstallDialog::OnUninstall() {
  if (busy_.load()) return;
  busy_.store(true);
  if (sweepcore::IProductUninstaller* u = Uninstaller()) u->RegisterCallback(&CUninstallDialog::OnEngineEvent);
  // False means no removal began, so no closing event will clear the flag and it must be cleared
  // here.
  if (!tree_.UninstallChecked()) busy_.store(false);
}

void CUninstallDialog::OnCancel() {
  if (busy_.load()) {
    // The button stays disabled until AfterRun, so one run gets one cancel request from it.
    panel_.Enable(kIdCancelButton, false);
    if (sweepcore::IProductUninstaller* u = Uninstaller()) u->Cancel();
    return;
  }
  panel_.End(kIdCancelButton);
}

void CUninstallDialog::OnTimer(int id) {
  // The timer can fire when no product is being removed, hence the null test.
  if (id == kAnimationTimer && tree_.Removing() != nullptr) tree_.Removing()->Animate();
}

void CUninstallDialog::OnEngineEvent(sweepcore::UninstallEvent event) { EngineMailbox::Instance().Push(std::move(event)); }

void CUninstallDialog::DrainEvents() {
  for (const sweepcore::UninstallEvent& e : EngineMailbox::Instance().TakeAll()) HandleEvent(e);
}

void CUninstallDialog::AfterRun() {
  busy_.store(false);
  panel_.Enable(kIdCancelButton, true);
  panel_.Enable(kIdUninstall, tree_.AnyChecked());
  panel_.SetText(kIdCancelButton, ResString(kStrClose));
}

void CUninstallDialog::HandleEvent(const sweepcore::UninstallEvent& e) {
  switch (e.type) {
    case sweepcore::kEventStarted:
      panel_.SetText(kIdStatus1, ResString(kStrStarting));
      panel_.SetText(kIdStatus2, fc::WFormat(ResString(kStrProgress), static_cast<int>(e.done), static_cast<int>(e.total)));
      panel_.Show(kIdProgress, true);
      panel_.SetProgress(kIdProgress, 1);
      panel_.Enable(kIdUninstall, false);
      panel_.SetText(kIdCancelButton, ResString(kStrStop));
      break;
    case sweepcore::kEventRemoving:
      panel_.SetText(kIdStatus1, fc::WFormat(ResString(kStrRemoving), e.name.c_str()));
      panel_.StartTimer(kAnimationTimer, 500);
      break;
    case sweepcore::kEventRemoved:
      panel_.SetText(kIdStatus1, L" ");
      panel_.SetText(kIdStatus2, fc::WFormat(ResString(kStrProgress), static_cast<int>(e.done), static_cast<int>(e.total)));
      panel_.SetProgress(kIdProgress, ProgressPercent(e.done, e.total));
      panel_.StopTimer(kAnimationTimer);
      break;
    case sweepcore::kEventNotRemoved:
      break;
    case sweepcore::kEventFinished:
      panel_.SetText(kIdStatus1, L" ");
      panel_.SetProgress(kIdProgress, 100);
      break;
    case sweepcore::kEventFailed:
      panel_.SetText(kIdStatus1, ResString(kStrFailed));
      panel_.SetProgress(kIdProgress, 100);
      break;
    default:
      break;
  }
  // The tree marks the product before the buttons look at what is still checked.
  tree_.UpdateNode(e);
  if (e.type == sweepcore::kEventNotRemoved) panel_.StopTimer(kAnimationTimer);
  if (e.type == sweepcore::kEventFinished || e.type == sweepcore::kEventFailed) AfterRun();
}

}  // namespace removalkit
