// Socket error numbers of the library's interface.
//
// The socket layer reports failures with the classic Winsock error numbers (10035 for "would
// block", 10061 for "connection refused", ...), which the error texts, the logs and
// doZad::TranslateError are written against. On Linux every failing socket call leaves an
// errno; the layer maps it with gSocketErrorFromErrno where it catches it and keeps the
// result as the calling thread's last socket error, the stand-in for WSAGetLastError.
//
// Thread safety: the last socket error is per thread; the mapping is a pure function.
#pragma once

#include <cstdint>
#include <string>

// The layer's own code for a time-out (0xFFAA0000 as a signed 32-bit value).
inline constexpr int32_t GSOCK_TIMEOUT = static_cast<int32_t>(0xFFAA0000u);

// Winsock error numbers used by the socket layer.
enum : int32_t {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

// The Winsock number for an errno value; errno values without a counterpart map to
// 10000 + errno so that nothing is reported as success.
int32_t gSocketErrorFromErrno(int err);

// The calling thread's last socket error (0 when none was recorded).
int32_t gGetLastSocketError();
void gSetLastSocketError(int32_t code);
// Maps errno (read now) into the thread's last socket error and returns it.
int32_t gCaptureSocketError();

// Text of a socket error number, in the form the system's messages show after "%s":
// the platform's description alone (no number: the reader wants the cause).
std::wstring gSocketErrorText(int32_t code);
