// CoLastErrLogger: formats an object's last-error text, keeps it and posts it as one message.
#include "loggerBase/CoLastErrLogger.h"

#include <cstdarg>
#include <cstdio>

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"

namespace Conduit {

// setModule() stores the place of an error and returns the object, so postError() can be chained
// to it; that formats the text, keeps it in lastError_ and posts it unless silent_ is set.
// assignError() copies place and text without posting.
CoLastErrLogger::~CoLastErrLogger() = default;

const CoLastErrLogger& CoLastErrLogger::setModule(const char* file, int line) const {
  module_ = file != nullptr ? file : "";
  line_ = line;
  return *this;
}

void CoLastErrLogger::postError(const char* fmt, ...) const {
  CO_CHECK(fmt);
  char text[CoMsg::TEXT_BUFFER_SIZE];
  va_list args;
  va_start(args, fmt);
  // Longer text is cut to fit the buffer and still ends in a zero.
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  CoMsg msg(text, module_.c_str(), line_, CoMsg::ERROR_LEVEL, "");
  lastError_ = text;
  if (!silent_) CoMsg::router()->post(msg);
}

void CoLastErrLogger::assignError(const CoLastErrLogger& other) const {
  module_ = other.module_;
  line_ = other.line_;
  lastError_ = other.lastError_;
}

}  // namespace Conduit
