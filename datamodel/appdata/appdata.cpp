// Typed application data: variables and their ordered, owning collection.
#include "datamodel/appdata/appdata.h"

#include <cwchar>
#include <string>
#include <vector>

#include "foundation/core/textparse.h"
#include "foundation/core/wformat.h"

namespace {

// Copies text into out when it fits size characters, terminator included.
bool CopyOut(const wchar_t* text, wchar_t* out, size_t size) {
  // The test on n is strict because n leaves out the terminator: with size 4, "abc" (n = 3) fits
  // and "abcd" (n = 4) is refused. A size of 0 refuses even an empty text. The copy comes after
  // every check, so a refusal leaves out as it was.
  if (out == nullptr || text == nullptr) return false;
  const size_t n = std::wcslen(text);
  if (n >= size) return false;
  std::wmemcpy(out, text, n + 1);
  return true;
}

}  // namespace

// ---- Variables ----

nrAppDataBase::nrAppDataBase(const wchar_t* name, int32_t id) : id_(id) { SetVarName(name); }

void nrAppDataBase::SetVarName(const wchar_t* name) {
  if (name == nullptr || *name == 0) {
    name_ = QSString::CStr();
  } else {
    name_ = name;
  }
}

bool nrAppDataBase::operator==(const wchar_t* name) const {
  return name != nullptr && std::wcscmp(name_.Data(), name) == 0;
}

void nrAppDataStaticText::SetValue(unsigned int v) { value_ = fc::WFormat(L"%u", v).c_str(); }

// Four decimals are all that survive the trip through text: 0.00004 is stored as "0.0000", and
// GetdVal then has only that text to read.
void nrAppDataStaticText::SetValue(double v) { value_ = fc::WFormat(L"%.4f", v).c_str(); }

void nrAppDataStaticText::SetValue(int v) { value_ = fc::WFormat(L"%d", v).c_str(); }

void nrAppDataStaticText::SetValue(const wchar_t* v) {
  if (v == nullptr) {
    value_ = QSString::CStr();
  } else {
    value_ = v;
  }
}

// The number is parsed from the text at each call. No numeric copy is kept beside value_, so the
// two cannot drift apart, whichever SetValue wrote the text.
int nrAppDataStaticText::GetiVal() const { return static_cast<int>(CStrParse(value_.Data())); }

double nrAppDataStaticText::GetdVal() const {
  return static_cast<double>(CStrParse(value_.Data()));
}

unsigned int nrAppDataStaticText::GetuVal() const {
  return static_cast<uint32_t>(CStrParse(value_.Data()));
}

const wchar_t* nrAppDataList::GetItem(int index) const {
  if (index < 0 || index >= items_.Count()) return nullptr;
  return items_[index].text;
}

int nrAppDataList::AddItem(const wchar_t* text) {
  if (text == nullptr || *text == 0) return -1;
  const size_t n = std::wcslen(text);
  // The array holds 256 characters and one is needed for the terminator, so 255 characters pass
  // and 256 are refused.
  if (n >= sizeof(tag_AppDataListItem::text) / sizeof(wchar_t)) return -1;
  // The zero fill supplies the terminator, since the copy below moves only the n characters of the
  // text.
  tag_AppDataListItem item{};
  std::wmemcpy(item.text, text, n);
  return items_.Add(&item, 1);
}

// ---- Collection ----

nrAppDataCollection::~nrAppDataCollection() { Reset(); }

void nrAppDataCollection::Delete(int index, int n) {
  if (index < 0 || n < 0 || index >= Count()) return;
  // The sum is taken in 64 bits because index + n may not fit an int: with 5 variables, index 3
  // and n 2147483647 give 2147483650, which is above 5, so end becomes 5. The int sum is formed
  // only once it is known to be within the count.
  const int end = (static_cast<int64_t>(index) + n > Count()) ? Count() : index + n;
  for (int i = index; i < end; ++i) {
    // The variable is deleted before its slot goes, and the slot is set to null so that the list
    // holds no dangling pointer while the base class removes the range.
    delete (*this)[i];
    (*this)[i] = nullptr;
  }
  // The qualified name is needed: a plain Delete(index, n) would call this override again without
  // end.
  gList<nrAppDataBase*, 0>::Delete(index, n);
}

