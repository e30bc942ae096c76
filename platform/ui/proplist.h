// A property sheet control of the ui layer: an owner-drawn list of fixed-height rows, a
// label column and a value column, one row per property, with in-place editors over the
// value cell of the selected row. What the rows hold and what an edit changes is the
// PropertySource's; the control draws, places the editors, opens the colour, font and file
// choosers and reports each user action to the source.
//
// Kinds (the row's kind decides drawing and editing): 1 text (an edit box), 2 two choices
// (a double-click inside the value cell flips them), 3 colour (double-click: colour chooser),
// 4 font ("..." button or double-click: font chooser), 5 file ("..." button or double-click:
// file chooser on the row's path and filter), 6 read-only text, 8 drop list (arrow button
// and a list of at most five rows; an editable one takes a typed value in an edit box).
//
// Editors by id: 1 the edit box, 4 the font "..." button, 5 the file "..." button, 7 the
// arrow button, 8 the drop list. User-interface thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/painter.h"
#include "platform/ui/ui.h"

namespace ui {

enum PropertyEditor : int {
  kPropEditBox = 1,
  kPropFontButton = 4,
  kPropFileButton = 5,
  kPropArrowButton = 7,
  kPropDropList = 8,
};

struct PropertyFont {
  std::wstring face;  // empty: the toolkit's sans-serif face
  int height = 0;     // pixels; 0: no font chosen
  int weight = 400;
  bool italic = false;
};

// Line styles of the grid pen, by the classic pen style numbers.
enum GridPenStyle : int {
  kGridSolid = 0,
  kGridDash = 1,
  kGridDot = 2,
  kGridDashDot = 3,
  kGridDashDotDot = 4,
  kGridNone = 5,
};

// One row as the control draws it.
struct PropertyRow {
  std::wstring label;
  int kind = 0;
  int labelFormat = 0;  // 1 centred, 2 right aligned
  std::wstring value;   // the text of the value cell
  Rgb colour;           // kind 3
  PropertyFont font;    // kind 4
  std::vector<std::wstring> values;  // kind 5: path and filter; kind 8: the choices
  int selected = 0;
  bool editable = false;
  std::wstring filePattern;  // kind 5: the file chooser's starting name ("*.png")
};

class PropertySource {
 public:
  virtual ~PropertySource() = default;
  virtual int PropertyCount() const = 0;
  virtual PropertyRow Property(int row) const = 0;
  virtual int LabelColumnWidth() const = 0;
  // The user's actions.
  virtual void PropertyDoubleClick(int row, bool insideValue) = 0;
  virtual void PropertyEditFocused(const std::wstring& text) = 0;
  // The edit box lost the focus (toArrow: to the row's arrow button).
  virtual void PropertyEditLeft(int row, const std::wstring& text, bool toArrow) = 0;
  virtual void PropertyPicked(int row, int index) = 0;
  virtual void PropertyColourChosen(int row, Rgb colour) = 0;
  virtual void PropertyFontChosen(int row, const PropertyFont& font) = 0;
  virtual void PropertyFileChosen(int row, const std::wstring& path) = 0;
};

class PropertyList : public Control {
 public:
  PropertyList();
  void SetSource(PropertySource* source);
  // Rows were added or changed: takes the source's rows and redraws.
  void Reload();
  // Width of a label in the bold font, in pixels.
  int LabelWidth(const std::wstring& label) const;
  // The normal font (until then Arial at 14 pixels); the bold one is the same at weight
  // 700. Rows become the font's line height + 2 high and the editors take the font.
  // Labels are measured in the bold font when added: set the font before the rows.
  void SetFont(const PropertyFont& font);
  PropertyFont Font() const;
  int RowHeight() const;
  void SetTextColour(Rgb colour);
  void SetEditTextColour(Rgb colour);
  // The cell borders: one pixel in this colour and line style (solid at first, 0xC0C0C0).
  void SetGridColour(Rgb colour, GridPenStyle style);
  void SetBackgroundColour(Rgb colour);
  void SetEditBackgroundColour(Rgb colour);
  void SetHighlightColour(Rgb colour);

  // A change was made: handler(row, kind) runs once the current event is handled (posted).
  void OnChange(std::function<void(int row, int kind)> handler);
  void PostChange(int row, int kind);

  int SelectedRow() const;
  // Hides the editors (an edit in progress is handed to the source) and shows the selected
  // row's editors again.
  void ShowEditor();
  void HideEditors();

  // As the user would: a left click or double-click on a row's label or value cell (real
  // mouse events); typing into the edit box (it takes the focus, its text replaced); a
  // click on an editor button; a pick in the open drop list.
  void Click(int row, bool onValue);
  void DoubleClick(int row, bool onValue);
  void Type(const std::wstring& text);
  void PressEditor(int id);
  void PickDropRow(int index);
  // The focus moves to the control itself (away from its editors).
  void FocusList();
  bool EditorShown(int id) const;
  // An editor's rectangle in the list's coordinates, and its text (edit box) or rows (drop list).
  Rect EditorRect(int id) const;
  std::wstring EditorText() const;
  std::vector<std::wstring> DropRows() const;
  // A row's rectangle in the list's coordinates.
  Rect RowRect(int row) const;
  // A pixel of the rows as they are drawn now, in the list's coordinates (tests).
  Rgb Pixel(int x, int y) const;
};

// Answers the colour or font chooser that is open now (tests): chosen and confirmed, or
// (none given) cancelled. False when no such chooser is open.
bool AnswerColourChooser(const Rgb* colour);
bool AnswerFontChooser(const PropertyFont* font);
// The folder and name pattern the open file chooser started with (tests).
bool FileChooserStart(std::wstring* folder, std::wstring* pattern, std::wstring* filter);

}  // namespace ui
