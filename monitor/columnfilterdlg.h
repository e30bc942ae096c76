// CColumnFilterDlg: the filter of one list column (template 164): 4046 no filter / 4047
// filter on (radio buttons; 4049 and 4050 are enabled exactly while 4047 is chosen), 4048
// the column's caption, 4049 the operators the column's kind offers, 4050 the operand
// (editable, offering the column's known values). OK stores the choice in the column's
// record; Cancel changes nothing.
#pragma once

#include "monitor/fieldchooser.h"
#include "platform/ui/ui.h"

namespace monitor {

enum FilterDialogIds : int {
  kIdcNoFilter = 4046,
  kIdcFilterOn = 4047,
  kIdcCaption = 4048,
  kIdcOperator = 4049,
  kIdcOperand = 4050,
};
// Texts of the dialog (title and control labels).
constexpr int kStrFilterTitle = 62300;
constexpr int kStrFilterNone = 62301;
constexpr int kStrFilterOn = 62302;
constexpr int kStrFilterOperator = 62303;
constexpr int kStrFilterOperand = 62304;

class CColumnFilterDlg {
 public:
  CColumnFilterDlg(CGFieldChooser& chooser, HeaderIndex index, StringLookup strings)
      : chooser_(chooser), index_(index), strings_(std::move(strings)) {}
  // The modal run: true after OK (the record changed); false after Cancel, or at once
  // when the header index has no record. shown runs once the dialog is up (tests).
  bool DoModal(ui::Frame* owner, std::function<void(ui::Dialog&)> shown = nullptr);

  // The dialog's start from the record, and OK into it (used by DoModal).
  static void InitDialog(ui::Dialog& d, const ListColumns& record, const StringLookup& strings);
  static void ApplyOk(const ui::Dialog& d, ListColumns& record);

 private:
  CGFieldChooser& chooser_;
  HeaderIndex index_;
  StringLookup strings_;
};

}  // namespace monitor