nrAppDataBase* nrAppDataCollection::NewItem(farmcore_type type, const wchar_t* name, int32_t id) {
  // The kind given here must match what GetType of the created class returns, because readers
  // choose their static_cast by GetType. The caller owns the new object until it hands it to
  // AddVar.
  switch (type) {
    case FARMCORE_TYPE_TEXT:
      return new nrAppDataText(name, id);
    case FARMCORE_TYPE_STATIC:
      return new nrAppDataStaticText(name, id);
    case FARMCORE_TYPE_BOOL:
      return new nrAppDataBool(name, id);
    case FARMCORE_TYPE_LIST:
      return new nrAppDataList(name, id);
    default:
      return nullptr;
  }
}

int nrAppDataCollection::AddVar(nrAppDataBase* var) {
  if (var == nullptr) return -1;
  const int count = gList<nrAppDataBase*, 0>::Add(&var, 1);
  // Ownership passes to AddVar even on failure, so a caller must not use or delete var after a
  // result of -1. On success the result is a count: the first variable added to an empty
  // collection gives 1 and sits at position 0.
  if (count < 0) delete var;
  return count;
}

nrAppDataBase* nrAppDataCollection::Var(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return (*this)[index];
}

int nrAppDataCollection::FindVarById(int32_t id) const {
  for (int i = 0; i < Count(); ++i) {
    const nrAppDataBase* var = (*this)[i];
    // A null entry is skipped but still counts as a position. Looking for kNoAppDataId finds the
    // first variable that was given no identifier.
    if (var != nullptr && *var == id) return i;
  }
  return -1;
}

int nrAppDataCollection::FindVar(const wchar_t* name) const {
  if (name == nullptr) return -1;
  for (int i = 0; i < Count(); ++i) {
    const nrAppDataBase* var = (*this)[i];
    if (var != nullptr && *var == name) return i;
  }
  return -1;
}

int nrAppDataCollection::AddStatic(const wchar_t* name, const wchar_t* value, int32_t id) {
  if (name == nullptr || *name == 0) return -1;
  // The cast is unchecked here and in the other adding methods. NewItem is virtual, so an override
  // must still return a non-null object of the class that belongs to the kind asked for.
  auto* var = static_cast<nrAppDataStaticText*>(NewItem(FARMCORE_TYPE_STATIC, name, id));
  if (value != nullptr) var->SetValue(value);
  return AddVar(var);
}

int nrAppDataCollection::AddText(const wchar_t* name, unsigned int value, int32_t id) {
  if (name == nullptr || *name == 0) return -1;
  auto* var = static_cast<nrAppDataText*>(NewItem(FARMCORE_TYPE_TEXT, name, id));
  var->SetValue(value);
  return AddVar(var);
}

int nrAppDataCollection::AddText(const wchar_t* name, double value, int32_t id) {
  if (name == nullptr || *name == 0) return -1;
  auto* var = static_cast<nrAppDataText*>(NewItem(FARMCORE_TYPE_TEXT, name, id));
  var->SetValue(value);
  return AddVar(var);
}

int nrAppDataCollection::AddText(const wchar_t* name, int value, int32_t id) {
  if (name == nullptr || *name == 0) return -1;
  auto* var = static_cast<nrAppDataText*>(NewItem(FARMCORE_TYPE_TEXT, name, id));
  var->SetValue(value);
  return AddVar(var);
}

int nrAppDataCollection::AddText(const wchar_t* name, const wchar_t* value, int32_t id) {
  // A null value is refused before anything is created, so there is no variable to release.
  // AddStatic differs: it accepts a null value and adds the variable with an empty text.
  if (name == nullptr || *name == 0 || value == nullptr) return -1;
  auto* var = static_cast<nrAppDataText*>(NewItem(FARMCORE_TYPE_TEXT, name, id));
  var->SetValue(value);
  return AddVar(var);
}

