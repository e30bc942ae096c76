// The log window of both windowed programs: frame, list, status bar, tray icon and
// commands.
#include "hosts/gui/logwindow.h"

#include "foundation/system/lanfiles.h"
#include "foundation/core/timetext.h"
#include "foundation/core/wformat.h"
#include "hosts/gui/controls.h"
#include "hosts/gui/dialogcontrols.h"
#include "hosts/gui/logsettings.h"

namespace gui {

namespace {

// Runs the log window from creation to destruction. Create builds the menus, connects the list to
// its lines, places the frame, starts the clock and finally posts the start message; after that,
// menu commands, timer ticks and the owner's calls drive it. Commands mostly change the shared
// settings, and the check marks are worked out from those settings. Hiding to the tray and
// restoring go through SetTrayMode, which keeps inTray_ in step with the frame. Once Destroy has
// run, the flush, trim, clear and bring-to-front calls do nothing.
constexpr const wchar_t* kLanguageNames[] = {L"English", L"Chinese", L"French", L"Japanese", L"Korean", L"German"};

// The table must keep the order of the language command ids: the id three above kCmdLanEnglish
// gives "Japanese". An id outside the six gives English.
const wchar_t* LanguageOfCommand(int id) {
  const int index = id - kCmdLanEnglish;
  return index >= 0 && index < 6 ? kLanguageNames[index] : L"English";
}

}  // namespace

LogWindow::LogWindow(ui::App& app, GuiSettings& settings, LogCB& queue, const HostTexts& texts, MessageSet messages,
                     int pathKind, LogWindowHooks hooks)
    : app_(app),
      pathKind_(pathKind),
      settings_(settings),
      queue_(queue),
      texts_(texts),
      messages_(messages),
      hooks_(std::move(hooks)),
      frame_(std::make_unique<ui::Frame>(app)),
      lines_([this](const std::wstring& text) { return frame_->List().TextWidth(text); },
             [this](int id) { return texts_.Get(id); }) {
  // paths_ is either null or fully initialised. When Init fails it goes back to null, and the
  // language items then stay enabled and unchecked.
  paths_ = nrCreateSystemPath();
  if (paths_ != nullptr && !paths_->Init(pathKind, 0)) {
    nrDestroySystemPath(paths_);
    paths_ = nullptr;
  }
}

LogWindow::~LogWindow() {
  if (paths_ != nullptr) nrDestroySystemPath(paths_);
}

void LogWindow::Create() {
  ui::Frame& f = *frame_;
  // Menu texts are numbered in parallel with the command ids, so a command's text lies as far from
  // kStrMenuItemFirst as its id does from kCmdHideToTray. A new command needs its string at the
  // matching place.
  auto item = [this](int id) { return ui::MenuItem{id, texts_.Get(kStrMenuItemFirst + (id - kCmdHideToTray))}; };
  std::vector<ui::MenuSpec> menus;
  menus.push_back({texts_.Get(kStrMenuFile),
                   {item(kCmdSettings), item(kCmdLogSettings), {0, L""}, item(kCmdHideToTray), {0, L""}, item(kCmdExit)}});
  // The font sizes, scrolling and the languages show check marks; the rest are commands.
  auto toggle = [this](int id) { return ui::MenuItem(id, texts_.Get(kStrMenuItemFirst + (id - kCmdHideToTray)), true); };
  ui::MenuSpec view{texts_.Get(kStrMenuView), {}};
  for (int i = 0; i < 5; ++i) view.items.push_back(toggle(kCmdFont0 + i));
  view.items.push_back({0, L""});
  view.items.push_back(toggle(kCmdAutoScroll));
  menus.push_back(view);
  ui::MenuSpec lan{texts_.Get(kStrMenuLanguage), {}};
  for (int id = kCmdLanEnglish; id <= kCmdLanGerman; ++id) lan.items.push_back(toggle(id));
  menus.push_back(lan);
  menus.push_back({texts_.Get(kStrMenuHelp), {item(kCmdHelp), {kCmdAbout, texts_.Get(kStrMenuAbout)}}});
  f.SetMenus(menus);
  f.OnCommand([this](int id) { OnCommand(id); });
  f.OnUpdateItem([this](int id, bool* c, bool* e) { OnUpdateItem(id, c, e); });
  f.OnCloseRequest([this] {
    if (hooks_.exitRequest) hooks_.exitRequest();
  });
  f.OnMinimized([this] {
    if (!inTray_) SetTrayMode(true);
  });

  // Space for the configured size is taken up front, so that filling the list seldom moves the
  // lines already held.
  lines_.Reserve(settings_.LogScrSize.load());
  // LogLines only records its top row; this handler carries it over to the visible list before the
  // redraw.
  lines_.OnRefresh([this] {
    frame_->List().SetTopIndex(lines_.TopIndex());
    frame_->List().Refresh();
  });
  lines_.OnLongWork([this](bool on) { frame_->List().WaitCursor(on); });
  f.List().SetSource(&lines_);
  f.List().SetFontPixels(16);
  // The font must be set before this line, because LineHeight is read from it.
  f.List().SetRowHeight(std::max(16, f.List().LineHeight()));

  f.SetStatusPanes(3);
  f.SetPaneText(1, texts_.Get(kStrStatusPane));
  if (!texts_.FellBackFrom().empty()) {
    // The chosen language has no texts installed: English shows, and the status bar says why.
    f.SetPaneText(0, fc::WFormatChecked(texts_.Get(kStrLanguageNoTexts).c_str(),
                                        {nrSPathImp::QueryLanguage(texts_.FellBackFrom().c_str())}));
  }

  // A width of 0 stands for a placement that was never stored. The server then centres an 800 by
  // 600 window: a 1920 by 1080 screen gives 560, 240. On a smaller screen the position stops at 0
  // instead of going negative.
  if (settings_.program == Program::Server && settings_.WindowW.load() == 0) {
    int w = 0, h = 0;
    ui::App::ScreenSize(&w, &h);
    settings_.WindowX = std::max(0, (w - 800) / 2);
    settings_.WindowY = std::max(0, (h - 600) / 2);
    settings_.WindowW = 800;
    settings_.WindowH = 600;
  }
  f.Place({settings_.WindowX.load(), settings_.WindowY.load(), settings_.WindowW.load(), settings_.WindowH.load()});
  const int font = settings_.FontSize.load();
  // An index outside 0 to 4 is ignored and leaves the 16 pixels set above, the same size that
  // index 2 gives.
  if (font >= 0 && font <= 4) ApplyFont(font);

  if (settings_.FirstTime.load() != 0 && hooks_.settingsDialog) hooks_.settingsDialog();
  app_.StartTimer(kClockTimer, kClockPeriodMs, [this] { Tick(); });
  // The first tick is made by hand, so the clock pane is filled before the timer first fires.
  Tick();
  f.SetTitle(texts_.Get(kStrTitle));
  // Posted last, so the list, the placement and the title are set up before the start message is
  // handled.
  app_.Post(messages_.start);
}

void LogWindow::Show() { frame_->Show(); }

void LogWindow::Tick() {
  tag_GTIME now{};
  gGetLocalTime(&now);
  frame_->SetPaneText(2, fc::WFormat(L" %02d:%02d:%02d ", now.hour, now.minute, now.second));
}

void LogWindow::FlushLogLines() {
  if (destroyed_) return;
  gui::FlushLogLines(queue_, settings_, lines_, listReady_);
}

void LogWindow::TrimLogList() {
  if (destroyed_) return;
  gui::TrimLogList(settings_, lines_, listReady_);
}

void LogWindow::ClearList() {
  if (destroyed_) return;
  lines_.Reset();
  lines_.Refresh();
}

// Index 0 gives 12 pixels and index 4 gives 20. The index is stored as well, which moves the check
// mark in the view menu.
void LogWindow::ApplyFont(int index) {
  // Rows as high as the font's lines, so that descenders are not cut.
  frame_->List().SetFontPixels(12 + 2 * index);
  frame_->List().SetRowHeight(std::max(12 + 2 * index, frame_->List().LineHeight()));
  settings_.FontSize = index;
}

void LogWindow::SetTrayMode(bool on) {
  if (on) {
    // inTray_ stays false on this path, so BringToFront later takes its ordinary restore branch.
    // Minimising may lead back here through OnMinimized, and the IsMinimized test stops a second
    // request.
    if (!frame_->TrayAvailable()) {
      // Without a tray owner on the desktop the window goes to the task bar instead.
      if (!frame_->IsMinimized()) frame_->Minimize();
      return;
    }
    frame_->ShowTrayIcon(texts_.Get(kStrTrayTip), [this] {
      // One press at a time.
      if (trayBusy_) return;
      trayBusy_ = true;
      if (inTray_) SetTrayMode(false);
      trayBusy_ = false;
    });
    frame_->Hide();
    inTray_ = true;
  } else {
    frame_->HideTrayIcon();
    frame_->Restore();
    // Only the manager asks for activation here; the server's window is restored without it.
    if (settings_.program == Program::Manager) frame_->Activate();
    inTray_ = false;
  }
}

void LogWindow::BringToFront(bool focus) {
  if (destroyed_) return;
  // Coming out of the tray ignores the focus argument: SetTrayMode decides about activation by
  // program.
  if (inTray_) {
    SetTrayMode(false);
    return;
  }
  frame_->Restore();
  if (focus) frame_->Activate();
}

void LogWindow::Destroy() {
  if (destroyed_) return;
  // A minimised or hidden window has no useful placement, so the one stored earlier is kept.
  if (!frame_->IsMinimized() && !inTray_) {
    const ui::Placement p = frame_->CurrentPlacement();
    settings_.WindowX = p.x;
    settings_.WindowY = p.y;
    settings_.WindowW = p.w;
    settings_.WindowH = p.h;
  }
  app_.StopTimer(kClockTimer);
  // Set before the frame goes, so that a call arriving during or after the frame's destruction
  // returns early and a second Destroy does nothing.
  destroyed_ = true;
  frame_->Destroy();
}

void LogWindow::OnCommand(int id) {
  if (id >= kCmdFont0 && id < kCmdFont0 + 5) {
    ApplyFont(id - kCmdFont0);
    return;
  }
  if (id >= kCmdLanEnglish && id <= kCmdLanGerman) {
    LanguageCommand(id);
    return;
  }
  switch (id) {
    case kCmdHideToTray:
      if (!inTray_) SetTrayMode(true);
      break;
    case kCmdSettings:
      if (hooks_.settingsDialog) hooks_.settingsDialog();
      break;
    case kCmdExit:
      if (hooks_.exitRequest) hooks_.exitRequest();
      break;
    case kCmdLogSettings:
      LogSettingsDialog();
      break;
    case kCmdAutoScroll:
      // Only the setting flips here; OnUpdateItem derives the check mark from it.
      settings_.AutoScroll = settings_.AutoScroll.load() != 0 ? 0 : 1;
      break;
    case kCmdHelp:
      if (!ui::OpenUrl(kHelpAddress)) {
        ui::MessageBox(frame_.get(), texts_.Get(kStrHelpFailed), texts_.Get(kStrTitle), ui::BoxIcon::Warning,
                       ui::BoxButtons::Ok);
      }
      break;
    case kCmdAbout:
      AboutDialog();
      break;
    default:
      break;
  }
}

// Each item starts enabled and unchecked, and the branches below change only what differs. Since
// the state is derived from the settings and the stored language, commands need not touch the
// menu.
void LogWindow::OnUpdateItem(int id, bool* checked, bool* enabled) {
  *enabled = true;
  *checked = false;
  if (id >= kCmdFont0 && id < kCmdFont0 + 5) {
    *checked = settings_.FontSize.load() == id - kCmdFont0;
  } else if (id == kCmdAutoScroll) {
    *checked = settings_.AutoScroll.load() != 0;
  } else if (id >= kCmdLanEnglish && id <= kCmdLanGerman && paths_ != nullptr) {
    // An installation without a language setting runs in English.
    const std::wstring item = nrSPathImp::QueryLanguageAlias(LanguageOfCommand(id));
    *checked = item == gLanguageCode(paths_);
    // A language whose texts are not installed is offered greyed out.
    *enabled = texts_.HasLanguage(paths_, item);
  }
}

// The choice is only stored; the texts already loaded stay in use. On failure, file and why supply
// the two values for the error message.
void LogWindow::LanguageCommand(int id) {
  std::wstring file, why;
  if (nrSPathImp::StoreLanguage(pathKind_, LanguageOfCommand(id), &file, &why)) {
    ui::MessageBox(frame_.get(), texts_.Get(kStrLanguageChanged), texts_.Get(kStrTitle), ui::BoxIcon::Info,
                   ui::BoxButtons::Ok);
  } else {
    ui::MessageBox(frame_.get(), fc::WFormatChecked(texts_.Get(kStrLanguageFailed).c_str(), {file, why}),
                   texts_.Get(kStrTitle), ui::BoxIcon::Error, ui::BoxButtons::Ok);
  }
}

// The number of values must match the text: both range refusals take the low and high limits, a
// too long entry takes only the high one, and other texts are shown as they are.
void LogWindow::ShowRefusal(ui::Dialog& dialog, const HostTexts& texts, const Refusal& refusal) {
  std::wstring text = texts.Get(refusal.stringId);
  if (refusal.stringId == kStrRange || refusal.stringId == kStrPortRange) {
    text = fc::WFormatChecked(text.c_str(), {refusal.low, refusal.high});
  } else if (refusal.stringId == kStrTooLong) {
    text = fc::WFormatChecked(text.c_str(), {refusal.high});
  }
  ui::MessageBox(dialog.Owner(), text, texts.Get(kStrTitle), ui::BoxIcon::Warning, ui::BoxButtons::Ok);
}

// Without a configuration there is nothing to edit, so the dialog does not open. Clearing the list
// and deleting the file act at once and are not undone by cancelling; the levels and the size are
// stored only after OK.
void LogWindow::LogSettingsDialog() {
  CoreAccess core = hooks_.core ? hooks_.core() : CoreAccess{};
  if (core.config == nullptr) return;
  ui::Dialog dialog(frame_.get(), texts_.Get(kStrDialogLogSettings));
  // Label strings are numbered by control id, so control 1008 uses string kStrLogControls + 1008.
  auto label = [this](int id) { return texts_.Get(kStrLogControls + id); };
  for (int id : {kLogScrError, kLogScrWarning, kLogScrInfo, kLogScrDebug, kLogScrDebugex, kLogFileError,
                 kLogFileWarning, kLogFileInfo, kLogFileDebug, kLogFileDebugex}) {
    dialog.AddCheck(id, label(id));
  }
  int low = 0, high = 0;
  LogSizeSpinRange(settings_.program, &low, &high);
  dialog.AddEdit(kLogListSize, label(kLogListSize), 6, kLogListSizeSpin, low, high);
  dialog.AddButton(kLogClearList, label(kLogClearList));
  dialog.AddButton(kLogDeleteFile, label(kLogDeleteFile));
  DialogControls controls(dialog);
  FillLogSettings(controls, settings_, core.config->m_LogSettings);
  DebugNotice notice;
  // Both debug boxes share one notice object, so checking the second after the first shows nothing
  // more.
  auto debugClick = [&](int id) {
    if (notice.ShouldShow(dialog.Checked(id))) {
      ui::MessageBox(frame_.get(), texts_.Get(kStrDebugNotice), texts_.Get(kStrTitle), ui::BoxIcon::Info,
                     ui::BoxButtons::Ok);
    }
  };
  dialog.OnClick(kLogScrDebug, [&] { debugClick(kLogScrDebug); });
  dialog.OnClick(kLogScrDebugex, [&] { debugClick(kLogScrDebugex); });
  dialog.OnClick(kLogClearList, [this] { ClearList(); });
  dialog.OnClick(kLogDeleteFile, [&] {
    if (ui::MessageBox(frame_.get(), texts_.Get(kStrDeleteLogQuestion), texts_.Get(kStrTitle), ui::BoxIcon::Question,
                       ui::BoxButtons::YesNo) != ui::kIdYes) {
      return;
    }
    // The core is asked for again, because it may have gone or changed while the question was
    // open.
    const CoreAccess now = hooks_.core ? hooks_.core() : CoreAccess{};
    if (now.log != nullptr) now.log->DeleteFile();
  });
  dialog.OnOk([&] {
    if (Refusal r = ValidateLogSettings(controls)) {
      ShowRefusal(dialog, texts_, r);
      return false;
    }
    return true;
  });
  if (!dialog.RunModal()) return;
  // The access taken before the modal dialog may be stale by now. If the configuration is gone,
  // nothing is stored, not even the list's own levels and size.
  core = hooks_.core ? hooks_.core() : CoreAccess{};
  if (core.config == nullptr) return;
  // The order matters: the new values are written first, then handed to the log, then saved to the
  // configuration. The whole sequence runs inside guarded when the core supplies it, so
  // configuration readers do not meet half-changed settings.
  auto store = [&] {
    StoreLogSettings(controls, settings_, core.config->m_LogSettings);
    if (core.log != nullptr) core.log->SetConfig(&core.config->m_LogSettings);
    core.config->SaveConfiguration();
  };
  if (core.guarded) {
    core.guarded(store);
  } else {
    store();
  }
}

void LogWindow::AboutDialog() {
  ui::Dialog dialog(frame_.get(), texts_.Get(kStrDialogAbout));
  dialog.AddLabel(kStrAboutVersion, fc::WFormat(L"%s %s %s", texts_.Get(kStrTitle).c_str(), L"2016", L""));
  // Two legal notices: the rights line and the notice on the program's use.
  dialog.AddLabel(kStrAboutLegal, texts_.Get(kStrAboutLegal));
  dialog.AddLabel(kAboutNoticeItem, texts_.Get(kStrAboutNotice));
  dialog.OkOnly();
  // Registered before RunModal, which returns only once the box is closed; the captured dialog
  // therefore outlives the call.
  if (aboutShown_) dialog.OnShown([this, &dialog] { aboutShown_(dialog); });
  dialog.RunModal();
}

}  // namespace gui
