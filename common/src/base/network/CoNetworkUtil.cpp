// CoNetworkUtil::strerror: the texts of the network errors the library reports.
#include "network/CoNetworkUtil.h"

#include <cerrno>

#include "tcp/CoIoDescriptor.h"

namespace CoNetworkUtil {

// Maps each error kind to an errno constant and lets systemErrorText word it; no error gives an
// empty string.
std::string strerror(NetworkError e) {
  switch (e) {
    case NETWORK_NO_ERROR:
      return std::string();
    case NETWORK_LAST_ERROR:
      // errno is read at this moment, so call this before another library call can overwrite it.
      return Conduit::systemErrorText(errno);
    case NETWORK_CONNECTION_REFUSED:
      return Conduit::systemErrorText(ECONNREFUSED);
    case NETWORK_HOST_UNREACHABLE:
      return Conduit::systemErrorText(EHOSTUNREACH);
    case NETWORK_CONNECTION_ABORTED:
      return Conduit::systemErrorText(ECONNABORTED);
    default:
      return Conduit::systemErrorText(0);
  }
}

}  // namespace CoNetworkUtil
