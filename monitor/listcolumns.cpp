// The column records of a list: lookup, filter operands, operators and the filter test.
#include "monitor/listcolumns.h"

#include <charconv>
#include <cmath>

#include "foundation/core/textcodec.h"
#include "monitor/monitortext.h"

namespace monitor {

// The equal-only kind is tested first, so a column carrying it beside a number or date flag still
// ends at 147. A column without a filter flag also gets 155; Matches lets its rows pass by a later
// test.
int ListColumns::LastOperator() const {
  if ((flags & kColEqualFilter) != 0) return kOpNotEqual;
  if ((flags & (kColNumberFilter | kColDateFilter)) != 0) return kOpLessEqual;
  return kOpNotContains;
}

// Takes ownership and returns the record's position. The record must not be null: FilterableCount,
// AnyFilterActive and ClearFilters dereference each one untested.
RecordIndex GListColumns::Add(std::unique_ptr<ListColumns> record) {
  records_.push_back(std::move(record));
  return RecordIndex{Count() - 1};
}

ListColumns* GListColumns::At(RecordIndex i) const {
  if (i.value < 0 || i.value >= Count()) return nullptr;
  return records_[static_cast<size_t>(i.value)].get();
}

// Exact match on the whole text; -1 means an unknown text or an invalid column. A text longer than
// kOperandMax is never found, as AddOperand stores it cut.
int GListColumns::FindOperand(RecordIndex column, const std::wstring& text) const {
  const ListColumns* r = At(column);
  if (r == nullptr) return -1;
  const auto it = r->operandIndex.find(text);
  return it != r->operandIndex.end() ? it->second : -1;
}

int GListColumns::AddOperand(RecordIndex column, const std::wstring& text) {
  ListColumns* r = At(column);
  if (r == nullptr) return -1;
  // Cut before the search, so that the lookup uses the stored form: a 300-character text is kept
  // as its first 255, and adding it again finds that entry instead of appending a second.
  const std::wstring kept = text.substr(0, kOperandMax);
  const int found = FindOperand(column, kept);
  if (found >= 0) return found;
  r->operands.push_back(kept);
  const int at = static_cast<int>(r->operands.size()) - 1;
  r->operandIndex.emplace(kept, at);
  return at;
}

int GListColumns::FilterableCount() const {
  int n = 0;
  for (const auto& r : records_) n += r->Filterable() ? 1 : 0;
  return n;
}

// Operator numbers double as string ids: kOpContains is looked up as string 154.
std::wstring GListColumns::OperatorName(RecordIndex column, const StringLookup& strings) const {
  const ListColumns* r = At(column);
  if (r == nullptr) return L"";
  return strings(r->CurOperator);
}

std::wstring GListColumns::FilterDescription(const StringLookup& strings) const {
  std::wstring out;
  for (int i = 0; i < Count(); ++i) {
    const ListColumns& r = *records_[static_cast<size_t>(i)];
    if (!r.Shown() || !r.Filterable() || !r.FilterEnabled) continue;
    if (!out.empty()) out += L" " + strings(kStrFilterAnd) + L" ";
    out += r.caption + L" " + strings(r.CurOperator) + L" " +
           (r.CurOperand.empty() ? strings(kStrEmptyOperand) : r.CurOperand);
  }
  return out.empty() ? strings(kStrNoFilter) : out;
}

bool GListColumns::IsFilterable(RecordIndex column) const {
  const ListColumns* r = At(column);
  return r != nullptr && r->Filterable();
}

bool GListColumns::AnyFilterActive() const {
  for (const auto& r : records_) {
    if (r->Shown() && r->FilterEnabled) return true;
  }
  return false;
}

// Only the switch goes off; each column keeps its operator and operand.
void GListColumns::ClearFilters() {
  for (auto& r : records_) r->FilterEnabled = false;
}

namespace {

// The result of an ordering comparison (-1, 0, 1) under an ordering operator; nullopt for
// an operator that is not an ordering one.
std::optional<bool> Ordered(int op, int cmp) {
  switch (op) {
    case kOpEqual: return cmp == 0;
    case kOpNotEqual: return cmp != 0;
    case kOpGreater: return cmp > 0;
    case kOpGreaterEqual: return cmp >= 0;
    case kOpLess: return cmp < 0;
    case kOpLessEqual: return cmp <= 0;
    default: return std::nullopt;
  }
}

template <class T>
int Compare(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

bool GListColumns::Matches(RecordIndex column, const std::wstring& value) const {
  const ListColumns* r = At(column);
  if (r == nullptr || !r->FilterEnabled || !r->Shown()) return true;
  const int op = r->CurOperator;
  // An operator past the range of the column's kind filters nothing: contains (154) on a number
  // column exceeds its last one, 151.
  if (op < kOpEqual || op > r->LastOperator()) return true;
  if ((r->flags & kColDateFilter) != 0) {
    const auto a = ParseFilterDate(value);
    const auto b = ParseFilterDate(r->CurOperand);
    if (!a || !b) return true;
    constexpr double kHalfSecond = 5.787037037037037e-6;
    // The limit is half a second in days (0.5 / 86400). ParseFilterDate gives whole days, so two
    // dates differ by 0 or by at least 1.
    const int cmp = std::fabs(*a - *b) < kHalfSecond ? 0 : Compare(*a, *b);
    return Ordered(op, cmp).value_or(true);
  }
  if ((r->flags & kColNumberFilter) != 0) {
    // Text without a number counts as 0, so an empty cell passes "less than 5".
    return Ordered(op, Compare(LeadingNumber(value), LeadingNumber(r->CurOperand))).value_or(true);
  }
  if (!r->Filterable()) return true;
  const std::wstring& operand = r->CurOperand;
  switch (op) {
    // A value shorter than the operand differs from it: "ab" does not begin with "abc". An empty
    // operand fits any value.
    case kOpBeginsWith: return value.compare(0, operand.size(), operand) == 0;
    case kOpNotBeginsWith: return value.compare(0, operand.size(), operand) != 0;
    case kOpContains: return value.find(operand) != std::wstring::npos;
    case kOpNotContains: return value.find(operand) == std::wstring::npos;
    default: return Ordered(op, CompareUtf16(value, operand)).value_or(true);
  }
}

double LeadingNumber(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  std::string ascii;
  for (; i < text.size() && text[i] < 0x80; ++i) ascii += static_cast<char>(text[i]);
  const char* begin = ascii.c_str();
  // from_chars accepts a minus but no plus sign.
  if (*begin == '+') ++begin;
  double value = 0;
  // Parsing stops where the number does: "12.5 MB" gives 12.5 and "1,234" gives 1. A value too
  // large for a double, such as 1e999, reports an error and ends as 0.
  const auto result = std::from_chars(begin, ascii.c_str() + ascii.size(), value, std::chars_format::general);
  return result.ec == std::errc() ? value : 0.0;
}

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the year's end.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads 1..4 digits at text[i]; false when there are none.
bool Digits(const std::wstring& text, size_t& i, int& out, size_t maxDigits) {
  // Digits beyond maxDigits stay unread, and the caller meets them in place of the separator:
  // "12345-01-01" is refused at the 5.
  const size_t start = i;
  out = 0;
  while (i < text.size() && i - start < maxDigits && text[i] >= L'0' && text[i] <= L'9') out = out * 10 + (text[i++] - L'0');
  return i > start;
}

}  // namespace

std::optional<double> ParseFilterDate(const std::wstring& raw) {
  size_t i = 0;
  while (i < raw.size() && raw[i] == L' ') ++i;
  int a = 0, b = 0, c = 0;
  if (!Digits(raw, i, a, 4) || i >= raw.size()) return std::nullopt;
  const wchar_t sep = raw[i++];
  if (sep != L'-' && sep != L'/') return std::nullopt;
  if (!Digits(raw, i, b, 2) || i >= raw.size() || raw[i++] != sep) return std::nullopt;
  if (!Digits(raw, i, c, 4)) return std::nullopt;
  // Only blanks or a time may follow.
  if (i < raw.size() && raw[i] != L' ' && raw[i] != L'T') return std::nullopt;
  int y = 0, m = 0, d = 0;
  // The separator decides the field order: "2024-03-01" and "03/01/2024" give the same day.
  if (sep == L'-') {
    y = a, m = b, d = c;
  } else {
    m = a, d = b, y = c;
  }
  if (!ValidCalendarDate(y, m, d)) return std::nullopt;
  return static_cast<double>(DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)));
}

}  // namespace monitor
