// Remote-call lines: writing and parsing a request line and a reply line, and their escaping.
#include "rcApi/rcCommand.h"

#include <cstring>

namespace Conduit {

namespace {

const char* modeText(int mode) {
  switch (mode) {
    case rcCommand::SYNC:
      return "sync";
    case rcCommand::ASYNC:
      return "async";
    default:
      return "unknown";
  }
}

const char* statusText(int status) {
  switch (status) {
    case rcResult::OK:
      return "ok";
    case rcResult::ERROR:
      return "error";
    default:
      return "unknown";
  }
}

}  // namespace

// ---- rcValue ----

rcValue::rcValue() : value_(256), escapePending_(false) {}

rcValue::~rcValue() = default;

void rcValue::setValue(const char* text) {
  value_.setValue(text != nullptr ? text : "");
  escapePending_ = false;
}

void rcValue::clear() {
  value_.clear();
  escapePending_ = false;
}

void rcValue::appendEscapedChar(char c) {
  if (escapePending_) {
    escapePending_ = false;
    if (c == 'n') {
      c = '\n';
    } else if (c == 't') {
      c = '\t';
    }
    value_ += c;
  } else if (c == '\\') {
    escapePending_ = true;
  } else {
    value_ += c;
  }
}

std::string rcValue::escapedValue() const {
  std::string out;
  out.reserve(escapedLength());
  appendEscaped(out);
  return out;
}

size_t rcValue::escapedLength() const {
  const char* text = value_.c_str();
  const unsigned length = value_.length();
  size_t size = length;
  for (unsigned i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\\') ++size;
  }
  return size;
}

void rcValue::appendEscaped(std::string& out) const {
  const char* text = value_.c_str();
  const unsigned length = value_.length();
  unsigned runStart = 0;
  for (unsigned i = 0; i < length; ++i) {
    const char c = text[i];
    if (c != '\t' && c != '\n' && c != '\\') {
      continue;
    }
    out.append(text + runStart, i - runStart);
    out += '\\';
    out += (c == '\t') ? 't' : (c == '\n') ? 'n' : '\\';
    runStart = i + 1;
  }
  out.append(text + runStart, length - runStart);
}

// ---- rcCommand ----

rcCommand::rcCommand() : mode_(256), objectId_(256), method_(256), state_(0), lineBytes_(0) {}

rcCommand::~rcCommand() = default;

void rcCommand::setMode(int mode) { mode_ = modeText(mode); }

bool rcCommand::isAsync() const { return std::strcmp(mode_.c_str(), "sync") != 0; }

std::string rcCommand::toString() const {
  std::string line;
  line.reserve(mode_.length() + objectId_.length() + method_.length() + value_.escapedLength() + 4);
  line.append(mode_.c_str(), mode_.length());
  line += ' ';
  line.append(objectId_.c_str(), objectId_.length());
  line += ' ';
  line.append(method_.c_str(), method_.length());
  line += ' ';
  value_.appendEscaped(line);
  line += '\n';
  return line;
}

bool rcCommand::parseChar(char c) {
  if (c == '\n') {
    return true;
  }
  ++lineBytes_;
  if (state_ < 3 && c == ' ') {
    ++state_;
    return false;
  }
  switch (state_) {
    case 0:
      mode_ += c;
      break;
    case 1:
      objectId_ += c;
      break;
    case 2:
      method_ += c;
      break;
    default:
      value_.appendEscapedChar(c);
      break;
  }
  return false;
}

void rcCommand::reset() {
  mode_.clear();
  objectId_.clear();
  method_.clear();
  value_.clear();
  state_ = 0;
  lineBytes_ = 0;
}

// ---- rcResult ----

rcResult::rcResult() : status_(256), state_(0), lineBytes_(0) {}

rcResult::~rcResult() = default;

void rcResult::setStatus(int status) { status_ = statusText(status); }

bool rcResult::isError() const { return std::strcmp(status_.c_str(), "ok") != 0; }

std::string rcResult::toString() const {
  // The line is made at its final size and the value escaped straight into it.
  std::string line;
  line.reserve(status_.length() + value_.escapedLength() + 2);
  line.append(status_.c_str(), status_.length());
  line += ' ';
  value_.appendEscaped(line);
  line += '\n';
  return line;
}

bool rcResult::parseChar(char c) {
  if (c == '\n') {
    return true;
  }
  ++lineBytes_;
  if (state_ == 0) {
    if (c == ' ') {
      state_ = 1;
    } else {
      status_ += c;
    }
  } else {
    value_.appendEscapedChar(c);
  }
  return false;
}

void rcResult::reset() {
  status_.clear();
  value_.clear();
  state_ = 0;
  lineBytes_ = 0;
}

}  // namespace Conduit
