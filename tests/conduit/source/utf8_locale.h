// The manager's programs run in a UTF-8 locale (file names of non-ASCII jobs need it): a test
// program with a source that includes this header sets it at start-up, once.
#pragma once

#include <clocale>

namespace gateway_test {

inline const bool utf8Locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

}  // namespace gateway_test
