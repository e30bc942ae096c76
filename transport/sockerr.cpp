// errno to Winsock error numbers, and the per-thread last socket error.
#include "transport/sockerr.h"

#include <cerrno>
#include <cstring>

#include "foundation/core/wformat.h"

namespace {

// Translates errno values to Winsock numbers through one table, keeps a last error for each thread
// and turns a number back into text. gCaptureSocketError reads errno, so it must run before
// another call can overwrite it. gSocketErrorText searches the same table in the other direction,
// after trying the descriptions that have no errno behind them.
struct ErrnoPair {
  int err;
  int32_t wsa;
};

// Linux errno values and the Winsock numbers the library reports for them.
constexpr ErrnoPair kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

thread_local int32_t tLastSocketError = 0;

// English descriptions of the numbers that have no errno counterpart.
const char* OwnDescription(int32_t code) {
  switch (code) {
    case GSOCK_TIMEOUT: return "The operation timed out";
    case WSAHOST_NOT_FOUND: return "No such host is known";
    case WSATRY_AGAIN: return "The host name could not be resolved for now";
    case WSANO_RECOVERY: return "A non-recoverable error occurred during a name lookup";
    case WSANO_DATA: return "The name has no address of the requested kind";
    default: return nullptr;
  }
}

}  // namespace

int32_t gSocketErrorFromErrno(int err) {
  if (err == 0) return 0;
  if (err == EWOULDBLOCK) return WSAEWOULDBLOCK;
  for (const ErrnoPair& p : kErrnoTable) {
    if (p.err == err) return p.wsa;
  }
  // ENOENT (2) is not in the table and becomes 10002, which gSocketErrorText can turn back into 2.
  return 10000 + err;
}

int32_t gGetLastSocketError() { return tLastSocketError; }

void gSetLastSocketError(int32_t code) { tLastSocketError = code; }

int32_t gCaptureSocketError() {
  tLastSocketError = gSocketErrorFromErrno(errno);
  return tLastSocketError;
}

std::wstring gSocketErrorText(int32_t code) {
  const char* own = OwnDescription(code);
  std::string text;
  if (own) {
    text = own;
  } else {
    int err = 0;
    for (const ErrnoPair& p : kErrnoTable) {
      // The first match wins, so row order matters where two errno values share a number:
      // WSAEACCES is described as EACCES, not EPERM, and WSAECONNRESET as ECONNRESET, not EPIPE.
      if (p.wsa == code) {
        err = p.err;
        break;
      }
    }
    // Undoes the 10000 + errno fallback for numbers the table lacks. The range ends below 11000
    // because the name lookup codes start at 11001 and are no errno values.
    if (err == 0 && code > 10000 && code < 11000) err = code - 10000;
    if (err == 0) return fc::WFormat(L"Error acquiring error for message: %d", code);
    char buf[256];
    // The GNU form returns a pointer to the text (in buf or a static string).
    text = strerror_r(err, buf, sizeof buf);
  }
  return fc::WFormat(L"%hs", text.c_str());
}
