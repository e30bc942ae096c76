// One list pane of the monitor on the ui layer: the caption bar (CGCaption in a drawn
// control) above the owner-drawn list (CGListCtrl on a ui::ReportList with its flat
// header), the column chooser (CGFieldChooser) with its list box in a floating control
// bar, and the drag of a column from that list box onto the header with its feedback
// windows. The job list and server list views are built on it; it passes the list's
// messages (1124 columns changed, 1125 sort, 1126 filter changed) to the view.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/caption.h"
#include "monitor/fieldchooser.h"
#include "monitor/flatheader.h"
#include "platform/ui/ui.h"

namespace monitor {

// Column registration: caption string id, default width, flags, alignment.
struct ColumnSpec {
  int id, width, flags, format;
};

// Header context menu 134, sub-menu 0: item texts are strings 62200 + position.
constexpr int kStrHeaderMenuFirst = 62200;
// The column chooser bars of the server list (104) and the job list (102), their captions.
constexpr int kServerChooserBar = 104;
constexpr int kStrServerChooserBar = 61310;
constexpr int kStrJobChooserBar = 61311;

// A COLORREF (0x00BBGGRR) as the ui layer's colour.
ui::Rgb FromColorRef(uint32_t colorRef);

class ListPane : public ui::HeaderHandler {
 public:
  using ViewMessage = std::function<void(int message, int wParam, int lParam)>;
  ListPane(ui::Frame& frame, StringLookup strings, ViewMessage toView);
  ~ListPane() override;
  ListPane(const ListPane&) = delete;
  ListPane& operator=(const ListPane&) = delete;

  // The caption (style flags, frame width, colours) and the columns; the chooser bar
  // (control bar barId) is added to the frame; the layout comes from settings (node may
  // be null: the default layout).
  // A column's default width grows to fit its caption (with the header's sort arrow and
  // filter box) and the widest of its sample texts in the list's font; widths saved in the
  // settings stay as they were.
  void SetupColumns(const std::wstring& listName, const std::vector<ColumnSpec>& columns, int barId,
                    nrXml* settings, TiXmlNode* node, const std::map<int, std::vector<std::wstring>>& samples = {});
  // The default width of a column as SetupColumns gives it.
  int FittedWidth(const ColumnSpec& column, const std::vector<std::wstring>& samples) const;
  void SetCaption(const std::wstring& text);
  // A control (the server list's tab strip) between the caption and the list.
  void AddUnderCaption(ui::Control& control) { stack_.Insert(1, control, false); }
  // The lists' caption look: raised frame 4 pixels wide in the button colours.
  void RaiseCaption();
  // Runs before a column's filter dialog reads the chooser's values: a list whose values are
  // still being collected finishes collecting them there, so that the dialog offers them all.
  void SetBeforeFilterDialog(std::function<void()> before) { beforeFilterDialog_ = std::move(before); }
  // The filter dialog of the column at a header position, as a click on its filter box
  // opens it (shown runs once the dialog is up); true after OK.
  bool OpenFilterDialog(HeaderIndex index, std::function<void(ui::Dialog&)> shown = {});
  // The column string ids in header order, and whether a row is selected.
  std::vector<int> ShownColumnIds();
  bool RowSelected(int row);

  ui::Control& Root() { return stack_; }
  ui::ReportList& List() { return list_; }
  CGListCtrl& Ctrl() { return ctrl_; }
  CGFieldChooser& Chooser() { return chooser_; }
  CGCaption& Caption() { return caption_; }
  ui::DragList& ChooserBox() { return chooserBox_; }

  // ui::HeaderHandler
  void DrawHeaderItem(ui::Canvas& canvas, int index, const ui::Rect& rect, bool pressed) override;
  void DrawHeaderBackground(ui::Canvas& canvas, const ui::Rect& rect) override;
  bool HeaderPress(int x, int y) override { return ctrl_.Header().OnLButtonDown(x, y); }
  bool HeaderRelease(int x, int y) override;
  void HeaderClicked(int index) override { ctrl_.OnHeaderClick(HeaderIndex{index}, 0); }
  void HeaderContextMenu(int x, int y) override;

  // The chooser drag, as the drag list reports it (screen coordinates).
  bool BeginDrag(int item);
  void Dragging(int screenX, int screenY);
  void EndDrag(bool dropped);

 private:
  void ChooserChanged();

  ui::Frame& frame_;
  StringLookup strings_;
  ViewMessage toView_;
  std::function<void()> beforeFilterDialog_;
  ui::Stack stack_;
  ui::DrawnControl captionControl_{24};
  ui::ReportList list_;
  ui::DragList chooserBox_;
  CGCaption caption_;
  CGFieldChooser chooser_;
  CGListCtrl ctrl_;
  std::unique_ptr<ui::DragFeedback> dragWindow_;
  std::unique_ptr<ui::DragFeedback> dropMarker_;
};

}  // namespace monitor
