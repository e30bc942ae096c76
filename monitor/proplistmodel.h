// CGPropList's model: the rows of the property sheet (label, kind, values, selection) and
// what the user's actions do to them. The control on the ui layer draws the rows and
// places the editors; everything that decides a value lives here, tested headless.
//
// Kinds: 1 text, 2 two choices, 3 colour, 4 font, 5 file (path and filter), 6 read-only
// text, 8 drop list; 0 and 7 carry no value. Value texts arrive as one string with "!"
// between the parts. A two-choice row needs exactly two parts; a row whose selected index
// names no value of a kind that shows its selected value (2 and 8) is refused, as is one
// whose value count is below its selected index.
//
// Every change the user makes sets the modified flag and posts message 1274 (row, kind)
// to the owner through the notify function. User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace monitor {

enum PropKind : int {
  kPropText = 1,
  kPropChoice = 2,
  kPropColour = 3,
  kPropFont = 4,
  kPropFile = 5,
  kPropReadOnly = 6,
  kPropDropList = 8,
};
constexpr int kMsgPropertyChanged = 1274;
constexpr int kStrPlaceholder = 61324;
constexpr int kPropDropRowsMax = 5;

struct PropFont {
  std::wstring face;
  int height = 0;
  int weight = 400;
  bool italic = false;
  bool operator==(const PropFont&) const = default;
};

struct PropItem {
  std::wstring label;
  int kind = 0;
  int labelWidth = 0;
  int labelFormat = 0;  // 2: right aligned
  int selected = 0;
  int32_t data = 0;
  bool editable = false;
  bool sorted = false;
  uint32_t colour = 0;  // kind 3, COLORREF
  PropFont font;        // kind 4
  std::vector<std::wstring> values;
};

class CGPropListModel {
 public:
  using Measure = std::function<int(const std::wstring& label)>;  // width in the bold font
  using Notify = std::function<void(int row, int kind)>;
  CGPropListModel(Measure measure, Notify notify) : measure_(std::move(measure)), notify_(std::move(notify)) {}

  bool AddItem(const std::wstring& label, int32_t data, int kind, const std::wstring& values, int selected,
               int labelFormat, bool editable, bool sorted);
  bool AddColourItem(const std::wstring& label, int32_t data, uint32_t colour, int labelFormat);
  bool AddFontItem(const std::wstring& label, int32_t data, const PropFont& font, int labelFormat);
  bool AddPlaceholderItem(const std::wstring& label, int32_t data, const std::wstring& placeholderText);

  int Count() const { return static_cast<int>(items_.size()); }
  const PropItem* Item(int row) const;
  int LabelColumnWidth() const { return labelColumn_; }
  bool Modified() const { return modified_; }
  // The text drawn in a row's value cell.
  std::wstring ValueText(int row) const;

  // Queries; none (or false) for a row that does not exist or is of another kind.
  std::optional<int32_t> GetItemData(int row) const;
  bool GetText(int row, std::wstring& out) const;
  bool GetBool(int row, bool& out) const;
  bool GetColour(int row, uint32_t& out) const;
  bool GetFont(int row, PropFont& out) const;
  bool GetChoices(int row, std::vector<std::wstring>& out) const;
  // The selected index; with value, the selected text of a drop list.
  int GetSelected(int row, std::wstring* value = nullptr) const;

  // The user's actions.
  // A double-click: a two-choice row flips when the point lies inside its value cell.
  bool DoubleClick(int row, bool insideValue);
  void ChooseColour(int row, uint32_t colour);
  void ChooseFont(int row, const PropFont& font);
  void ChooseFile(int row, const std::wstring& path);
  // A pick in the drop list.
  void PickChoice(int row, int index);
  // The edit box got the focus / lost it (toArrow: to the row's arrow button).
  void EditFocused(const std::wstring& text) { focusText_ = text; }
  void EditLeft(int row, const std::wstring& text, bool toArrow);
  // Rows of the drop list when opened.
  int DropRows(int row) const;
  // The file dialog's name pattern: "*." and the path's extension ("*" when none).
  static std::wstring FilePattern(const std::wstring& path);

 private:
  void NotifyChange(int row);
  PropItem* Mutable(int row);

  Measure measure_;
  Notify notify_;
  std::vector<PropItem> items_;
  int labelColumn_ = 0;
  bool modified_ = false;
  std::wstring focusText_;
};

// Splits a value text at every "!".
std::vector<std::wstring> SplitValues(const std::wstring& text);

}  // namespace monitor