int nrAppDataCollection::AddList(const wchar_t* name, const wchar_t* items, int selected,
                                 int32_t id) {
  if (name == nullptr || *name == 0 || items == nullptr || *items == 0) return -1;
  auto* var = static_cast<nrAppDataList*>(NewItem(FARMCORE_TYPE_LIST, name, id));
  // nrRover works on a writable buffer, so it gets a copy, terminator included, and the caller's
  // constant text stays untouched. The copy may go at the end of the method because AddItem stores
  // the characters of each piece.
  std::vector<wchar_t> text(items, items + std::wcslen(items) + 1);
  nrRover rover(text.data(), L'!');
  // Empty pieces are refused by AddItem, so they give no item.
  for (wchar_t* piece = rover.Next(); piece != nullptr; piece = rover.Next()) var->AddItem(piece);
  // The index counts the items kept, not the pieces of the input: "a!!b" gives a at 0 and b at 1,
  // so selected = 1 means b. A piece that AddItem refuses for its length shifts the later items in
  // the same way.
  var->SetSelected(selected);
  return AddVar(var);
}

int nrAppDataCollection::AddBoolean(const wchar_t* name, bool value, const wchar_t* trueName,
                                    const wchar_t* falseName, int32_t id) {
  if (name == nullptr || *name == 0) return -1;
  auto* var = static_cast<nrAppDataBool*>(NewItem(FARMCORE_TYPE_BOOL, name, id));
  var->SetValue(value);
  if (trueName != nullptr) var->SetTrueName(trueName);
  if (falseName != nullptr) var->SetFalseName(falseName);
  return AddVar(var);
}

bool nrAppDataCollection::TextOf(const nrAppDataBase* var, QSString::CStr& out) {
  if (var == nullptr) return false;
  switch (var->GetType()) {
    case FARMCORE_TYPE_TEXT:
    case FARMCORE_TYPE_STATIC:
      // The cast serves both kinds, because nrAppDataText derives from nrAppDataStaticText.
      out = static_cast<const nrAppDataStaticText*>(var)->GetValue();
      return true;
    case FARMCORE_TYPE_BOOL: {
      const auto* b = static_cast<const nrAppDataBool*>(var);
      out = b->GetValue() ? b->GetTrueName() : b->GetFalseName();
      return true;
    }
    case FARMCORE_TYPE_LIST: {
      const auto* list = static_cast<const nrAppDataList*>(var);
      const wchar_t* item = list->GetItem(list->GetSelected());
      // An empty list, or a selection outside the items, ends here with out not assigned.
      if (item == nullptr) return false;
      out = item;
      return true;
    }
    default:
      return false;
  }
}

bool nrAppDataCollection::GetValue(int index, wchar_t* out, size_t size) const {
  if (out == nullptr) return false;
  QSString::CStr text;
  // Var turns a bad position into null and TextOf turns null into false, so a failed name or
  // identifier search, which passes -1, needs no check of its own.
  if (!TextOf(Var(index), text)) return false;
  return CopyOut(text.Data(), out, size);
}

bool nrAppDataCollection::GetValue(int index, bool* out) const {
  const nrAppDataBase* var = Var(index);
  if (out == nullptr || var == nullptr || var->GetType() != FARMCORE_TYPE_BOOL) return false;
  *out = static_cast<const nrAppDataBool*>(var)->GetValue();
  return true;
}

bool nrAppDataCollection::GetValue(int index, int* out) const {
  const nrAppDataBase* var = Var(index);
  if (out == nullptr || var == nullptr) return false;
  if (var->GetType() == FARMCORE_TYPE_LIST) {
    *out = static_cast<const nrAppDataList*>(var)->GetSelected();
    return true;
  }
  // Static text is left out of the numeric reads: a static variable holding "5" gives its text but
  // returns false here.
  if (var->GetType() == FARMCORE_TYPE_TEXT) {
    *out = static_cast<const nrAppDataText*>(var)->GetiVal();
    return true;
  }
  return false;
}

