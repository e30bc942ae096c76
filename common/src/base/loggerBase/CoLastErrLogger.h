// CoLastErrLogger: the last-error text of an object, stored and posted in one step.
//
//   logger.setModule(__FILE__, __LINE__).postError("Cannot connect to %s", host);
// stores the text as the last error and, unless the logger is silent, posts it at error level
// to the current router whatever the filter level. A silent logger only stores it.
// Not locked: the owner serialises setModule and postError on one object.
#pragma once

#include <string>

namespace Conduit {

class CoLastErrLogger {
 public:
  CoLastErrLogger() = default;
  CoLastErrLogger(const CoLastErrLogger&) = default;
  CoLastErrLogger& operator=(const CoLastErrLogger&) = default;
  virtual ~CoLastErrLogger();

  const CoLastErrLogger& setModule(const char* file, int line) const;
  void postError(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  // Copies the other's module, line and last error, not its silent flag.
  void assignError(const CoLastErrLogger& other) const;
  std::string getLastError() const { return lastError_; }
  void clearLastError() const { lastError_.clear(); }
  void setSilentMode(bool silent) const { silent_ = silent; }
  bool getSilentMode() const { return silent_; }

 private:
  mutable bool silent_ = false;
  mutable std::string module_;
  mutable int line_ = 0;
  mutable std::string lastError_;
};

}  // namespace Conduit
