// CGPropList: the property sheet control of the monitor's dialogs. The rows and what the
// user's actions do to them are CGPropListModel's; the ui layer's PropertyList draws them
// and places the editors. Labels are measured in the control's bold font; every change
// the model notifies is posted to the owner as message 1274 (row, kind) through OnChange.
//
// User-interface thread only.
#pragma once

#include <functional>

#include "monitor/proplistmodel.h"
#include "platform/ui/proplist.h"

namespace monitor {

class CGPropList : public ui::PropertySource {
 public:
  CGPropList();
  CGPropList(const CGPropList&) = delete;
  CGPropList& operator=(const CGPropList&) = delete;

  CGPropListModel& Model() { return model_; }
  ui::PropertyList& Control() { return control_; }
  // The owner's font (the dialogs give the application's normal font): the bold font is
  // the same at weight 700 and rows its line height + 2 high. Labels are measured when
  // added, so the font comes before the rows.
  void SetFont(const PropFont& font) { control_.SetFont(ui::PropertyFont{font.face, font.height, font.weight, font.italic}); }
  // Message 1274: handler(row, kind) runs after the change, posted.
  void OnChange(std::function<void(int row, int kind)> handler) { control_.OnChange(std::move(handler)); }

  int PropertyCount() const override { return model_.Count(); }
  ui::PropertyRow Property(int row) const override;
  int LabelColumnWidth() const override { return model_.LabelColumnWidth(); }
  void PropertyDoubleClick(int row, bool insideValue) override { model_.DoubleClick(row, insideValue); }
  void PropertyEditFocused(const std::wstring& text) override { model_.EditFocused(text); }
  void PropertyEditLeft(int row, const std::wstring& text, bool toArrow) override {
    model_.EditLeft(row, text, toArrow);
  }
  void PropertyPicked(int row, int index) override { model_.PickChoice(row, index); }
  void PropertyColourChosen(int row, ui::Rgb colour) override;
  void PropertyFontChosen(int row, const ui::PropertyFont& font) override;
  void PropertyFileChosen(int row, const std::wstring& path) override { model_.ChooseFile(row, path); }

 private:
  ui::PropertyList control_;
  CGPropListModel model_;
};

}  // namespace monitor
