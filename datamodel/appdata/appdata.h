// Typed application data: the named, typed settings of a job that a job type offers for
// display and editing.
//
// A variable (nrAppDataBase and its four kinds) has a name, which is the label a user
// sees and the key for lookups by name, and an identifier (kNoAppDataId for a variable
// that was given none). nrAppDataCollection keeps the variables of one job in order and
// owns them: removing them is the collection's destructor's job, which deletes every
// variable it holds. A job type fills a collection with its variables (GetAppData of its
// application information) and takes the edited values back (SetAppData); a host's
// settings dialog shows each variable by its kind and writes edited values back into the
// variables themselves. Variables have no stored form of their own.
//
// Positions and identifiers: a position is an index into the collection; an identifier
// is a signed 32-bit value. Both are int-sized here, so the identifier forms carry the
// suffix "ById" and can never be picked by accident for a position (or the reverse).
//
// Numbers held as text are written in the "C" form ("%u", "%.4f", "%d") and read back
// without regard to any locale, so 2.5 is stored as "2.5000" and reads as 2.5 whatever
// locale a host program has set.
//
// Text outputs into caller buffers take the buffer's size in characters: a text that
// does not fit (terminator included) is refused (false, buffer unchanged) rather than cut
// or overrun. The CStr form of nrAppDataCollection2 has no limit.
//
// Thread safety: none; a collection and its variables belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/core/cstr.h"
#include "foundation/core/glist.h"

// The kinds of variable, as returned by GetType().
enum farmcore_type : int32_t {
  FARMCORE_TYPE_BASE = 0,    // plain variable without a value
  FARMCORE_TYPE_TEXT = 1,    // editable text (numbers are held as text)
  FARMCORE_TYPE_STATIC = 2,  // read-only text
  FARMCORE_TYPE_BOOL = 3,    // yes/no choice with two display names
  FARMCORE_TYPE_LIST = 4,    // choice of one item from a list of texts
};

// The identifier of a variable that was given none.
constexpr int32_t kNoAppDataId = 0x7FFFFFFF;

class nrAppDataBase {
 public:
  nrAppDataBase() = default;
  nrAppDataBase(const wchar_t* name, int32_t id);
  nrAppDataBase(const nrAppDataBase& other) = default;
  nrAppDataBase& operator=(const nrAppDataBase& other) = default;
  virtual ~nrAppDataBase() = default;

  virtual farmcore_type GetType() const { return FARMCORE_TYPE_BASE; }
  virtual int32_t GetID() const { return id_; }
  virtual void SetID(int32_t id) { id_ = id; }
  virtual const wchar_t* GetVarName() const { return name_.Data(); }
  // A null name leaves the name empty.
  virtual void SetVarName(const wchar_t* name);
  // Identifier equal.
  virtual bool operator==(int32_t id) const { return id_ == id; }
  // Name equal, exactly and case-sensitively (a null name matches nothing).
  virtual bool operator==(const wchar_t* name) const;

 private:
  QSString::CStr name_;
  int32_t id_ = kNoAppDataId;
};

// Read-only text; the base of the editable text.
class nrAppDataStaticText : public nrAppDataBase {
 public:
  nrAppDataStaticText() = default;
  nrAppDataStaticText(const wchar_t* name, int32_t id) : nrAppDataBase(name, id) {}
  nrAppDataStaticText(const nrAppDataStaticText& other) = default;
  nrAppDataStaticText& operator=(const nrAppDataStaticText& other) = default;

  farmcore_type GetType() const override { return FARMCORE_TYPE_STATIC; }
  virtual const wchar_t* GetValue() const { return value_.Data(); }
  virtual void SetValue(unsigned int v);  // "%u"
  virtual void SetValue(double v);        // "%.4f": 2.5 becomes 2.5000
  virtual void SetValue(int v);           // "%d"
  virtual void SetValue(const wchar_t* v);  // as given (null: empty)
  // The text as a signed decimal after leading blanks; 0 when it does not start with one.
  virtual int GetiVal() const;
  // The text as a floating-point number, "." as the decimal point whatever the locale.
  virtual double GetdVal() const;
  // The text as an unsigned decimal.
  virtual unsigned int GetuVal() const;

