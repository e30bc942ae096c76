// Lets test failures show CStr values as text.
#pragma once

#include <ostream>

#include "foundation/core/cstr.h"

namespace QSString {
inline void PrintTo(const CStr& s, std::ostream* os) {
  *os << (s.HasBuffer() ? "\"" + s.Utf8() + "\"" : std::string("<no buffer>"));
}
}  // namespace QSString
