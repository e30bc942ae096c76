// The column filter dialog: its controls filled from the column's record and the choice
// written back on OK.
#include "monitor/columnfilterdlg.h"

#include <algorithm>

namespace monitor {

namespace {

// The radio pair is read as one value, 0 for no filter and 1 for filter on. InitDialog and both
// click handlers call this, so the two combo boxes follow the choice from the start.
void ApplyEnableRule(ui::Dialog& d) {
  const bool on = d.Radio(kIdcNoFilter) == 1;
  d.Enable(kIdcOperator, on);
  d.Enable(kIdcOperand, on);
}

}  // namespace

void CColumnFilterDlg::InitDialog(ui::Dialog& d, const ListColumns& record, const StringLookup& strings) {
  d.SetText(kIdcCaption, record.caption);
  d.SetRadio(kIdcNoFilter, record.FilterEnabled ? 1 : 0);
  ApplyEnableRule(d);
  std::vector<std::wstring> names;
  const int last = record.LastOperator();
  // Operators are listed as an unbroken run from kOpEqual, so a combo entry's index is the
  // operator minus kOpEqual. ApplyOk relies on that to turn the selection back.
  for (int op = kOpEqual; op <= last; ++op) names.push_back(strings(op));
  d.SetComboItems(kIdcOperator, names);
  // The stored operator may have come from a settings file through CGFieldChooser::Load, which
  // does not check its range, so it is brought within the operators this column offers.
  const int selected = std::clamp(record.CurOperator, static_cast<int>(kOpEqual), last) - kOpEqual;
  d.SetComboSelection(kIdcOperator, selected);
  d.SetComboItems(kIdcOperand, record.operands);
  d.SetText(kIdcOperand, record.CurOperand);
  // The drop-down is made wide enough for the longest known value: with a widest text of 80 and a
  // "0" of 7, it becomes 80 + 16 + 7 = 103.
  int widest = 0;
  for (const std::wstring& value : record.operands) widest = std::max(widest, d.TextWidth(value));
  d.SetComboDropWidth(kIdcOperand, widest + 16 + d.TextWidth(L"0"));
}

void CColumnFilterDlg::ApplyOk(const ui::Dialog& d, ListColumns& record) {
  record.FilterEnabled = d.Radio(kIdcNoFilter) == 1;
  // A negative selection counts as entry 0 and so stores kOpEqual; entry 2 stores kOpEqual + 2.
  record.CurOperator = kOpEqual + std::max(0, d.ComboSelection(kIdcOperator));
  record.CurOperand = d.Text(kIdcOperand).substr(0, kOperandMax);
}

bool CColumnFilterDlg::DoModal(ui::Frame* owner, std::function<void(ui::Dialog&)> shown) {
  // ApplyOk writes through this pointer after the modal run, so the record has to stay registered
  // with the chooser while the dialog is open.
  ListColumns* record = chooser_.RecordAt(index_);
  if (record == nullptr) return false;
  ui::Dialog d(owner, strings_(kStrFilterTitle));
  d.AddLabel(kIdcCaption, L"");
  d.AddRadio(kIdcNoFilter, strings_(kStrFilterNone), true);
  d.AddRadio(kIdcFilterOn, strings_(kStrFilterOn), false);
  d.AddCombo(kIdcOperator, strings_(kStrFilterOperator), false);
  d.AddCombo(kIdcOperand, strings_(kStrFilterOperand), true);
  InitDialog(d, *record, strings_);
  // The handlers hold d by reference, which works because RunModal returns before d goes out of
  // scope.
  d.OnClick(kIdcNoFilter, [&d] { ApplyEnableRule(d); });
  d.OnClick(kIdcFilterOn, [&d] { ApplyEnableRule(d); });
  if (shown) d.OnShown([&d, shown] { shown(d); });
  if (!d.RunModal()) return false;
  ApplyOk(d, *record);
  return true;
}

}  // namespace monitor