bool nrAppDataCollection::GetValue(int index, double* out) const {
  const nrAppDataBase* var = Var(index);
  if (out == nullptr || var == nullptr) return false;
  if (var->GetType() == FARMCORE_TYPE_LIST) {
    *out = static_cast<const nrAppDataList*>(var)->GetSelected();
    return true;
  }
  if (var->GetType() == FARMCORE_TYPE_TEXT) {
    *out = static_cast<const nrAppDataText*>(var)->GetdVal();
    return true;
  }
  return false;
}

bool nrAppDataCollection::GetValue(int index, unsigned int* out) const {
  const nrAppDataBase* var = Var(index);
  if (out == nullptr || var == nullptr) return false;
  // The index is converted as it stands, so a selection of -1 is delivered as 4294967295.
  if (var->GetType() == FARMCORE_TYPE_LIST) {
    *out = static_cast<unsigned int>(static_cast<const nrAppDataList*>(var)->GetSelected());
    return true;
  }
  if (var->GetType() == FARMCORE_TYPE_TEXT) {
    *out = static_cast<const nrAppDataText*>(var)->GetuVal();
    return true;
  }
  return false;
}

// Only the first variable of that name is tried. If its kind gives no number the result is false,
// even when a later variable with the same name would give one.
bool nrAppDataCollection::GetValue(const wchar_t* name, unsigned int* out) const {
  return GetValue(FindVar(name), out);
}
bool nrAppDataCollection::GetValue(const wchar_t* name, double* out) const {
  return GetValue(FindVar(name), out);
}
bool nrAppDataCollection::GetValue(const wchar_t* name, int* out) const {
  return GetValue(FindVar(name), out);
}
bool nrAppDataCollection::GetValue(const wchar_t* name, bool* out) const {
  return GetValue(FindVar(name), out);
}
bool nrAppDataCollection::GetValue(const wchar_t* name, wchar_t* out, size_t size) const {
  return GetValue(FindVar(name), out, size);
}
bool nrAppDataCollection::GetValueById(int32_t id, unsigned int* out) const {
  return GetValue(FindVarById(id), out);
}
bool nrAppDataCollection::GetValueById(int32_t id, double* out) const {
  return GetValue(FindVarById(id), out);
}
bool nrAppDataCollection::GetValueById(int32_t id, int* out) const {
  return GetValue(FindVarById(id), out);
}
bool nrAppDataCollection::GetValueById(int32_t id, bool* out) const {
  return GetValue(FindVarById(id), out);
}
bool nrAppDataCollection::GetValueById(int32_t id, wchar_t* out, size_t size) const {
  return GetValue(FindVarById(id), out, size);
}

bool nrAppDataCollection::GetSelected(int index, int* selected, wchar_t* text,
                                      size_t size) const {
  const nrAppDataBase* var = Var(index);
  if (selected == nullptr || var == nullptr || var->GetType() != FARMCORE_TYPE_LIST) return false;
  const auto* list = static_cast<const nrAppDataList*>(var);
  *selected = list->GetSelected();
  // The index has already been delivered at this point. With 3 items and a selection of 7,
  // *selected is 7 and the result is false. A text too long for the buffer also gives false with
  // *selected set, so false alone does not mean that nothing was written.
  const wchar_t* item = list->GetItem(*selected);
  if (item == nullptr) return false;
  if (text != nullptr) return CopyOut(item, text, size);
  return true;
}

bool nrAppDataCollection::GetSelected(const wchar_t* name, int* selected, wchar_t* text,
                                      size_t size) const {
  return GetSelected(FindVar(name), selected, text, size);
}

bool nrAppDataCollection::GetSelectedById(int32_t id, int* selected, wchar_t* text,
                                          size_t size) const {
  return GetSelected(FindVarById(id), selected, text, size);
}

bool nrAppDataCollection2::GetValue(const wchar_t* name, QSString::CStr* out) const {
  if (name == nullptr || out == nullptr) return false;
  QSString::CStr text;
  // The text goes into a local first, so *out changes only on success. A list variable whose
  // selection is not a valid item also fails here, although its name was found.
  if (!TextOf(Var(FindVar(name)), text)) return false;
  *out = text;
  return true;
}
