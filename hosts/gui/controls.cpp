// Dialog controls by id, over a ui::Dialog or a test's table.
#include "hosts/gui/controls.h"

#include <algorithm>

#include "hosts/gui/guiids.h"

namespace gui {

// Serves dialog logic with checked reads of edit controls: each Check function returns a Refusal,
// which converts to false when the text is acceptable.
int IntOrZero(const Controls& c, int id) {
  int v = 0;
  return c.Int(id, &v) ? v : 0;
}

void CopyLimited(const std::wstring& text, wchar_t* out, size_t outCount, size_t maxChars) {
  // outCount must be at least 1, since 0 would wrap in the subtraction. With outCount 260 and
  // maxChars 300, 259 characters fit before the terminator.
  const size_t n = std::min({text.size(), maxChars, outCount - 1});
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

Refusal CheckInt(const Controls& c, int id, int low, int high, int* value) {
  int v = 0;
  if (!c.Int(id, &v)) return Refusal{kStrInvalidNumber, id, low, high};
  if (v < low || v > high) return Refusal{kStrRange, id, low, high};
  if (value != nullptr) *value = v;
  return {};
}

Refusal CheckPort(const Controls& c, int id, int* value) {
  Refusal r = CheckInt(c, id, 1, 65535, value);
  // A non-number keeps its own message.
  if (r.stringId == kStrRange) r.stringId = kStrPortRange;
  return r;
}

Refusal CheckLength(const Controls& c, int id, size_t maxChars) {
  if (c.Text(id).size() > maxChars) return Refusal{kStrTooLong, id, 0, static_cast<int>(maxChars)};
  return {};
}

}  // namespace gui
