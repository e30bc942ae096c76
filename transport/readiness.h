// Waiting for a descriptor to have something to read, with a wake-up that another thread
// can give: what a session or listener thread blocks on between requests.
//
// GWakeEvent is an event counter (eventfd, close-on-exec, non-blocking): Set from any
// thread, even a signal handler, makes the next or current wait return; the event stays set
// until Clear. gWaitReadable waits for the descriptor, the event or the time limit; "readable"
// means the next read will not block: it returns data, the end of the connection or an
// error. gPeerHasClosed looks, without waiting, whether the other end of a connection has
// closed it.
#pragma once

class GWakeEvent {
 public:
  GWakeEvent();
  ~GWakeEvent();
  GWakeEvent(const GWakeEvent&) = delete;
  GWakeEvent& operator=(const GWakeEvent&) = delete;
  // False when the system gave no event (a wait then sees only its descriptor).
  bool Valid() const { return fd_ >= 0; }
  void Set();
  void Clear();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

inline constexpr int kWaitReadable = 1;
inline constexpr int kWaitWoken = 2;

// Waits at most ms (negative: without limit) for fd to be readable or wake (may be null) to
// be set. Returns kWaitReadable and/or kWaitWoken, 0 when ms passed, or -1 when the wait
// failed (errno set; EINTR included, so that the caller looks at its stop flags first).
int gWaitReadable(int fd, const GWakeEvent* wake, int ms);

// True when fd is no connection any more, or its peer has closed it or it failed; false
// while it is open (data waiting included).
bool gPeerHasClosed(int fd);
