// The column chooser: registration, the shown columns kept in step with the list, the drag
// of a caption onto the header, and the layout and filters read from and written to XML.
#include "monitor/fieldchooser.h"

namespace monitor {

CGFieldChooser::CGFieldChooser(StringLookup strings, Notify notify)
    : strings_(std::move(strings)), notify_(std::move(notify)) {}

// Columns have to be registered with AddColumn beforehand, because both Load and DefaultLayout
// show only registered records. list_ is set before RemoveAllColumns so that the new list is the
// one emptied. A saved layout that leaves the list without columns makes Load return false, and
// the default layout takes its place.
void CGFieldChooser::Init(const std::wstring& listName, ui::ReportColumns* list, nrXml* settings,
                          TiXmlNode* settingsNode) {
  listName_ = listName;
  list_ = list;
  items_.clear();
  RemoveAllColumns();
  if (settings == nullptr || settingsNode == nullptr || !Load(*settings, settingsNode, false)) DefaultLayout();
}

RecordIndex CGFieldChooser::FindById(int id) const {
  for (int i = 0; i < columns_.Count(); ++i) {
    if (columns_.At(RecordIndex{i})->id == id) return RecordIndex{i};
  }
  return RecordIndex{};
}

// Saved layouts name their columns by caption, so this match is exact: a layout written with other
// caption texts finds no record, and Load passes over those columns.
RecordIndex CGFieldChooser::FindByCaption(const std::wstring& text) const {
  for (int i = 0; i < columns_.Count(); ++i) {
    if (columns_.At(RecordIndex{i})->caption == text) return RecordIndex{i};
  }
  return RecordIndex{};
}

RecordIndex CGFieldChooser::AddColumn(int captionId, int width, int flags, int format) {
  auto record = std::make_unique<ListColumns>();
  record->id = captionId;
  record->caption = strings_(captionId).substr(0, kCaptionMax);
  record->defaultWidth = width;
  // The shown flag is masked out because a newly registered column is not in the list yet; the
  // methods that put it there set the flag.
  record->flags = flags & ~kColShown;
  record->defaultFormat = format;
  return columns_.Add(std::move(record));
}

int CGFieldChooser::IdAt(HeaderIndex index) const {
  if (list_ == nullptr || index.value < 0 || index.value >= list_->ColumnCount()) return -1;
  // The item data is the record id written by InsertListColumn. It stays with the column when
  // others are inserted or removed, which a header index does not.
  return static_cast<int>(list_->ColumnData(index.value));
}

RecordIndex CGFieldChooser::RecordIndexAt(HeaderIndex index) const {
  const int id = IdAt(index);
  return id < 0 ? RecordIndex{} : FindById(id);
}

bool CGFieldChooser::IsLockedAt(HeaderIndex index) const {
  const ListColumns* r = RecordAt(index);
  return r != nullptr && r->Locked();
}

bool CGFieldChooser::IsFilterableAt(HeaderIndex index) const {
  const ListColumns* r = RecordAt(index);
  return r != nullptr && r->Filterable();
}

RecordIndex CGFieldChooser::FilteredIndexById(int id) const {
  const RecordIndex i = FindById(id);
  const ListColumns* r = Record(i);
  // A hidden column keeps its filter settings, but they do not count until it is shown again.
  return (r != nullptr && r->Shown() && r->FilterEnabled) ? i : RecordIndex{};
}

void CGFieldChooser::RemoveColumnAt(HeaderIndex index) {
  // A record is found only through a non-null list_, so the delete below needs no test of its own.
  // Locked columns stay.
  ListColumns* r = RecordAt(index);
  if (r == nullptr || r->Locked()) return;
  r->flags &= ~kColShown;
  list_->DeleteColumn(index.value);
  RefreshChooser(true);
}

// Only the list control changes here. Callers set kColShown and refresh the chooser themselves,
// which lets DefaultLayout and Load add many columns and send one notification.
HeaderIndex CGFieldChooser::InsertListColumn(int position, RecordIndex record, int format, int width) {
  const ListColumns* r = Record(record);
  if (r == nullptr || list_ == nullptr) return HeaderIndex{};
  const int at = list_->InsertColumn(position, r->caption, format < 0 ? r->defaultFormat : format,
                                     width < 0 ? r->defaultWidth : width);
  if (at >= 0) list_->SetColumnData(at, r->id);
  return HeaderIndex{at};
}

void CGFieldChooser::InsertColumn(RecordIndex record, int position) {
  ListColumns* r = Record(record);
  if (r == nullptr || r->Shown()) return;
  // The flag has to be set before RefreshChooser, which builds the chooser's items from the
  // records without it.
  r->flags |= kColShown;
  InsertListColumn(position, record, -1, -1);
  RefreshChooser(true);
}

int CGFieldChooser::ShownCount() const {
  int n = 0;
  for (int i = 0; i < columns_.Count(); ++i) n += columns_.At(RecordIndex{i})->Shown() ? 1 : 0;
  return n;
}

void CGFieldChooser::RemoveAllColumns() {
  if (list_ != nullptr) {
    // Index 0 is deleted each time because the remaining columns move down. Locked columns go too,
    // and the chooser's items are left for the caller to refresh.
    for (int n = list_->ColumnCount(); n > 0; --n) list_->DeleteColumn(0);
  }
  for (int i = 0; i < columns_.Count(); ++i) columns_.At(RecordIndex{i})->flags &= ~kColShown;
}

bool CGFieldChooser::DefaultLayout() {
  RemoveAllColumns();
  int position = 0;
  for (int i = 0; i < columns_.Count(); ++i) {
    ListColumns* r = columns_.At(RecordIndex{i});
    if ((r->flags & kColDefault) == 0) continue;
    // position counts only the columns inserted: if records 0, 2 and 3 are default ones, they land
    // at 0, 1 and 2.
    InsertListColumn(position++, RecordIndex{i}, -1, -1);
    r->flags |= kColShown;
  }
  RefreshChooser(true);
  return true;
}

// Item numbers obtained before this call may name other records afterwards, since the items are
// rebuilt from the start.
void CGFieldChooser::RefreshChooser(bool notify) {
  items_.clear();
  for (int i = 0; i < columns_.Count(); ++i) {
    if (!columns_.At(RecordIndex{i})->Shown()) items_.push_back(RecordIndex{i});
  }
  if (notify && notify_) notify_(kMsgColumnsChanged, 0, 0);
}

bool CGFieldChooser::Save(nrXml& document, TiXmlNode* parent) {
  if (listName_.empty()) return true;
  TiXmlNode* info = document.AddItem(parent, (L"ColumnInfo_" + listName_).c_str());
  if (info == nullptr) return false;
  if (list_ == nullptr) return true;
  // Columns are written in display order, and Load inserts them in document order, so an
  // arrangement made by the user comes back on loading.
  for (int header : list_->ColumnOrder()) {
    TiXmlNode* column = document.AddItem(info, L"Column");
    if (column == nullptr) return false;
    // The cut to 256 characters matches the buffer in Load, which has room for 256 and the
    // terminator.
    const std::wstring text = list_->ColumnText(header).substr(0, 256);
    if (document.AddValue(column, L"Header", text.c_str()) == nullptr ||
        document.AddValue(column, L"Format", list_->ColumnFormat(header)) == nullptr ||
        document.AddValue(column, L"Width", list_->ColumnWidth(header)) == nullptr) {
      return false;
    }
    const ListColumns* r = RecordAt(HeaderIndex{header});
    if (r == nullptr || !r->Filterable()) continue;
    if (document.AddValue(column, L"CurOperand", r->CurOperand.c_str()) == nullptr ||
        document.AddValue(column, L"FilterEnabled", r->FilterEnabled) == nullptr ||
        document.AddValue(column, L"CurOperator", r->CurOperator) == nullptr) {
      return false;
    }
  }
  return true;
}

bool CGFieldChooser::Load(nrXml& document, TiXmlNode* parent, bool withFilters) {
  TiXmlNode* info = document.FindElement(parent, (L"ColumnInfo_" + listName_).c_str());
  // Without the element, the method returns before touching the list, so the columns on show stay
  // as they are.
  if (info == nullptr) return false;
  RemoveAllColumns();
  int position = 0;
  for (TiXmlElement* column = info->FirstChildElement("Column"); column != nullptr;
       column = column->NextSiblingElement("Column")) {
    wchar_t header[257] = {};
    int format = 0, width = 0;
    if (!document.GetValue(column, L"Header", header) || !document.GetValue(column, L"Format", &format) ||
        !document.GetValue(column, L"Width", &width)) {
      continue;
    }
    const RecordIndex record = FindByCaption(header);
    ListColumns* r = Record(record);
    // Unknown captions and repeats are skipped without using up a position: A, an unknown name, A,
    // B ends as A at 0 and B at 1.
    if (r == nullptr || r->Shown()) continue;
    InsertListColumn(position++, record, format, width);
    r->flags |= kColShown;
    if (!withFilters) continue;
    // Each filter value is read on its own, so one that is absent leaves the record's present
    // setting in place.
    wchar_t operand[kOperandMax + 1] = {};
    if (document.GetValue(column, L"CurOperand", operand)) r->CurOperand = operand;
    bool enabled = false;
    if (document.GetValue(column, L"FilterEnabled", &enabled)) r->FilterEnabled = enabled;
    int op = 0;
    if (document.GetValue(column, L"CurOperator", &op)) r->CurOperator = op;
  }
  RefreshChooser(true);
  return list_ != nullptr && list_->ColumnCount() > 0;
}

bool CGFieldChooser::BeginDrag(int chooserItem) {
  if (chooserItem < 0 || chooserItem >= static_cast<int>(items_.size())) return false;
  // The drag keeps the record index, not the item number, so refreshing the chooser's items
  // meanwhile does not change what is being dragged.
  const RecordIndex record = items_[static_cast<size_t>(chooserItem)];
  if (IsItemDisabled(record)) return false;
  dragged_ = record;
  dropPosition_ = -1;
  return true;
}

bool CGFieldChooser::Dropped() {
  const RecordIndex record = dragged_;
  const int position = dropPosition_;
  // The drag state is copied and then cleared before the checks, so a refused drop ends the drag
  // as well.
  CancelDrag();
  if (!record.valid() || list_ == nullptr) return false;
  int at = position;
  // An empty list takes the column at 0 whatever the drop position, even -1. Otherwise -1 (not
  // over the header) and 0 are both refused, so a drop cannot displace the first column.
  if (list_->ColumnCount() == 0) {
    at = 0;
  } else if (at < 1) {
    return false;
  }
  // This has to be read before InsertColumn, which sets the flag. A column that came on show
  // during the drag is not inserted twice, and the result is then false.
  const bool wasShown = Record(record) != nullptr && Record(record)->Shown();
  InsertColumn(record, at);
  return !wasShown;
}

void CGFieldChooser::CancelDrag() {
  dragged_ = RecordIndex{};
  dropPosition_ = -1;
}

}  // namespace monitor