 private:
  QSString::CStr value_;
};

class nrAppDataText : public nrAppDataStaticText {
 public:
  nrAppDataText() = default;
  nrAppDataText(const wchar_t* name, int32_t id) : nrAppDataStaticText(name, id) {}
  nrAppDataText(const nrAppDataText& other) = default;
  nrAppDataText& operator=(const nrAppDataText& other) = default;

  farmcore_type GetType() const override { return FARMCORE_TYPE_TEXT; }
};

class nrAppDataBool : public nrAppDataBase {
 public:
  nrAppDataBool() = default;
  nrAppDataBool(const wchar_t* name, int32_t id) : nrAppDataBase(name, id) {}
  nrAppDataBool(const nrAppDataBool& other) = default;
  nrAppDataBool& operator=(const nrAppDataBool& other) = default;

  farmcore_type GetType() const override { return FARMCORE_TYPE_BOOL; }
  virtual bool GetValue() const { return value_; }
  virtual void SetValue(bool v) { value_ = v; }
  virtual const wchar_t* GetTrueName() const { return trueName_.Data(); }
  virtual const wchar_t* GetFalseName() const { return falseName_.Data(); }
  virtual void SetTrueName(const wchar_t* name) { trueName_ = name; }
  virtual void SetFalseName(const wchar_t* name) { falseName_ = name; }

 private:
  bool value_ = false;
  QSString::CStr trueName_{L"1"};
  QSString::CStr falseName_{L"0"};
};

// One item of a list variable: at most 255 characters.
struct tag_AppDataListItem {
  wchar_t text[256];
};

class nrAppDataList : public nrAppDataBase {
 public:
  nrAppDataList() = default;
  nrAppDataList(const wchar_t* name, int32_t id) : nrAppDataBase(name, id) {}
  // List variables are not copied.
  nrAppDataList(const nrAppDataList&) = delete;
  nrAppDataList& operator=(const nrAppDataList&) = delete;

  farmcore_type GetType() const override { return FARMCORE_TYPE_LIST; }
  virtual int Count() const { return items_.Count(); }
  // Null when index is negative or not below the count.
  virtual const wchar_t* GetItem(int index) const;
  // Appends an item and returns the new item count; -1 for a null or empty text, for a
  // text of more than 255 characters, or when the list cannot grow.
  virtual int AddItem(const wchar_t* text);
  // The selected index is not checked against the items.
  virtual int GetSelected() const { return selected_; }
  virtual void SetSelected(int index) { selected_ = index; }

 private:
  gList<tag_AppDataListItem, 0> items_;
  int selected_ = 0;
};

// An ordered, owning list of variables. Every adding operation returns -1 when name is
// null or empty, otherwise the new count (the variable's position is the result minus 1),
// or -1 when the list cannot grow. Names and identifiers are not checked for uniqueness.
class nrAppDataCollection : public gList<nrAppDataBase*, 0> {
 public:
  nrAppDataCollection() = default;
  ~nrAppDataCollection() override;
  nrAppDataCollection(const nrAppDataCollection&) = delete;
  nrAppDataCollection& operator=(const nrAppDataCollection&) = delete;

  // A new variable of kind 1 to 4 (not added); null for any other kind.
  virtual nrAppDataBase* NewItem(farmcore_type type, const wchar_t* name, int32_t id);
  // Position of the first variable with that identifier (name); -1 when none.
  virtual int FindVarById(int32_t id) const;
  virtual int FindVar(const wchar_t* name) const;

