// The property list's rows and what the user's actions do to them.
#include "monitor/proplistmodel.h"

#include <cwctype>

#include "monitor/monitortext.h"

namespace monitor {

namespace {

// A strict order: texts that differ only in case are less in neither direction, which SortValues
// needs in order to stop. A prefix comes first, so "ab" precedes "ABC".
bool LessNoCase(const std::wstring& a, const std::wstring& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const wint_t x = std::towlower(static_cast<wint_t>(a[i])), y = std::towlower(static_cast<wint_t>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Neighbouring pairs swapped until a pass swaps nothing.
void SortValues(std::vector<std::wstring>& v) {
  for (bool swapped = true; swapped;) {
    swapped = false;
    // Writing i + 1 < size rather than i < size - 1 keeps an empty vector from wrapping the
    // unsigned bound.
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      // Swapping only on strictly less leaves equal texts in their given order.
      if (LessNoCase(v[i + 1], v[i])) {
        std::swap(v[i], v[i + 1]);
        swapped = true;
      }
    }
  }
}

}  // namespace

std::vector<std::wstring> SplitValues(const std::wstring& text) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t bang = text.find(L'!', start);
    // Empty parts are kept: "a!" gives "a" and "", and an empty text gives one empty part, so the
    // result has at least one element.
    parts.push_back(text.substr(start, bang == std::wstring::npos ? std::wstring::npos : bang - start));
    if (bang == std::wstring::npos) return parts;
    start = bang + 1;
  }
}

bool CGPropListModel::AddItem(const std::wstring& label, int32_t data, int kind, const std::wstring& values,
                              int selected, int labelFormat, bool editable, bool sorted) {
  if (kind < 0 || kind > 8) return false;
  PropItem item;
  item.label = label;
  item.kind = kind;
  item.labelFormat = labelFormat;
  item.selected = selected;
  item.data = data;
  item.editable = editable;
  item.sorted = sorted;
  // The width is taken once, when the row is added; without a measure function it is 0.
  item.labelWidth = measure_ ? measure_(label) : 0;
  switch (kind) {
    case kPropText:
    case kPropReadOnly: item.values = {values}; break;
    case kPropChoice:
      item.values = SplitValues(values);
      if (item.values.size() != 2) return false;
      break;
    case kPropFile: item.values = SplitValues(values); break;
    case kPropDropList:
      item.values = SplitValues(values);
      // Sorting comes before the index is checked and stored, so selected counts in sorted order:
      // "b!a" with selected 0 selects "a".
      if (sorted) SortValues(item.values);
      break;
    default: break;
  }
  const int count = static_cast<int>(item.values.size());
  // Kinds without values have a count of 0 and so accept only index 0. An index equal to the count
  // passes here and is refused below for the kinds that show their selection.
  if (selected < 0 || count < selected) return false;
  if ((kind == kPropChoice || kind == kPropDropList) && selected >= count) return false;
  // Reached only by accepted rows, so a refused one cannot widen the column. A widest label of 80
  // gives a column of 90.
  labelColumn_ = std::max(labelColumn_, item.labelWidth + 10);
  items_.push_back(std::move(item));
  return true;
}

bool CGPropListModel::AddColourItem(const std::wstring& label, int32_t data, uint32_t colour, int labelFormat) {
  if (!AddItem(label, data, kPropColour, L"", 0, labelFormat, false, false)) return false;
  // back() is the new row only because AddItem succeeded; after a refusal it would be an older row
  // or none.
  items_.back().colour = colour;
  return true;
}

bool CGPropListModel::AddFontItem(const std::wstring& label, int32_t data, const PropFont& font, int labelFormat) {
  if (!AddItem(label, data, kPropFont, L"", 0, labelFormat, false, false)) return false;
  items_.back().font = font;
  return true;
}

bool CGPropListModel::AddPlaceholderItem(const std::wstring& label, int32_t data, const std::wstring& text) {
  return AddItem(label, data, kPropReadOnly, text, 0, 0, false, false);
}

// The pointer leads into items_, so adding a row may invalidate it.
const PropItem* CGPropListModel::Item(int row) const {
  return row >= 0 && row < Count() ? &items_[row] : nullptr;
}

PropItem* CGPropListModel::Mutable(int row) { return row >= 0 && row < Count() ? &items_[row] : nullptr; }

std::wstring CGPropListModel::ValueText(int row) const {
  const PropItem* i = Item(row);
  if (i == nullptr) return L"";
  switch (i->kind) {
    case kPropText:
    case kPropFile:
    case kPropReadOnly: return i->values.empty() ? L"" : i->values[0];
    case kPropChoice:
    case kPropDropList:
      return i->selected >= 0 && i->selected < static_cast<int>(i->values.size()) ? i->values[i->selected] : L"";
    // A font of height 0 counts as not set and shows no face name.
    case kPropFont: return i->font.height != 0 ? i->font.face : L"";
    default: return L"";
  }
}

std::optional<int32_t> CGPropListModel::GetItemData(int row) const {
  const PropItem* i = Item(row);
  if (i == nullptr) return std::nullopt;
  return i->data;
}

bool CGPropListModel::GetText(int row, std::wstring& out) const {
  const PropItem* i = Item(row);
  // On failure out keeps what the caller had in it.
  if (i == nullptr || (i->kind != kPropText && i->kind != kPropFile && i->kind != kPropReadOnly) || i->values.empty())
    return false;
  out = i->values[0];
  return true;
}

