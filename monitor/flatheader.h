// CGFlatHeader and CGListCtrl: the monitor's owner-drawn report list and its flat header,
// toolkit-free. The header draws each item (caption from the column chooser, sort arrow,
// filter box) and its background through ui::Canvas; its mouse handlers decide what a
// click means (a click in a filter box opens the column's filter dialog and never sorts);
// the hot divider gives the drop position of a column dragged from the chooser. The list
// turns header clicks into sort requests (message 1125 with the record id) for its view.
//
// Every measure derives from the margin m = 6 pixels. Not locked: user-interface thread.
#pragma once

#include <functional>

#include "monitor/columnindex.h"
#include "monitor/fieldchooser.h"
#include "platform/ui/painter.h"

namespace monitor {

// Header context menu commands.
enum HeaderCommand : int {
  kCmdAlignCentre = 109,
  kCmdAlignLeft = 110,
  kCmdAlignRight = 111,
  kCmdRemoveColumn = 112,
  kCmdSortAscending = 113,
  kCmdSortDescending = 114,
  kCmdClearFilters = 166,
  kCmdDefaultColumns = 32799,
  kCmdToggleChooser = 32800,
};

constexpr ui::Rgb kFilterGreen{102, 146, 28};
constexpr ui::Rgb kSortBlue{30, 100, 186};

struct MenuItemState {
  bool enabled = true;
  bool checked = false;
};

class CGFlatHeader {
 public:
  // send(message, wParam, lParam) reaches the list's owner (1126) or parent (1125).
  using Send = std::function<void(int message, int wParam, int lParam)>;
  // Opens the column filter dialog for that header index; true after OK.
  using FilterDialog = std::function<bool(HeaderIndex)>;
  // The list's header-click handling (the list control's sort state).
  using HeaderClick = std::function<void(HeaderIndex, int button)>;

  explicit CGFlatHeader(ui::ReportColumns* list) : list_(list) {}

  static constexpr int kMargin = 6;
  // The room DrawItem leaves beside a caption: its margins, the sort arrow and the filter
  // box (a sorted, filterable column's caption gets the least).
  static constexpr int kCaptionExtras = 2 * kMargin + 3 * kMargin + (5 * kMargin / 2 - 3);

  void SetMenu(int menuId, int subMenu, int controlBarId);
  HeaderIndex SetSortColumn(HeaderIndex index, int ascending);
  HeaderIndex GetSortColumn() const { return sortColumn_; }
  int GetSortAscending() const { return ascending_; }
  void EnableMenu(bool on) { menuEnabled_ = on; }
  void SetFieldChooser(CGFieldChooser* chooser) { chooser_ = chooser; }
  void SetSortHeaders(bool on) { sortHeaders_ = on; }
  void SetSend(Send send) { send_ = std::move(send); }
  void SetFilterDialog(FilterDialog dialog) { filterDialog_ = std::move(dialog); }
  void SetHeaderClick(HeaderClick click) { headerClick_ = std::move(click); }

  HeaderIndex ItemFromPoint(int x, int y) const;
  // The filter box of an item whose rectangle is item.
  static ui::Rect FilterBoxRect(const ui::Rect& item);
  HeaderIndex FilterBoxHitTest(int x, int y) const;

  // Left button down/up in header coordinates; true when the click is swallowed (no
  // default handling: no sorting, no column drag).
  bool OnLButtonDown(int x, int y);
  bool OnLButtonUp(int x, int y);
  bool MouseDown() const { return mouseDown_; }

  // Right click: false when no menu opens; else the point is kept for the commands.
  bool OnRButtonDown(int x, int y);
  MenuItemState ItemState(int command) const;
  void Command(int command);

  // Hot divider for a point over the header (header coordinates): the drop position
  // (display position; -1 outside an item), and the marker: shown (true) centred on x.
  int SetHotDivider(int x, int y, bool* markerShown, int* markerX);

  void DrawItem(ui::Canvas& canvas, HeaderIndex index, const ui::Rect& rect, bool pressed);
  void DrawBackground(ui::Canvas& canvas, const ui::Rect& rect);

 private:
  void SortFromMenu(int ascending);

  ui::ReportColumns* list_;
  CGFieldChooser* chooser_ = nullptr;
  Send send_;
  FilterDialog filterDialog_;
  HeaderClick headerClick_;
  int menuId_ = 0, subMenu_ = 0, controlBarId_ = 0;
  HeaderIndex sortColumn_;
  int ascending_ = -1;
  bool mouseDown_ = false;
  bool menuEnabled_ = true;
  bool sortHeaders_ = true;
  int menuX_ = 0, menuY_ = 0;

 public:
  // Toggled by 32800; the frame's control bar follows it.
  std::function<void(int controlBarId)> toggleControlBar;
};

class CGListCtrl {
 public:
  using Send = CGFlatHeader::Send;
  CGListCtrl(ui::ReportColumns* list, Send sendToParent);

  CGFlatHeader& Header() { return header_; }
  void EnableHeaderMenu(bool on) { header_.EnableMenu(on); }
  // A header click with button 0 (left) or 1 (right, from the header's sort commands).
  void OnHeaderClick(HeaderIndex index, int button);
  // Message 1125 with the column's record id (the header index without a chooser).
  void SortNotify(HeaderIndex index, bool ascending);
  void SetFieldChooser(CGFieldChooser* chooser) {
    chooser_ = chooser;
    header_.SetFieldChooser(chooser);
  }

 private:
  ui::ReportColumns* list_;
  Send send_;
  CGFlatHeader header_;
  CGFieldChooser* chooser_ = nullptr;
  HeaderIndex sortColumn_;
  bool ascending_ = true;
};

}  // namespace monitor
