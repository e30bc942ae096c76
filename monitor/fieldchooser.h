// CGFieldChooser: the column chooser of a monitor list. It holds the list's column
// records (registration order), keeps the list control's columns and the chooser's own
// item list (the columns not shown) in step, and saves and loads the layout as
// "ColumnInfo_<list name>": one Column element per shown column in display order, with
// Header, Format, Width and, for filterable columns, CurOperand, FilterEnabled and
// CurOperator.
//
// The list control is reached through ui::ReportColumns (header indexes; each header
// item's data is its record id); the chooser's items carry record indexes; the messages
// to the view carry record ids.
//
// Not locked: the user-interface thread owns the chooser.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "monitor/listcolumns.h"
#include "monitor/monitorsettings.h"
#include "platform/ui/painter.h"

namespace monitor {

constexpr int kMsgColumnsChanged = 1124;
constexpr int kMsgSort = 1125;
constexpr int kMsgFilterChanged = 1126;

class CGFieldChooser : public CGSerial {
 public:
  // notify(message, wParam, lParam) reaches the list's view (1124 columns changed).
  using Notify = std::function<void(int message, int wParam, int lParam)>;
  CGFieldChooser(StringLookup strings, Notify notify);
  ~CGFieldChooser() override = default;
  CGFieldChooser(const CGFieldChooser&) = delete;
  CGFieldChooser& operator=(const CGFieldChooser&) = delete;

  virtual bool IsItemDisabled(RecordIndex) const { return false; }
  // Stores both, empties the list, loads the layout from the settings node (without
  // filters) or else makes the default layout.
  void Init(const std::wstring& listName, ui::ReportColumns* list, nrXml* settings, TiXmlNode* settingsNode);
  RecordIndex FindById(int id) const;
  RecordIndex FindByCaption(const std::wstring& text) const;
  // Registers a column; its caption is string captionId (at most 127 characters).
  RecordIndex AddColumn(int captionId, int width, int flags, int format);
  bool IsColumnAt(HeaderIndex index, int id) const { return IdAt(index) == id; }
  int IdAt(HeaderIndex index) const;
  RecordIndex RecordIndexAt(HeaderIndex index) const;
  bool IsLockedAt(HeaderIndex index) const;
  void RemoveColumnAt(HeaderIndex index);
  // Shows the record's column at that header position (nothing when invalid or shown).
  void InsertColumn(RecordIndex record, int position);
  int ShownCount() const;
  void RemoveAllColumns();
  bool DefaultLayout();
  bool IsDragging() const { return dragged_.valid(); }
  ListColumns* RecordAt(HeaderIndex index) const { return Record(RecordIndexAt(index)); }
  ListColumns* Record(RecordIndex index) const { return columns_.At(index); }
  ListColumns* RecordById(int id) const { return Record(FindById(id)); }
  bool IsFilterableAt(HeaderIndex index) const;
  // The record index when that column is shown with its filter on, else -1.
  RecordIndex FilteredIndexById(int id) const;
  // Loads ColumnInfo_<list name> below parent; false without it or when no known column
  // was named (the list is then as the elements left it).
  bool Load(nrXml& document, TiXmlNode* parent, bool withFilters);
  bool Save(nrXml& document, TiXmlNode* parent) override;

  // A list column with the record's caption and the given (or, with -1, default) format
  // and width, its header item's data the record id; the new header index.
  HeaderIndex InsertListColumn(int position, RecordIndex record, int format, int width);
  // The chooser's items anew (the records not shown); with notify, message 1124.
  void RefreshChooser(bool notify);
  const std::vector<RecordIndex>& ChooserItems() const { return items_; }

  // Dragging a chooser item onto the header: begin (false when nothing can be dragged),
  // the header's drop position while over it (-1 elsewhere), drop or cancel.
  bool BeginDrag(int chooserItem);
  void Dragging(int dropPosition) { dropPosition_ = dropPosition; }
  // Inserts the dragged column at the drop position (position 0 into an empty list; a
  // position below 1 is refused otherwise); true when it was inserted.
  bool Dropped();
  void CancelDrag();
  RecordIndex DraggedRecord() const { return dragged_; }

  GListColumns& Columns() { return columns_; }
  const std::wstring& ListName() const { return listName_; }
  ui::ReportColumns* List() const { return list_; }

 private:
  StringLookup strings_;
  Notify notify_;
  GListColumns columns_;
  std::wstring listName_;
  ui::ReportColumns* list_ = nullptr;
  std::vector<RecordIndex> items_;
  RecordIndex dragged_;
  int dropPosition_ = -1;
};

}  // namespace monitor