  // A read-only text; its value is set only when value is not null.
  virtual int AddStatic(const wchar_t* name, const wchar_t* value, int32_t id = kNoAppDataId);
  // Editable texts: "%u", "%.4f", "%d", or the text (-1 when value is null).
  virtual int AddText(const wchar_t* name, unsigned int value, int32_t id = kNoAppDataId);
  virtual int AddText(const wchar_t* name, double value, int32_t id = kNoAppDataId);
  virtual int AddText(const wchar_t* name, int value, int32_t id = kNoAppDataId);
  virtual int AddText(const wchar_t* name, const wchar_t* value, int32_t id = kNoAppDataId);
  // A choice from the '!'-separated items (empty pieces give no item); -1 when items is
  // null or empty.
  virtual int AddList(const wchar_t* name, const wchar_t* items, int selected,
                      int32_t id = kNoAppDataId);
  // A yes/no choice; the display names are set only where given ("1" and "0" otherwise).
  virtual int AddBoolean(const wchar_t* name, bool value, const wchar_t* trueName,
                         const wchar_t* falseName, int32_t id = kNoAppDataId);
  // Appends a variable made with NewItem (the collection takes it over); the new count,
  // or -1 (the variable is then deleted).
  int AddVar(nrAppDataBase* var);
  // Removes variables and deletes them: the collection owns what it holds.
  void Delete(int index, int n) override;

  // Reading by position. False when the position is out of range or the kind does not
  // give that type of value:
  //  - text: kinds 1 and 2 their value, kind 3 the true or false name, kind 4 the selected
  //    item (false when the selection is not a valid item); size is out's size in
  //    characters, and a text that does not fit is refused;
  //  - bool: kind 3;
  //  - int, unsigned: kind 4 the selected index, kind 1 its text as a number;
  //  - double: kind 4 the selected index, kind 1 its text as a number.
  virtual bool GetValue(int index, unsigned int* out) const;
  virtual bool GetValue(int index, double* out) const;
  virtual bool GetValue(int index, int* out) const;
  virtual bool GetValue(int index, bool* out) const;
  virtual bool GetValue(int index, wchar_t* out, size_t size) const;
  // Reading by name and by identifier: the first matching variable, then as above.
  virtual bool GetValue(const wchar_t* name, unsigned int* out) const;
  virtual bool GetValue(const wchar_t* name, double* out) const;
  virtual bool GetValue(const wchar_t* name, int* out) const;
  virtual bool GetValue(const wchar_t* name, bool* out) const;
  virtual bool GetValue(const wchar_t* name, wchar_t* out, size_t size) const;
  virtual bool GetValueById(int32_t id, unsigned int* out) const;
  virtual bool GetValueById(int32_t id, double* out) const;
  virtual bool GetValueById(int32_t id, int* out) const;
  virtual bool GetValueById(int32_t id, bool* out) const;
  virtual bool GetValueById(int32_t id, wchar_t* out, size_t size) const;

  // List variables: *selected receives the selected index whenever the variable is a
  // list; the item's text is copied into text (when not null and it fits size) and the
  // result is true only when the selection is a valid item.
  virtual bool GetSelected(int index, int* selected, wchar_t* text, size_t size) const;
  virtual bool GetSelected(const wchar_t* name, int* selected, wchar_t* text, size_t size) const;
  virtual bool GetSelectedById(int32_t id, int* selected, wchar_t* text, size_t size) const;

  // The variable at a position, null when out of range.
  nrAppDataBase* Var(int index) const;

 protected:
  // The text form of a variable's value (kinds 1 to 4); false when it has none.
  static bool TextOf(const nrAppDataBase* var, QSString::CStr& out);
};

class nrAppDataCollection2 : public nrAppDataCollection {
 public:
  // The text form of GetValue, without a length limit; false when name or out is null or
  // no variable has that name.
  virtual bool GetValue(const wchar_t* name, QSString::CStr* out) const;
  using nrAppDataCollection::GetValue;
};
