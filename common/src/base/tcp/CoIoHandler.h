// CoIoHandler: one participant of the I/O loop (rcAppContext).
//
// A handler refers to one descriptor and says through its interest flags in which events of
// that descriptor it takes part: READ (1), WRITE (2), EXCEPTION (4). The loop calls
// handleRead, handleWrite or handleException on the loop's thread; a false result from
// handleRead or handleWrite makes the loop drop the handler (without deleting it).
#pragma once

namespace Conduit {

class CoIoDescriptor;

class CoIoHandler {
 public:
  enum Interest { READ = 1, WRITE = 2, EXCEPTION = 4 };

  explicit CoIoHandler(int interest) : interest_(interest) {}
  virtual ~CoIoHandler() = default;

  CoIoHandler(const CoIoHandler&) = delete;
  CoIoHandler& operator=(const CoIoHandler&) = delete;

  virtual CoIoDescriptor* descriptor() = 0;
  virtual const CoIoDescriptor* descriptor() const = 0;
  virtual bool handleRead() { return true; }
  virtual bool handleWrite() { return true; }
  virtual bool handleException() { return true; }

  int interest() const { return interest_; }
  // The loop reads the flags at the start of each pass; called on the loop's thread.
  void setInterest(int interest) { interest_ = interest; }

 private:
  int interest_;
};

}  // namespace Conduit
