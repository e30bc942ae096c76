// The column model of the monitor's lists: one ListColumns record per column a list can
// show, and GListColumns, their owning list in registration order, with the filter
// matcher and the filter description.
//
// Filters compare a row's text with the column's operand by operator 146..155 (equal,
// not equal, greater, greater or equal, less, less or equal, begins with, does not begin
// with, contains, does not contain). Date columns compare calendar days, numeric columns
// the leading decimal number, the others text by UTF-16 code units. Every comparison is
// an ordering (no "equal to everything" value), so the lists may sort with it.
//
// Not locked: the user-interface thread owns the model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "monitor/columnindex.h"

namespace monitor {

enum ColumnFlags : int {
  kColDefault = 1,     // shown in the default layout
  kColShown = 2,       // in the list now
  kColLocked = 4,      // cannot be removed from the list
  kColTextFilter = 8,  // operators 146..155
  kColNumberFilter = 16,
  kColEqualFilter = 32,  // 146 and 147, compared as text
  kColDateFilter = 64,
};
constexpr int kFilterFlags = kColTextFilter | kColNumberFilter | kColEqualFilter | kColDateFilter;

enum FilterOperator : int {
  kOpEqual = 146,
  kOpNotEqual = 147,
  kOpGreater = 148,
  kOpGreaterEqual = 149,
  kOpLess = 150,
  kOpLessEqual = 151,
  kOpBeginsWith = 152,
  kOpNotBeginsWith = 153,
  kOpContains = 154,
  kOpNotContains = 155,
};

// Strings of the filter description.
constexpr int kStrNoFilter = 157;
constexpr int kStrEmptyOperand = 158;
constexpr int kStrFilterAnd = 161;

constexpr size_t kCaptionMax = 127;
constexpr size_t kOperandMax = 255;

struct ListColumns {
  int id = -1;
  std::wstring caption;
  int defaultFormat = 0;  // 0 left, 1 right, 2 centre
  int defaultWidth = 0;
  int flags = 0;
  bool FilterEnabled = false;
  int CurOperator = kOpEqual;
  std::vector<std::wstring> operands;  // values offered by the filter dialog
  // Position of each operand, so that thousands of rows find theirs at once; only
  // AddOperand adds to the operands.
  std::unordered_map<std::wstring, int> operandIndex;
  std::wstring CurOperand;

  bool Filterable() const { return (flags & kFilterFlags) != 0; }
  bool Shown() const { return (flags & kColShown) != 0; }
  bool Locked() const { return (flags & kColLocked) != 0; }
  // The last operator the column's kind offers: 147, 151 or 155.
  int LastOperator() const;
};

// The language texts by string id.
using StringLookup = std::function<std::wstring(int id)>;

class GListColumns {
 public:
  GListColumns() = default;
  GListColumns(const GListColumns&) = delete;
  GListColumns& operator=(const GListColumns&) = delete;

  RecordIndex Add(std::unique_ptr<ListColumns> record);
  int Count() const { return static_cast<int>(records_.size()); }
  ListColumns* At(RecordIndex i) const;

  int FindOperand(RecordIndex column, const std::wstring& text) const;
  // The existing index, or the text appended; -1 for an invalid column.
  int AddOperand(RecordIndex column, const std::wstring& text);
  int FilterableCount() const;
  // The name of the column's operator; empty for an invalid column.
  std::wstring OperatorName(RecordIndex column, const StringLookup& strings) const;
  std::wstring FilterDescription(const StringLookup& strings) const;
  bool IsFilterable(RecordIndex column) const;
  bool AnyFilterActive() const;
  void ClearFilters();
  // Whether a row whose text in that column is value passes the column's filter.
  bool Matches(RecordIndex column, const std::wstring& value) const;

 private:
  std::vector<std::unique_ptr<ListColumns>> records_;
};

// The leading decimal number of a text (blanks, sign, digits, '.', exponent), 0 when none;
// never depends on the process locale.
double LeadingNumber(const std::wstring& text);
// A calendar date as days since 1970-01-01 (the date part only): "YYYY-MM-DD" (as the
// monitor prints dates, a time may follow) or "MM/DD/YYYY"; none for anything else or an
// impossible date.
std::optional<double> ParseFilterDate(const std::wstring& text);

}  // namespace monitor
