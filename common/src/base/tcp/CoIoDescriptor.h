// CoIoDescriptor: one connection endpoint of the Conduit socket layer.
//
// A descriptor holds a socket (or another descriptor number; INVALID_ID = -1 when none), the
// text of its last error and a stop flag. Its operations never throw: they return a byte
// count, 0 for nothing done, or -1 for a failure, and leave the system's text for the failure
// in lastError() (a successful operation leaves the text as it was).
//
//   nonBlockingRead/Write       one attempt; for use once a wait reported the socket ready
//   writeSome                   one attempt that never waits: 0 when the socket takes nothing now
//   nonBlockingReadSelect       waits up to ms for data, then reads (peer closed: -1, reset)
//   nonBlockingWriteSelect      waits up to ms for room, then writes
//   blockingRead/Write          all len bytes or failure, waiting IO_WAIT_RESOLUTION at a time
//   readLine                    bytes up to a newline, cut to the buffer
//   isActive                    peeks one byte: false once the peer closed or the socket failed
//
// stop() may be called from another thread while an operation waits: the waiting operations
// look at the flag at least every 100 ms and give up with the connection-aborted text.
// nonBlockingReadSelect, blockingRead and blockingWrite clear the flag when they start, so a
// stop that comes before them is lost (the remote-call client keeps its own flag).
// Apart from stop(), a descriptor belongs to one thread at a time. Not copyable.
#pragma once

#include <atomic>
#include <string>

namespace Conduit {

// The system's text for an errno value.
std::string systemErrorText(int err);

class CoIoDescriptor {
 public:
  static constexpr int INVALID_ID = -1;
  static constexpr int IO_WAIT_RESOLUTION = 1;  // seconds of each wait of the blocking operations

  // The error kinds of the layer; each stands for one system error.
  enum IoError {
    IO_NO_ERROR = 0,
    IO_LAST_ERROR = 1,
    IO_INTERRUPTED = 2,
    IO_WOULD_BLOCK = 3,
    IO_NOT_CONNECTED = 4,
    IO_CONNECTION_ABORTED = 5,
    IO_CONNECTION_RESET = 6,
    IO_TIMED_OUT = 7,
    IO_CONNECTION_REFUSED = 8,
    IO_HOST_NOT_FOUND = 9,
  };

  CoIoDescriptor();
  explicit CoIoDescriptor(int id);
  virtual ~CoIoDescriptor();

  CoIoDescriptor(const CoIoDescriptor&) = delete;
  CoIoDescriptor& operator=(const CoIoDescriptor&) = delete;

  virtual int nonBlockingWrite(const void* data, unsigned len);
  virtual int writeSome(const void* data, unsigned len);
  virtual int blockingWrite(const void* data, unsigned len);
  virtual int nonBlockingReadSelect(void* buf, unsigned len, unsigned ms);
  virtual int nonBlockingWriteSelect(const void* data, unsigned len, unsigned ms);
  virtual int nonBlockingRead(void* buf, unsigned len);
  virtual int blockingRead(void* buf, unsigned len);
  virtual bool close();
  virtual bool isActive();
  virtual void getSocketIP(std::string& ip) const;
  virtual void getPeerIP(std::string& ip) const;

  int id() const { return id_; }
  bool isValid() const { return id_ != INVALID_ID; }
  void stop() { stop_.store(true); }
  bool ioStopped() const { return stop_.load(); }

  const std::string& lastError() const { return lastError_; }
  void setLastError(const char* text) { lastError_ = text != nullptr ? text : ""; }

  // Writes the whole text (without its terminator); true when every byte went out.
  bool writeStr(const char* text);
  // Reads one line into buf (see the header comment of the implementation); returns its length.
  int readLine(char* buf, int count);

  // The current system error (errno) as an IoError; codes outside the table give
  // IO_LAST_ERROR after a notice.
  static IoError getIoError();
  // The text of e into buf (at most size bytes, terminated): empty for IO_NO_ERROR, the
  // current error's text for IO_LAST_ERROR, the table's texts for 2 to 9; a larger value is a
  // system error code (the socket error numbers of the original platform are translated).
  static void getIoError(IoError e, char* buf, int size);
  // The text of e as a string (same rules).
  static std::string ioErrorText(int e);

 protected:
  void setId(int id) { id_ = id; }
  const char* setLastError(IoError e);
  void setLastErrorFromErrno(int err);
  void clearStop() { stop_.store(false); }
  bool setSendBufferSizeSocketOption(int bytes);
  bool setReceiveBufferSizeSocketOption(int bytes);

  // Waits until the socket shows one of the poll events, at most ms milliseconds (-1: no
  // limit), looking at the stop flag every 100 ms when watchStop is set. Returns the events
  // seen, 0 when the time ran out, the stop flag was set or the wait was interrupted, and -1
  // (errno set) when the wait failed.
  int waitFor(short events, int ms, bool watchStop) const;

 private:
  int id_;
  std::string lastError_;
  std::atomic<bool> stop_;
};

}  // namespace Conduit
