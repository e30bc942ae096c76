// Cookies, colon lists and server keys (valuelists.h).
#include "src/WebMonitor/valuelists.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/WebMonitor/webtext.h"

namespace webmon {

// The first cookie with exactly this name wins, and value is left untouched when none is found.
bool readCookie(const char* header, const std::string& name, std::string& value) {
  if (header == nullptr) return false;
  const std::string text = header;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == ';')) ++pos;
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(pos, end - pos);
    // Cutting at the first '=' lets the value hold more of them: "a=b=c" is the cookie a with
    // "b=c" to decode.
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size()) {
      value = cookieDecode(pair.substr(eq + 1));
      return true;
    }
    pos = end;
  }
  return false;
}

// Empty items are dropped, so "a::b:" gives "a" and "b". When pos equals the text size, one last
// pass adds nothing and moves pos past the end, which stops the loop.
std::vector<std::string> splitValueList(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) items.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

// The index counts from 0 over the non-empty items: in ":a:b:" index 1 is "b". On failure item
// keeps its old value.
bool listItemAt(const std::string& list, size_t index, std::string& item) {
  const auto items = splitValueList(list, ':');
  if (index >= items.size()) return false;
  item = items[index];
  return true;
}

// The separator also follows the last item, and no items give an empty string. splitValueList
// drops that trailing separator, so lists survive being split and joined again.
std::string joinWithSeparator(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (const auto& item : items) {
    out += item;
    out += separator;
  }
  return out;
}

// The whole list comes out sorted and without duplicates, not just the new part: adding "a" to
// "c:a:b:" gives "a:b:c:". Positions used with listItemAt can therefore shift.
void addListItems(std::string& list, const std::vector<std::string>& added) {
  auto items = splitValueList(list, ':');
  items.insert(items.end(), added.begin(), added.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  list = joinWithSeparator(items, ':');
}

void addListItem(std::string& list, const std::string& item) { addListItems(list, {item}); }

// Every copy of a removed item goes, while the others keep their order: "c:b:c:a:" without "c" is
// "b:a:". Only the copy of the removed items is sorted, as binary_search needs.
void removeListItems(std::string& list, const std::vector<std::string>& removed) {
  std::vector<std::string> gone(removed);
  std::sort(gone.begin(), gone.end());
  auto items = splitValueList(list, ':');
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const std::string& item) { return std::binary_search(gone.begin(), gone.end(), item); }),
              items.end());
  list = joinWithSeparator(items, ':');
}

void removeListItem(std::string& list, const std::string& item) { removeListItems(list, {item}); }

namespace {

// Reads four bytes with the lowest first, whatever the host's byte order: 01 02 00 00 gives 513.
// Each byte is widened before its shift so that the top one cannot run into a sign bit. setHalf is
// the inverse.
uint32_t half(const tag_GMAC& mac, int first) {
  return static_cast<uint32_t>(mac.b[first]) | static_cast<uint32_t>(mac.b[first + 1]) << 8 |
         static_cast<uint32_t>(mac.b[first + 2]) << 16 | static_cast<uint32_t>(mac.b[first + 3]) << 24;
}

void setHalf(tag_GMAC& mac, int first, uint32_t v) {
  for (int i = 0; i < 4; ++i) mac.b[first + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A whole unsigned decimal of at most 32 bits.
bool wholeDecimal(const std::string& text, uint32_t& out) {
  // Ten digits are enough for 4294967295, and even ten nines fit the 64-bit sum, so the range test
  // below sees the true value.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Two numbers of at most ten digits, the '_' and the terminator take 22 bytes, which fit the
// buffer.
std::string formatServerKey(const tag_GMAC& mac) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u_%u", half(mac, 0), half(mac, 4));
  return buf;
}

// Fails only when there is no '_'. strtoul stops at the first character that is not a digit and
// gives 0 if there was none, so "12x_" yields 12 and 0.
bool parseServerKey(const std::string& text, tag_GMAC& mac) {
  const size_t cut = text.find('_');
  if (cut == std::string::npos) return false;
  const std::string first = text.substr(0, cut);
  const std::string second = text.substr(cut + 1);
  setHalf(mac, 0, static_cast<uint32_t>(std::strtoul(first.c_str(), nullptr, 10)));
  setHalf(mac, 4, static_cast<uint32_t>(std::strtoul(second.c_str(), nullptr, 10)));
  return true;
}

bool parseServerKeyStrict(const std::string& text, tag_GMAC& mac) {
  const size_t cut = text.find('_');
  if (cut == std::string::npos) return false;
  uint32_t a = 0;
  uint32_t b = 0;
  // Both halves are checked before either is stored, so mac is unchanged on failure. A second '_'
  // lands in the second half and is refused as a non-digit.
  if (!wholeDecimal(text.substr(0, cut), a) || !wholeDecimal(text.substr(cut + 1), b)) return false;
  setHalf(mac, 0, a);
  setHalf(mac, 4, b);
  return true;
}

// Takes one to eight hex digits in either case, so v cannot overflow: "1aF" gives 431. Zero is
// refused, however many digits it is written with.
std::optional<uint32_t> parseJobHandle(const std::string& text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (const char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (v == 0) return std::nullopt;
  return v;
}

// Pads to eight digits, a form that parseJobHandle reads back for any value but 0.
std::string formatHexNumber(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", value);
  return buf;
}

// Works on its own copy of the handles, so the caller's order is kept.
std::string jobHandleList(std::vector<uint32_t> handles) {
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  // Nine characters per handle, prefilled with ':', so the loop writes only the eight digits and
  // steps over the ninth.
  std::string list(handles.size() * 9, ':');
  static const char kDigits[] = "0123456789ABCDEF";
  char* at = list.data();
  for (const uint32_t handle : handles) {
    // The highest digit comes first: 0x1A becomes "0000001A". With this fixed width the numeric
    // order is also the text order that addListItems produces.
    for (int shift = 28; shift >= 0; shift -= 4) *at++ = kDigits[(handle >> shift) & 0xF];
    ++at;  // the ':' after the handle
  }
  return list;
}

}  // namespace webmon