bool CGPropListModel::GetBool(int row, bool& out) const {
  const PropItem* i = Item(row);
  if (i == nullptr || i->kind != kPropChoice) return false;
  // The first of the two parts stands for true: with "Yes!No", index 0 reads as true and index 1
  // as false.
  out = i->selected == 0;
  return true;
}

bool CGPropListModel::GetColour(int row, uint32_t& out) const {
  const PropItem* i = Item(row);
  if (i == nullptr || i->kind != kPropColour) return false;
  out = i->colour;
  return true;
}

bool CGPropListModel::GetFont(int row, PropFont& out) const {
  const PropItem* i = Item(row);
  if (i == nullptr || i->kind != kPropFont) return false;
  out = i->font;
  return true;
}

bool CGPropListModel::GetChoices(int row, std::vector<std::wstring>& out) const {
  const PropItem* i = Item(row);
  if (i == nullptr || i->kind != kPropDropList) return false;
  // The values are appended, so what out already holds stays in front of them.
  out.insert(out.end(), i->values.begin(), i->values.end());
  return true;
}

int CGPropListModel::GetSelected(int row, std::wstring* value) const {
  const PropItem* i = Item(row);
  if (i == nullptr) return -1;
  // Other kinds leave value untouched but still return their stored index; -1 means the row does
  // not exist.
  if (value != nullptr && i->kind == kPropDropList) *value = ValueText(row);
  return i->selected;
}

void CGPropListModel::NotifyChange(int row) {
  // The flag is set even without a notify function. The row must exist, since items_ is indexed
  // unchecked; the callers have looked it up before.
  modified_ = true;
  if (notify_) notify_(row, items_[row].kind);
}

bool CGPropListModel::DoubleClick(int row, bool insideValue) {
  PropItem* i = Mutable(row);
  if (i == nullptr || i->kind != kPropChoice || !insideValue) return false;
  i->selected = i->selected == 0 ? 1 : 0;
  NotifyChange(row);
  return true;
}

void CGPropListModel::ChooseColour(int row, uint32_t colour) {
  PropItem* i = Mutable(row);
  if (i == nullptr || i->kind != kPropColour) return;
  // Choosing the colour the row already has still counts as a change and notifies.
  i->colour = colour;
  NotifyChange(row);
}

void CGPropListModel::ChooseFont(int row, const PropFont& font) {
  PropItem* i = Mutable(row);
  if (i == nullptr || i->kind != kPropFont) return;
  i->font = font;
  NotifyChange(row);
}

void CGPropListModel::ChooseFile(int row, const std::wstring& path) {
  PropItem* i = Mutable(row);
  // The row needs both its path and its filter; with fewer than two values the choice is ignored.
  if (i == nullptr || i->kind != kPropFile || i->values.size() < 2) return;
  i->values[0] = path;
  NotifyChange(row);
}

void CGPropListModel::PickChoice(int row, int index) {
  PropItem* i = Mutable(row);
  if (i == nullptr || i->kind != kPropDropList || index < 0 || index >= static_cast<int>(i->values.size())) return;
  i->selected = index;
  NotifyChange(row);
}

void CGPropListModel::EditLeft(int row, const std::wstring& text, bool toArrow) {
  PropItem* i = Mutable(row);
  if (i == nullptr) return;
  if (i->kind == kPropText) {
    // focusText_ is what EditFocused stored when the edit box got the focus, so leaving the box
    // with the text unaltered neither notifies nor sets the flag.
    if (text != focusText_) {
      i->values.assign(1, text);
      NotifyChange(row);
    }
    return;
  }
  // Moving to the row's own arrow button does not end the edit, so the typed text is not taken
  // over then.
  if (i->kind != kPropDropList || toArrow || i->values.empty() || text == focusText_) return;
  // The notification precedes the new selection. CGPropList posts it, so the owner's handler runs
  // later; a notify function that read the row at once would still see the old selection.
  NotifyChange(row);
  // The row is looked up again because a notify function that added rows could move items_ and
  // leave the old pointer dangling.
  i = Mutable(row);
  // A text already in the list, case included, is selected rather than added again.
  for (size_t k = 0; k < i->values.size(); ++k)
    if (i->values[k] == text) {
      i->selected = static_cast<int>(k);
      return;
    }
  i->values.push_back(text);
  i->selected = static_cast<int>(i->values.size()) - 1;
  // Sorting moves the added text, so its index is looked up anew: "b" added to "a", "c" starts at
  // index 2 and ends at 1.
  if (i->sorted) {
    SortValues(i->values);
    for (size_t k = 0; k < i->values.size(); ++k)
      if (EqualNoCase(i->values[k], text)) {
        i->selected = static_cast<int>(k);
        break;
      }
  }
}

int CGPropListModel::DropRows(int row) const {
  const PropItem* i = Item(row);
  if (i == nullptr) return 0;
  return std::min(static_cast<int>(i->values.size()), kPropDropRowsMax);
}

std::wstring CGPropListModel::FilePattern(const std::wstring& path) {
  const size_t dot = path.rfind(L'.');
  const size_t slash = path.find_last_of(L"/\\");
  // A dot before the last slash belongs to a folder name: "dir.x/file" has no extension and gives
  // "*.*", while "a.tar.gz" gives "*.gz".
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return L"*.*";
  return L"*." + path.substr(dot + 1);
}

}  // namespace monitor
