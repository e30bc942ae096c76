// A list pane's construction: caption, list, chooser bar and the drag of a chooser entry
// onto the header.
#include "monitor/listpane.h"

#include <algorithm>

#include "monitor/columnfilterdlg.h"

namespace monitor {

// strings_ takes over the parameter first, so chooser_ is built from the member and not from the
// moved-from argument. ctrl_ keeps company with list_ by address; list_ is declared before it and
// so is destroyed after it.
ListPane::ListPane(ui::Frame& frame, StringLookup strings, ViewMessage toView)
    : frame_(frame),
      strings_(std::move(strings)),
      toView_(std::move(toView)),
      chooser_(strings_, [this](int m, int w, int l) {
        // The chooser box and the header are brought up to date before the view hears of the
        // change.
        ChooserChanged();
        toView_(m, w, l);
      }),
      ctrl_(&list_, [this](int m, int w, int l) { toView_(m, w, l); }) {
  stack_.Add(captionControl_, false);
  stack_.Add(list_, true);
  captionControl_.OnPaint([this](ui::Canvas& canvas, const ui::Rect& rect) { caption_.Paint(canvas, rect); });
  captionControl_.SetFont(0, true);
  list_.SetHeaderHandler(this);
  ctrl_.SetFieldChooser(&chooser_);
  ctrl_.Header().SetFilterDialog([this](HeaderIndex index) { return OpenFilterDialog(index); });
  ctrl_.Header().toggleControlBar = [this](int bar) { frame_.ShowControlBar(bar, !frame_.ControlBarVisible(bar)); };
  chooserBox_.OnDrag([this](int item) { return BeginDrag(item); }, [this](int x, int y) { Dragging(x, y); },
                     [this](bool dropped) { EndDrag(dropped); });
}

// list_ is destroyed only after this body, so it must not keep a pointer to a handler whose own
// destruction has begun.
ListPane::~ListPane() { list_.SetHeaderHandler(nullptr); }

bool ListPane::OpenFilterDialog(HeaderIndex index, std::function<void(ui::Dialog&)> shown) {
  if (beforeFilterDialog_) beforeFilterDialog_();
  CColumnFilterDlg dialog(chooser_, index, strings_);
  const bool ok = dialog.DoModal(&frame_, std::move(shown));
  if (ok) list_.RefreshHeader();
  return ok;
}

int ListPane::FittedWidth(const ColumnSpec& column, const std::vector<std::wstring>& samples) const {
  // The caption beside the sort arrow and the filter box (with a pixel for rounding); a
  // cell text with its margins.
  constexpr int kHeaderExtras = CGFlatHeader::kCaptionExtras + 1, kCellMargins = 12;
  // The registered width is the lower bound. With a width of 60 and a sample 75 pixels wide the
  // result is 75 + 12 = 87, unless the caption needs more.
  int width = std::max(column.width, list_.HeaderTextWidth(strings_(column.id)) + kHeaderExtras);
  for (const std::wstring& text : samples) width = std::max(width, list_.TextWidth(text) + kCellMargins);
  return width;
}

void ListPane::SetupColumns(const std::wstring& listName, const std::vector<ColumnSpec>& columns, int barId,
                            nrXml* settings, TiXmlNode* node, const std::map<int, std::vector<std::wstring>>& samples) {
  ctrl_.Header().SetMenu(134, 0, barId);
  for (const ColumnSpec& c : columns) {
    const auto sample = samples.find(c.id);
    const int width = FittedWidth(c, sample != samples.end() ? sample->second : std::vector<std::wstring>{});
    chooser_.AddColumn(c.id, width, c.flags, c.format);
  }
  // The chooser bars float beside the frame, hidden until the header's menu shows them.
  const int caption = barId == kServerChooserBar ? kStrServerChooserBar : kStrJobChooserBar;
  const int offset = barId == kServerChooserBar ? 100 : 50;
  frame_.AddControlBar(barId, strings_(caption), chooserBox_, offset, offset);
  // All columns are registered by now, before Init receives the list and the saved layout.
  chooser_.Init(listName, &list_, settings, node);
  chooser_.RefreshChooser(false);
  ChooserChanged();
}

// The low byte comes first: 0x00FF8000 gives {0, 128, 255}.
ui::Rgb FromColorRef(uint32_t c) {
  return ui::Rgb{static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
                 static_cast<uint8_t>((c >> 16) & 0xFF)};
}

// Sets the look with an empty text; SetCaption supplies the text and asks for the redraw.
void ListPane::RaiseCaption() {
  caption_.Create(L"", kCaptionRaised);
  caption_.SetProperties(4, 0, 0);
  caption_.SetColors(ui::sys::kButtonFace, ui::sys::kButtonShadow, ui::sys::kWindow);
}

std::vector<int> ListPane::ShownColumnIds() {
  std::vector<int> ids;
  for (int i = 0; i < list_.ColumnCount(); ++i) ids.push_back(static_cast<int>(list_.ColumnData(i)));
  return ids;
}

bool ListPane::RowSelected(int row) {
  const std::vector<int> rows = list_.SelectedRows();
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

void ListPane::SetCaption(const std::wstring& text) {
  caption_.SetText(text);
  captionControl_.Refresh();
}

// The box lists the captions in ChooserItems order, and a drag hands an entry's position back to
// chooser_. If the box were not refilled after a change, that position could name another column.
void ListPane::ChooserChanged() {
  std::vector<std::wstring> captions;
  for (RecordIndex r : chooser_.ChooserItems()) captions.push_back(chooser_.Record(r)->caption);
  chooserBox_.SetItems(captions);
  list_.RefreshHeader();
}

void ListPane::DrawHeaderItem(ui::Canvas& canvas, int index, const ui::Rect& rect, bool pressed) {
  ctrl_.Header().DrawItem(canvas, HeaderIndex{index}, rect, pressed);
}

void ListPane::DrawHeaderBackground(ui::Canvas& canvas, const ui::Rect& rect) {
  ctrl_.Header().DrawBackground(canvas, rect);
}

bool ListPane::HeaderRelease(int x, int y) { return ctrl_.Header().OnLButtonUp(x, y); }

void ListPane::HeaderContextMenu(int x, int y) {
  CGFlatHeader& header = ctrl_.Header();
  if (!header.OnRButtonDown(x, y)) return;
  static constexpr int kItems[] = {kCmdSortAscending, kCmdSortDescending, 0,
                                   kCmdAlignLeft,     kCmdAlignCentre,    kCmdAlignRight,
                                   0,                 kCmdRemoveColumn,   kCmdToggleChooser,
                                   kCmdDefaultColumns, kCmdClearFilters};
  std::vector<ui::MenuItem> items;
  int position = 0;
  for (int id : kItems) {
    // Separators take no text: position counts only real commands, so kCmdAlignLeft, fourth in the
    // array, gets 62200 + 2 = 62202. A command inserted in the middle shifts the texts of those
    // after it.
    items.push_back(ui::MenuItem{id, id == 0 ? L"" : strings_(kStrHeaderMenuFirst + position)});
    if (id != 0) ++position;
  }
  const int chosen = ui::PopupMenu(items, [&header](int id, bool* checked, bool* enabled) {
    const MenuItemState s = header.ItemState(id);
    *checked = s.checked;
    *enabled = s.enabled;
  });
  if (chosen != 0) header.Command(chosen);
  list_.RefreshHeader();
}

// When chooser_ refuses the entry, no window is made. Dragging uses dragWindow_ untested, so it
// needs a BeginDrag that returned true and no EndDrag since.
bool ListPane::BeginDrag(int item) {
  if (!chooser_.BeginDrag(item)) return false;
  dragWindow_ = std::make_unique<ui::DragFeedback>();
  return true;
}

void ListPane::Dragging(int screenX, int screenY) {
  const ListColumns* record = chooser_.Record(chooser_.DraggedRecord());
  if (record == nullptr) return;
  // When the box reports no height for its first entry, the caption is drawn 20 pixels high.
  const int itemHeight = chooserBox_.ItemRect(0).h > 0 ? chooserBox_.ItemRect(0).h : 20;
  dragWindow_->ShowCaption(record->caption, chooserBox_.Bounds().w, itemHeight, screenX, screenY);
  int x = 0, y = 0;
  // Stays -1 while the pointer is off the header, meaning no place to drop.
  int drop = -1;
  if (list_.HeaderPointFromScreen(screenX, screenY, &x, &y)) {
    bool shown = false;
    int markerX = 0;
    // Besides the drop position this tells whether a marker is due and where, in header
    // coordinates, hence the conversion back to the screen below.
    drop = ctrl_.Header().SetHotDivider(x, y, &shown, &markerX);
    if (shown) {
      if (!dropMarker_) dropMarker_ = std::make_unique<ui::DragFeedback>();
      int sx = 0, sy = 0;
      list_.HeaderPointToScreen(markerX, list_.HeaderHeight() / 2, &sx, &sy);
      dropMarker_->ShowMarker(list_.HeaderHeight() + 20, sx, sy);
    } else {
      dropMarker_.reset();
    }
  } else {
    dropMarker_.reset();
  }
  // Reported on each move, -1 included: Dropped takes no position, so the last one given here is
  // what the pane has told chooser_. Leaving the header thus replaces an earlier position.
  chooser_.Dragging(drop);
}

// Both feedback windows go whether the drag ended in a drop or not, and before chooser_ acts on
// the outcome.
void ListPane::EndDrag(bool dropped) {
  dropMarker_.reset();
  dragWindow_.reset();
  if (dropped) {
    chooser_.Dropped();
  } else {
    chooser_.CancelDrag();
  }
}

}  // namespace monitor
