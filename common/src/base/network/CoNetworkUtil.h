// CoNetworkUtil::strerror: the system text of a few network errors, by kind.
#pragma once

#include <string>

namespace CoNetworkUtil {

enum NetworkError {
  NETWORK_NO_ERROR = 0,       // empty text
  NETWORK_LAST_ERROR = 1,     // the current system error
  NETWORK_CONNECTION_REFUSED = 2,
  NETWORK_HOST_UNREACHABLE = 3,
  NETWORK_CONNECTION_ABORTED = 4,
};

// Any other value gives the system's text for success.
std::string strerror(NetworkError e);

}  // namespace CoNetworkUtil
