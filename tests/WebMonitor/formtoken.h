// The token farmview puts in its own links and forms, which a request must carry for an
// operation to be carried out: the user, the operation's name and its value, signed with the
// site's secret. The tests make it as farmview does, to send what a browser would.
#pragma once

#include <string>

#include "src/WebMonitor/md5digest.h"

namespace webmon_test {

inline std::string FormToken(const std::string& secret, const std::string& user, const std::string& opcode,
                             const std::string& value) {
  return webmon::hmacMd5Hex(secret, user + "|" + opcode + "|" + value);
}

}  // namespace webmon_test
