// The dialogs' logic (Controls) over a ui::Dialog.
#pragma once

#include "hosts/gui/controls.h"
#include "platform/ui/ui.h"

namespace gui {

// Forwards each Controls call unchanged to one ui::Dialog, so logic written against the interface
// works on a real window; it holds no values itself, and every read reflects what the dialog
// returns at that moment.
class DialogControls : public Controls {
 public:
  explicit DialogControls(ui::Dialog& dialog) : d_(dialog) {}
  void SetText(int id, const std::wstring& text) override { d_.SetText(id, text); }
  std::wstring Text(int id) const override { return d_.Text(id); }
  void SetInt(int id, int value) override { d_.SetInt(id, value); }
  bool Int(int id, int* value) const override { return d_.Int(id, value); }
  void SetCheck(int id, bool on) override { d_.SetCheck(id, on); }
  bool Checked(int id) const override { return d_.Checked(id); }
  void SetRadio(int firstId, int position) override { d_.SetRadio(firstId, position); }
  int Radio(int firstId) const override { return d_.Radio(firstId); }
  void Enable(int id, bool on) override { d_.Enable(id, on); }
  void Show(int id, bool on) override { d_.Show(id, on); }

 private:
  // Held by reference and not owned: the dialog must outlive this adapter.
  ui::Dialog& d_;
};

}  // namespace gui
