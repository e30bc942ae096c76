// The flat header's drawing, its clicks (filter box, sort, context menu) and drop marker,
// and the list control's sort notification.
#include "monitor/flatheader.h"

namespace monitor {

namespace {

// Resolves mouse points and menu commands on a report list's header to a column, and paints the
// header with the same geometry. A point first becomes a header index, which then drives the
// filter dialog, the menu states or a sort. A right click leaves its point behind, and later menu
// commands look up their column from it again. A sort chosen in the menu is recorded in the header
// before the list is called back, because the list reads the direction there. Rectangles are
// half-open, so a point on the border of two neighbours belongs to the right one.
bool Contains(const ui::Rect& r, int x, int y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

}  // namespace

// OnRButtonDown reports no menu while menuId is 0; controlBarId is what Command hands to
// toggleControlBar.
void CGFlatHeader::SetMenu(int menuId, int subMenu, int controlBarId) {
  menuId_ = menuId;
  subMenu_ = subMenu;
  controlBarId_ = controlBarId;
}

// Only the stored state changes: nothing is redrawn and no sort is requested here.
HeaderIndex CGFlatHeader::SetSortColumn(HeaderIndex index, int ascending) {
  const HeaderIndex previous = sortColumn_;
  sortColumn_ = index;
  ascending_ = ascending;
  return previous;
}

// A miss gives a default HeaderIndex, which callers recognise by a value below 0.
HeaderIndex CGFlatHeader::ItemFromPoint(int x, int y) const {
  if (list_ == nullptr) return HeaderIndex{};
  for (int i = 0; i < list_->ColumnCount(); ++i) {
    if (Contains(list_->HeaderItemRect(i), x, y)) return HeaderIndex{i};
  }
  return HeaderIndex{};
}

ui::Rect CGFlatHeader::FilterBoxRect(const ui::Rect& item) {
  constexpr int m = kMargin;
  // With m = 6, an item at x 0 and 100 wide gets its box at x = 100 - 15 - 1 = 84, y = 5, 8 by 8
  // pixels. The top does not depend on item.y.
  return ui::Rect{item.x + item.w - 5 * m / 2 - 1, m - 1, m + 2, m + 2};
}

HeaderIndex CGFlatHeader::FilterBoxHitTest(int x, int y) const {
  if (chooser_ == nullptr) return HeaderIndex{};
  const HeaderIndex item = ItemFromPoint(x, y);
  if (item.value < 0) return HeaderIndex{};
  constexpr int m = kMargin;
  const ui::Rect r = list_->HeaderItemRect(item.value);
  const int d = r.x + r.w - 5 * m / 2 - 1;
  // Both ends count, unlike in Contains: for an item at x 0 and 100 wide, x 84 to 92 and y 5 to 13
  // hit. The numbers repeat those of FilterBoxRect, so the two must change together.
  const bool inBox = d <= x && x <= d + m + 2 && m - 1 <= y && y <= 2 * m + 1;
  return inBox && chooser_->IsFilterableAt(item) ? item : HeaderIndex{};
}

bool CGFlatHeader::OnLButtonDown(int x, int y) {
  mouseDown_ = true;
  return FilterBoxHitTest(x, y).value >= 0;
}

bool CGFlatHeader::OnLButtonUp(int x, int y) {
  mouseDown_ = false;
  const HeaderIndex hit = FilterBoxHitTest(x, y);
  if (hit.value < 0) return false;
  // The owner hears of a change only when the dialog returned true. The click is swallowed either
  // way, so cancelling the dialog does not sort the column.
  if (filterDialog_ && filterDialog_(hit) && send_) send_(kMsgFilterChanged, 0, 0);
  return true;
}

bool CGFlatHeader::OnRButtonDown(int x, int y) {
  if (!menuEnabled_) return false;
  menuX_ = x;
  menuY_ = y;
  return ItemFromPoint(x, y).value >= 0 && menuId_ != 0;
}

MenuItemState CGFlatHeader::ItemState(int command) const {
  MenuItemState state;
  const HeaderIndex item = ItemFromPoint(menuX_, menuY_);
  switch (command) {
    case kCmdRemoveColumn:
      state.enabled = chooser_ != nullptr && !chooser_->IsLockedAt(item);
      break;
    case kCmdSortAscending:
    case kCmdSortDescending:
      state.enabled = sortHeaders_;
      if (sortHeaders_ && item.value >= 0 && item == sortColumn_) {
        // The item is checked when both sides agree: with ascending_ 1 that is the ascending
        // command, with any other direction the descending one.
        state.checked = (command == kCmdSortAscending) == (ascending_ == 1);
      }
      break;
    case kCmdAlignLeft:
    case kCmdAlignRight:
    case kCmdAlignCentre: {
      // Format -1 matches none of the alignments, so no item is checked when the point is outside
      // the columns.
      const int format = (item.value >= 0 && list_ != nullptr) ? list_->ColumnFormat(item.value) : -1;
      state.checked = (command == kCmdAlignLeft && format == 0) || (command == kCmdAlignRight && format == 1) ||
                      (command == kCmdAlignCentre && format == 2);
      break;
    }
    default:
      break;
  }
  return state;
}

void CGFlatHeader::SortFromMenu(int ascending) {
  const HeaderIndex item = ItemFromPoint(menuX_, menuY_);
  if (item.value < 0) return;
  if (item == sortColumn_ && ascending_ == ascending) return;
  // The direction must be stored before the callback: CGListCtrl::OnHeaderClick with button 1
  // reads it back through GetSortAscending instead of toggling.
  ascending_ = ascending;
  sortColumn_ = item;
  if (headerClick_) headerClick_(item, 1);
}

void CGFlatHeader::Command(int command) {
  const HeaderIndex item = ItemFromPoint(menuX_, menuY_);
  // The state is worked out again here, so a disabled command does nothing however it arrives.
  if (!ItemState(command).enabled) return;
  switch (command) {
    case kCmdAlignCentre:
    case kCmdAlignLeft:
    case kCmdAlignRight:
      if (item.value >= 0 && list_ != nullptr) {
        list_->SetColumnFormat(item.value, command == kCmdAlignCentre ? 2 : (command == kCmdAlignLeft ? 0 : 1));
      }
      break;
    case kCmdRemoveColumn:
      if (chooser_ != nullptr) chooser_->RemoveColumnAt(item);
      break;
    case kCmdSortAscending: SortFromMenu(1); break;
    case kCmdSortDescending: SortFromMenu(0); break;
    case kCmdClearFilters:
      if (chooser_ != nullptr) chooser_->Columns().ClearFilters();
      if (send_) send_(kMsgFilterChanged, 0, 0);
      break;
    case kCmdDefaultColumns:
      if (chooser_ != nullptr) chooser_->DefaultLayout();
      break;
    case kCmdToggleChooser:
      if (toggleControlBar) toggleControlBar(controlBarId_);
      break;
    default:
      break;
  }
}

int CGFlatHeader::SetHotDivider(int x, int y, bool* markerShown, int* markerX) {
  int drop = -1;
  const HeaderIndex item = ItemFromPoint(x, y);
  if (item.value >= 0) {
    const std::vector<int> order = list_->ColumnOrder();
    for (size_t p = 0; p < order.size(); ++p) {
      if (order[p] != item.value) continue;
      const ui::Rect r = list_->HeaderItemRect(item.value);
      // The right half of an item means the place after it: if the second displayed column spans x
      // 100 to 200, x = 160 gives 1 + 1 = 2 and x = 120 gives 1.
      drop = static_cast<int>(p) + (x >= r.x + r.w / 2 ? 1 : 0);
    }
  }
  const int count = list_ != nullptr ? list_->ColumnCount() : 0;
  // Position 0 is returned but gets no marker. A shown marker also implies a list and a non-empty
  // order, since drop leaves -1 only in the loop above.
  const bool shown = drop >= 1 && drop <= count + 1;
  if (markerShown != nullptr) *markerShown = shown;
  if (shown && markerX != nullptr) {
    const std::vector<int> order = list_->ColumnOrder();
    // Past the last column there is no left edge to mark, so its right edge serves.
    if (drop >= count) {
      const ui::Rect last = list_->HeaderItemRect(order.back());
      *markerX = last.x + last.w;
    } else {
      *markerX = list_->HeaderItemRect(order[static_cast<size_t>(drop)]).x;
    }
  }
  return drop;
}

void CGFlatHeader::DrawItem(ui::Canvas& canvas, HeaderIndex index, const ui::Rect& rect, bool pressed) {
  constexpr int m = kMargin;
  canvas.Save();
  canvas.Fill(rect, ui::sys::kButtonFace);
  canvas.Clip(rect);
  const ListColumns* record = chooser_ != nullptr ? chooser_->RecordAt(index) : nullptr;
  const bool filterable = record != nullptr && record->Filterable();
  const bool sorted = index == sortColumn_ && index.value >= 0;
  ui::Rect text = rect;
  if (pressed && sortHeaders_) {
    text.x += 1;
    text.y += 2;
  }
  // For a sorted, filterable item 100 wide at x 0, the right end is 100 - 18 - 12 - 6 = 64 and the
  // caption starts at 6, leaving 58 pixels.
  int right = text.x + text.w;
  if (sorted) right -= 3 * m;
  if (filterable) right -= 5 * m / 2 - 3;
  text.x += m;
  right -= m;
  text.w = right - text.x;
  if (text.w > 0) {
    std::wstring caption = record != nullptr ? record->caption : L"";
    if (record == nullptr && list_ != nullptr) caption = list_->ColumnText(index.value).substr(0, 255);
    ui::Rgb colour = ui::sys::kButtonText;
    // An active filter's colour wins over the sort colour when a column has both.
    if (filterable && record->FilterEnabled) {
      colour = kFilterGreen;
    } else if (sorted) {
      colour = kSortBlue;
    }
    canvas.Text(text, caption, colour, ui::kTextVCentre | ui::kTextEllipsis);
  }
  if (filterable) {
    const ui::Rect box = FilterBoxRect(rect);
    canvas.Frame3D(box, ui::sys::kButtonHighlight, ui::sys::kButtonShadow);
    if (record->FilterEnabled) canvas.Fill(ui::Rect{box.x + 1, box.y + 1, box.w - 2, box.h - 2}, kFilterGreen);
  }
  if (sorted) {
    // For the same item, left is 82, mid 90 and half 4, so the arrow spans x 86 to 94.
    const int left = rect.x + rect.w - 3 * m;
    const int mid = left + 3 * m / 2 - 1;
    const int half = m / 2 + 1;
    const int top = m - 1;
    const int bottom = rect.y + rect.h - m;
    if (ascending_ == 1) {
      canvas.Line(mid, top, mid - half, bottom, ui::sys::kButtonShadow);
      canvas.Line(mid - half, bottom, mid + half, bottom, ui::sys::kButtonHighlight);
      canvas.Line(mid + half, bottom, mid, top, ui::sys::kButtonHighlight);
    } else {
      canvas.Line(mid - half, top, mid + half, top, ui::sys::kButtonShadow);
      canvas.Line(mid - half, top, mid, bottom + 1, ui::sys::kButtonShadow);
      canvas.Line(mid + half, top, mid, bottom + 1, ui::sys::kButtonHighlight);
    }
  }
  canvas.Restore();
}

void CGFlatHeader::DrawBackground(ui::Canvas& canvas, const ui::Rect& rect) {
  canvas.Frame3D(rect, ui::sys::kButtonHighlight, ui::sys::kButtonShadow);
  canvas.Frame3D(ui::Rect{rect.x + 1, rect.y + 1, rect.w - 2, rect.h - 2}, ui::sys::kButtonFace, ui::sys::kButtonFace);
  if (list_ == nullptr) return;
  int x = rect.x;
  const int bottom = rect.y + rect.h - 1;
  for (int index : list_->ColumnOrder()) {
    // Widths are summed in display order: columns of 80 and 120 put dividers at 80 and 200 from
    // rect.x.
    x += list_->ColumnWidth(index);
    canvas.Line(x - 2, 2, x - 2, bottom - 1, ui::sys::kButtonFace);
    canvas.Line(x - 1, 2, x - 1, bottom - 1, ui::sys::kButtonFace);
    canvas.Line(x, 2, x, bottom - 1, ui::sys::kButtonShadow);
    canvas.Line(x + 1, 2, x + 1, bottom - 1, ui::sys::kButtonHighlight);
  }
  if (!mouseDown_) canvas.Line(rect.x + rect.w - 1, rect.y, rect.x + rect.w - 1, bottom, ui::sys::kButtonShadow);
}

CGListCtrl::CGListCtrl(ui::ReportColumns* list, Send sendToParent)
    : list_(list), send_(std::move(sendToParent)), header_(list) {
  // The parameter was moved into send_, so the header is given its copy from the member.
  header_.SetSend(send_);
  header_.SetHeaderClick([this](HeaderIndex index, int button) { OnHeaderClick(index, button); });
}

void CGListCtrl::OnHeaderClick(HeaderIndex index, int button) {
  // A plain click reverses the direction on the current column and starts a new column ascending.
  // A menu click has already set the direction in the header, so toggling would undo the choice.
  if (button == 0) {
    ascending_ = index == sortColumn_ ? !ascending_ : true;
  } else {
    ascending_ = header_.GetSortAscending() != 0;
  }
  sortColumn_ = index;
  header_.SetSortColumn(index, ascending_ ? 1 : 0);
  SortNotify(index, ascending_);
}

void CGListCtrl::SortNotify(HeaderIndex index, bool ascending) {
  const int id = chooser_ != nullptr ? chooser_->IdAt(index) : index.value;
  if (send_) send_(kMsgSort, id, ascending ? 1 : 0);
}

}  // namespace monitor
