// Waits use poll(): no limit on descriptor numbers. Sends never raise SIGPIPE (MSG_NOSIGNAL in
// the TCP descriptor; the socket layer also ignores the signal at start, see CoIoTcpDescriptor).
#include "tcp/CoIoDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoTime.h"

namespace Conduit {

namespace {

// The longest single sleep of a wait that watches the stop flag.
constexpr int kStopPollMs = 100;

int errnoOf(CoIoDescriptor::IoError e) {
  switch (e) {
    case CoIoDescriptor::IO_INTERRUPTED:
      return EINTR;
    case CoIoDescriptor::IO_WOULD_BLOCK:
      return EWOULDBLOCK;
    case CoIoDescriptor::IO_NOT_CONNECTED:
      return ENOTCONN;
    case CoIoDescriptor::IO_CONNECTION_ABORTED:
      return ECONNABORTED;
    case CoIoDescriptor::IO_CONNECTION_RESET:
      return ECONNRESET;
    case CoIoDescriptor::IO_TIMED_OUT:
      return ETIMEDOUT;
    case CoIoDescriptor::IO_CONNECTION_REFUSED:
      return ECONNREFUSED;
    default:
      return 0;
  }
}

// Socket error numbers of the original platform that callers may still pass, and the system
// error each stands for here. 11001 (host not found) has no errno: it is the resolver's text.
struct ForeignCode {
  int code;
  int err;
};
constexpr ForeignCode kForeignCodes[] = {
    {10004, EINTR},        {10035, EWOULDBLOCK},  {10048, EADDRINUSE},    {10049, EADDRNOTAVAIL},
    {10053, ECONNABORTED}, {10054, ECONNRESET},   {10057, ENOTCONN},      {10060, ETIMEDOUT},
    {10061, ECONNREFUSED}, {10065, EHOSTUNREACH},
};
constexpr int kForeignHostNotFound = 11001;

std::string hostNotFoundText() { return gai_strerror(EAI_NONAME); }

}  // namespace

std::string systemErrorText(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return text != nullptr ? text : "";
}

CoIoDescriptor::CoIoDescriptor() : id_(INVALID_ID), stop_(false) {}

CoIoDescriptor::CoIoDescriptor(int id) : id_(id), stop_(false) {}

CoIoDescriptor::~CoIoDescriptor() { CoIoDescriptor::close(); }

CoIoDescriptor::IoError CoIoDescriptor::getIoError() {
  const int err = errno;
  switch (err) {
    case EINTR:
      return IO_INTERRUPTED;
    case EWOULDBLOCK:
      return IO_WOULD_BLOCK;
    case ENOTCONN:
      return IO_NOT_CONNECTED;
    case ECONNABORTED:
      return IO_CONNECTION_ABORTED;
    case ECONNRESET:
      return IO_CONNECTION_RESET;
    case ETIMEDOUT:
      return IO_TIMED_OUT;
    case ECONNREFUSED:
      return IO_CONNECTION_REFUSED;
    default:
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Unexpected WinSock error: %x", static_cast<unsigned>(err));
      errno = err;
      return IO_LAST_ERROR;
  }
}

std::string CoIoDescriptor::ioErrorText(int e) {
  if (e == IO_NO_ERROR) {
    return std::string();
  }
  if (e == IO_LAST_ERROR) {
    return systemErrorText(errno);
  }
  if (e == IO_HOST_NOT_FOUND || e == kForeignHostNotFound) {
    return hostNotFoundText();
  }
  if (e > IO_NO_ERROR && e <= IO_HOST_NOT_FOUND) {
    return systemErrorText(errnoOf(static_cast<IoError>(e)));
  }
  for (const ForeignCode& f : kForeignCodes) {
    if (f.code == e) {
      return systemErrorText(f.err);
    }
  }
  return systemErrorText(e);
}

void CoIoDescriptor::getIoError(IoError e, char* buf, int size) {
  if (buf == nullptr || size <= 0) {
    return;
  }
  const std::string text = ioErrorText(e);
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

const char* CoIoDescriptor::setLastError(IoError e) {
  lastError_ = ioErrorText(e);
  if (lastError_.size() > 255) {
    lastError_.resize(255);
  }
  return lastError_.c_str();
}

void CoIoDescriptor::setLastErrorFromErrno(int err) {
  lastError_ = systemErrorText(err);
  if (lastError_.size() > 255) {
    lastError_.resize(255);
  }
}

int CoIoDescriptor::waitFor(short events, int ms, bool watchStop) const {
  const uint64_t deadline = CoTime::getMonotonicTime() + static_cast<uint64_t>(ms < 0 ? 0 : ms) * 1000;
  for (;;) {
    int slice = -1;
    if (ms >= 0) {
      const uint64_t now = CoTime::getMonotonicTime();
      slice = now >= deadline ? 0 : static_cast<int>((deadline - now + 999) / 1000);
    }
    if (watchStop && (slice < 0 || slice > kStopPollMs)) {
      slice = kStopPollMs;
    }
    pollfd pfd{id_, events, 0};
    const int n = ::poll(&pfd, 1, slice);
    if (n < 0) {
      return errno == EINTR ? 0 : -1;
    }
    if (n > 0) {
      return pfd.revents;
    }
    if (watchStop && stop_.load()) {
      return 0;
    }
    if (ms >= 0 && CoTime::getMonotonicTime() >= deadline) {
      return 0;
    }
  }
}

int CoIoDescriptor::nonBlockingWrite(const void* data, unsigned len) {
  if (!isValid()) {
    setLastError(IO_NOT_CONNECTED);
    return -1;
  }
  if (len == 0) {
    return 0;
  }
  for (;;) {
    const ssize_t n = ::write(id_, data, len);
    if (n > 0) {
      return static_cast<int>(n);
    }
    if (n == 0) {
      setLastError(IO_CONNECTION_RESET);
      return -1;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    setLastErrorFromErrno(errno);
    return -1;
  }
}

int CoIoDescriptor::nonBlockingRead(void* buf, unsigned len) {
  if (!isValid()) {
    setLastError(IO_NOT_CONNECTED);
    return 0;
  }
  for (;;) {
    const ssize_t n = ::read(id_, buf, len);
    if (n >= 0) {
      return static_cast<int>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    setLastErrorFromErrno(errno);
    return -1;
  }
}

int CoIoDescriptor::nonBlockingReadSelect(void* buf, unsigned len, unsigned ms) {
  if (!isValid()) {
    setLastError(IO_NOT_CONNECTED);
    return -1;
  }
  clearStop();
  const int events = waitFor(POLLIN, ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms), true);
  if (events == 0) {
    return 0;
  }
  if (events < 0) {
    setLastErrorFromErrno(errno);
    return -1;
  }
  const int n = nonBlockingRead(buf, len);
  if (n == 0) {
    setLastError(IO_CONNECTION_RESET);
    return -1;
  }
  return n;
}

int CoIoDescriptor::writeSome(const void* data, unsigned len) { return nonBlockingWrite(data, len); }

int CoIoDescriptor::nonBlockingWriteSelect(const void* data, unsigned len, unsigned ms) {
  if (!isValid()) {
    setLastError(IO_NOT_CONNECTED);
    return -1;
  }
  const int events = waitFor(POLLOUT, ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms), true);
  if (events == 0) {
    return 0;
  }
  if (events < 0) {
    setLastErrorFromErrno(errno);
    return -1;
  }
  return nonBlockingWrite(data, len);
}

int CoIoDescriptor::blockingWrite(const void* data, unsigned len) {
  if (!isValid()) {
    setLastError(IO_NOT_CONNECTED);
    return -1;
  }
  clearStop();
  const char* bytes = static_cast<const char*>(data);
  unsigned written = 0;
  // Readiness for reading is watched only to notice a peer that closed; once unread data from
  // the peer is seen, it is left alone so that it cannot keep the wait from sleeping.
  bool watchPeer = true;
  while (written < len) {
    int events = 0;
    do {
      if (ioStopped()) {
        setLastError(IO_CONNECTION_ABORTED);
        return -1;
      }
      events = waitFor(static_cast<short>(POLLOUT | (watchPeer ? POLLIN : 0)), IO_WAIT_RESOLUTION * 1000, true);
      if (events < 0) {
        setLastErrorFromErrno(errno);
        return -1;
      }
    } while (events == 0);
    if (watchPeer && (events & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char probe;
      const ssize_t n = ::recv(id_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) {
        setLastError(IO_CONNECTION_RESET);
        return -1;
      }
      if (n > 0) {
        watchPeer = false;
      }
    }
    if ((events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const int n = nonBlockingWrite(bytes + written, len - written);
      if (n < 0) {
        return -1;
      }
      written += static_cast<unsigned>(n);
    }
  }
  return static_cast<int>(written);
}

int CoIoDescriptor::blockingRead(void* buf, unsigned len) {
  if (!isValid()) {
    setLastError(IO_NOT_CONNECTED);
    return -1;
  }
  clearStop();
  char* bytes = static_cast<char*>(buf);
  unsigned got = 0;
  while (got < len) {
    int events = 0;
    do {
      if (ioStopped()) {
        setLastError(IO_CONNECTION_ABORTED);
        return -1;
      }
      events = waitFor(POLLIN, IO_WAIT_RESOLUTION * 1000, true);
      if (events < 0) {
        setLastErrorFromErrno(errno);
        return -1;
      }
    } while (events == 0);
    const int n = nonBlockingRead(bytes + got, len - got);
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      setLastError(IO_CONNECTION_RESET);
      return -1;
    }
    got += static_cast<unsigned>(n);
  }
  return static_cast<int>(got);
}

bool CoIoDescriptor::writeStr(const char* text) {
  CO_CHECK(text != nullptr);
  const size_t n = std::strlen(text);
  return blockingWrite(text, static_cast<unsigned>(n)) == static_cast<int>(n);
}

// Reads one byte at a time. The write position stops at count - 1, so the bytes of a longer
// line overwrite the last place; the newline becomes the terminator and the length is
// returned. A carriage return before the newline is kept. A failed read gives 0 with the
// connection-reset text; an empty line gives 0 with no text.
int CoIoDescriptor::readLine(char* buf, int count) {
  CO_CHECK(buf != nullptr);
  CO_CHECK(count >= 1);
  int pos = 0;
  for (;;) {
    char c;
    if (blockingRead(&c, 1) != 1) {
      setLastError(IO_CONNECTION_RESET);
      return 0;
    }
    if (c == '\n') {
      buf[pos] = '\0';
      return pos;
    }
    buf[pos] = c;
    if (pos < count - 1) {
      ++pos;
    }
  }
}

bool CoIoDescriptor::close() {
  if (!isValid()) {
    return true;
  }
  // On Linux the descriptor is released even when close() reports EINTR: never retry.
  const int rc = ::close(id_);
  const bool ok = rc == 0 || errno == EINTR;
  if (!ok) {
    setLastErrorFromErrno(errno);
  }
  id_ = INVALID_ID;
  return ok;
}

bool CoIoDescriptor::isActive() {
  if (!isValid()) {
    setLastError(IO_NOT_CONNECTED);
    return false;
  }
  char probe;
  const ssize_t n = ::recv(id_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    return true;
  }
  if (n == 0) {
    setLastError(IO_CONNECTION_RESET);
    return false;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return true;
  }
  setLastErrorFromErrno(errno);
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("%s", lastError_.c_str());
  return false;
}

void CoIoDescriptor::getSocketIP(std::string&) const { CO_CHECK(false); }

void CoIoDescriptor::getPeerIP(std::string&) const { CO_CHECK(false); }

bool CoIoDescriptor::setSendBufferSizeSocketOption(int bytes) {
  if (::setsockopt(id_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    setLastErrorFromErrno(errno);
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Can't set socket option: '%s'.", lastError_.c_str());
    return false;
  }
  return true;
}

bool CoIoDescriptor::setReceiveBufferSizeSocketOption(int bytes) {
  if (::setsockopt(id_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    setLastErrorFromErrno(errno);
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Can't set socket option: '%s'.", lastError_.c_str());
    return false;
  }
  return true;
}

}  // namespace Conduit
