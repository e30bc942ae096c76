// Check-box trees and panel dialogs of the ui layer: a modal dialog of controls named by
// numeric id (a check-box tree, text lines, a progress bar and a row of buttons), as a
// tool with one window needs it.
//
// Program logic is written against the plain interfaces CheckTree and Panel, so it is
// tested with fakes and without a display; PanelDialog is the real window (Qt 6 back end
// in qtpanel.cpp). Every call runs on the user-interface thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace ui {

// A tree of items with check boxes and images, named by handles from 1 (0 stands for the
// root). Images come from the tree's image list, by index; -1 is none.
class CheckTree {
 public:
  virtual ~CheckTree() = default;
  // Adds an item as the last child of parent (0: the root); its handle.
  virtual int AddItem(int parent, const std::wstring& text, int image) = 0;
  virtual std::wstring ItemText(int item) const = 0;
  virtual void SetChecked(int item, bool on) = 0;
  virtual bool IsChecked(int item) const = 0;
  virtual void SetImage(int item, int image) = 0;
  virtual int Image(int item) const = 0;
  virtual void Expand(int item) = 0;
  virtual void Select(int item) = 0;
  // Scrolls so that the item is the first visible one.
  virtual void ScrollToTop(int item) = 0;
  virtual void Focus() = 0;

  // Adds the small icon at index of an image file (a file of several images, such as an
  // .ico, has indexes from 0); -1 when the file holds no such image.
  virtual int AddImageFile(const std::wstring& path, int index) = 0;
  // Adds an image given as XPM lines (the C form of the format); -1 when it is not one.
  virtual int AddImageXpm(const char* const* xpm) = 0;

  // The user clicked an item's check box or pressed the space bar on it. The box keeps
  // its state: the handler decides it. The handler runs once the click has been handled.
  virtual void OnCheckClick(std::function<void(int item)> handler) = 0;
};

// The controls of a dialog as program logic sees them.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual void SetTitle(const std::wstring& title) = 0;
  // The window's icon, given as XPM lines.
  virtual void SetIconXpm(const char* const* xpm) = 0;
  // Text of a text line or the caption of a button.
  virtual void SetText(int id, const std::wstring& text) = 0;
  virtual std::wstring Text(int id) const = 0;
  virtual void Enable(int id, bool on) = 0;
  virtual bool IsEnabled(int id) const = 0;
  virtual void Show(int id, bool on) = 0;
  virtual bool IsShown(int id) const = 0;
  virtual void SetProgress(int id, int position) = 0;
  virtual int Progress(int id) const = 0;
  virtual CheckTree& Tree(int id) = 0;
  // A repeating timer of the dialog; its ticks reach the OnTimer handler.
  virtual void StartTimer(int id, int periodMs) = 0;
  virtual void StopTimer(int id) = 0;
  // A modal question with OK and Cancel and the exclamation icon: kIdOk or kIdCancel.
  virtual int Confirm(const std::wstring& text, const std::wstring& caption) = 0;
  // Ends the modal run with the code.
  virtual void End(int code) = 0;
};

// The real dialog. Controls are laid out top to bottom in the order they are added; the
// buttons stand in one row at the bottom, right-aligned. The close box and the Escape key
// arrive as the command kIdCancel and do not close the dialog by themselves: the command
// handler decides (End).
class PanelDialog : public Panel {
 public:
  PanelDialog();
  ~PanelDialog() override;
  PanelDialog(const PanelDialog&) = delete;
  PanelDialog& operator=(const PanelDialog&) = delete;

  void AddTree(int id);
  void AddTextLine(int id);
  // A progress bar from 0 to 100.
  void AddProgress(int id);
  void AddButton(int id, const std::wstring& caption);
  // The window's size and its placement at the centre of the screen.
  void SetSize(int width, int height);

  // A button was pressed (kIdCancel also for the close box).
  void OnCommand(std::function<void(int id)> handler);
  void OnTimer(std::function<void(int id)> handler);
  // Runs once the dialog is shown.
  void OnShown(std::function<void()> handler);
  // Presses a button as the user would (disabled buttons do nothing); kIdCancel as the
  // close box.
  void Press(int id);
  // Modal run; the code given to End.
  int RunModal();

  void SetTitle(const std::wstring& title) override;
  void SetIconXpm(const char* const* xpm) override;
  void SetText(int id, const std::wstring& text) override;
  std::wstring Text(int id) const override;
  void Enable(int id, bool on) override;
  bool IsEnabled(int id) const override;
  void Show(int id, bool on) override;
  bool IsShown(int id) const override;
  void SetProgress(int id, int position) override;
  int Progress(int id) const override;
  CheckTree& Tree(int id) override;
  void StartTimer(int id, int periodMs) override;
  void StopTimer(int id) override;
  int Confirm(const std::wstring& text, const std::wstring& caption) override;
  void End(int code) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
