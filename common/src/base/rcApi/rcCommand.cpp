// Remote-call lines: writing and parsing a request line and a reply line, and their escaping.
#include "rcApi/rcCommand.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "osal/CoPages.h"

namespace Conduit {

namespace {

bool escapedByte(char c) { return c == '\t' || c == '\n' || c == '\\'; }

// The position of the first tab, newline or backslash of text[0, n), or n. Eight bytes are
// looked at together: a value of tens of megabytes (a farm's job document) holds one such
// byte in hundreds, and a byte at a time took longer than writing the document.
size_t nextEscaped(const char* text, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    // Whether a byte of the word equals c: some byte of word ^ (c in every byte) is zero.
    auto holds = [word](unsigned char c) {
      // Subtracting 1 from a zero byte borrows and sets its top bit, while ~v rules out bytes
      // whose top bit was already set. A borrow can mark a higher byte wrongly, but only above a
      // byte that really is zero, so the yes or no for the whole word is exact.
      const uint64_t v = word ^ (c * kOnes);
      return ((v - kOnes) & ~v & kHigh) != 0;
    };
    if (holds('\t') || holds('\n') || holds('\\')) break;
  }
  // Finds the exact place within the eight bytes that stopped the loop above, and covers a tail of
  // fewer than eight.
  for (; i < n; ++i) {
    if (escapedByte(text[i])) return i;
  }
  return n;
}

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

rcValue::rcValue() : escapePending_(false) {}

rcValue::~rcValue() = default;

void rcValue::setValue(const char* text) {
  value_.assign(text != nullptr ? text : "");
  escapePending_ = false;
}

std::string rcValue::take() {
  std::string out = std::move(value_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  value_.clear();
  escapePending_ = false;
  return out;
}

void rcValue::makeRoom(size_t n) {
  constexpr size_t kLargeValue = 1u << 20;
  const size_t needed = value_.size() + n;
  // With 900000 bytes held and 200000 arriving, the sum passes 1048576 and the full room is
  // reserved, unless the capacity already suffices. Beyond kMaxRemoteCallLine that reservation
  // would not be enough, so the string grows by itself.
  if (needed <= value_.capacity() || needed < kLargeValue || needed > kMaxRemoteCallLine) return;
  try {
    value_.reserve(kMaxRemoteCallLine);
    // The address is taken after reserve, which may have moved the text, and covers just the part
    // not yet filled.
    CoAdviseLargePages(value_.data() + value_.size(), value_.capacity() - value_.size());
  } catch (const std::bad_alloc&) {
    // Without that room the value grows as a string grows.
  }
}

void rcValue::clear() {
  value_.clear();
  escapePending_ = false;
}

// The held-back backslash lives in a member, so an escape may be split between two reads.
// Backslash then 'n' gives a newline, and two backslashes give one.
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

void rcValue::appendEscapedChars(const char* data, size_t n) {
  makeRoom(n);
  while (n > 0) {
    // The byte after a backslash goes through the single-byte path, since it may be a backslash
    // itself, which memchr would take for the start of another escape. The flag may also come from
    // the previous call, when its data ended on a backslash.
    if (escapePending_) {
      appendEscapedChar(*data);
      ++data;
      --n;
      continue;
    }
    const char* backslash = static_cast<const char*>(std::memchr(data, '\\', n));
    const size_t run = backslash != nullptr ? static_cast<size_t>(backslash - data) : n;
    value_.append(data, run);
    if (backslash == nullptr) return;
    escapePending_ = true;
    data += run + 1;
    n -= run + 1;
  }
}

std::string rcValue::escapedValue() const {
  std::string out;
  out.reserve(escapedLength());
  appendEscaped(out);
  return out;
}

size_t rcValue::escapedLength() const { return escapedLength(value_.c_str(), value_.length()); }

void rcValue::appendEscaped(std::string& out) const { appendEscaped(out, value_.c_str(), value_.length()); }

// Adds one byte for each escaped byte. In "a", tab, "b", newline the walk stops at 1 and 3 and
// then reaches 4, giving 6. When nothing more is found, nextEscaped returns the remaining length,
// which brings i to n and ends the loop.
size_t rcValue::escapedLength(const char* text, size_t n) {
  size_t size = n;
  for (size_t i = nextEscaped(text, n); i < n; i += 1 + nextEscaped(text + i + 1, n - i - 1)) ++size;
  return size;
}

// Makes the same walk as escapedLength, whose result callers reserve, so the two must change
// together. Plain runs between escaped bytes are copied whole.
void rcValue::appendEscaped(std::string& out, const char* text, size_t n) {
  size_t runStart = 0;
  for (size_t i = nextEscaped(text, n); i < n; i += 1 + nextEscaped(text + i + 1, n - i - 1)) {
    const char c = text[i];
    out.append(text + runStart, i - runStart);
    out += '\\';
    out += (c == '\t') ? 't' : (c == '\n') ? 'n' : '\\';
    runStart = i + 1;
  }
  out.append(text + runStart, n - runStart);
}

// ---- rcCommand ----

rcCommand::rcCommand() : mode_(256), objectId_(256), method_(256), state_(0), lineBytes_(0) {}

rcCommand::~rcCommand() = default;

void rcCommand::setMode(int mode) { mode_ = modeText(mode); }

bool rcCommand::isAsync() const { return std::strcmp(mode_.c_str(), "sync") != 0; }

std::string rcCommand::toString() const {
  std::string line;
  // The 4 covers three blanks and the newline. Mode, object id and method are written unescaped,
  // so a blank or newline in them would shift the fields for the reader.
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

// The first three blanks separate fields; later ones belong to the value, so "sync 0 ping a b" has
// the value "a b". The newline is not counted and changes no state, so reset must run before the
// next line or its bytes would be added to this request.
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
  // Also drops a backslash held back when the newline came, which would otherwise alter the next
  // value.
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

// Reads the status byte by byte, then takes the value in bulk. Given "ok a", a newline and the
// start of another reply, it returns true with used at 5; the caller keeps the remaining bytes for
// the next reply.
bool rcResult::parse(const char* data, size_t n, size_t& used) {
  used = 0;
  while (state_ == 0 && used < n) {
    if (parseChar(data[used++])) return true;
  }
  if (used == n) return false;
  const char* start = data + used;
  // A newline inside the value travels as a backslash and 'n', so the first raw one ends the
  // reply.
  const char* newline = static_cast<const char*>(std::memchr(start, '\n', n - used));
  const size_t run = newline != nullptr ? static_cast<size_t>(newline - start) : n - used;
  // The value's bytes are counted as parseChar counts them, whatever the value's size.
  lineBytes_ += static_cast<unsigned>(std::min<size_t>(run, 0xFFFFFFFFu - lineBytes_));
  value_.appendEscapedChars(start, run);
  used += run;
  if (newline == nullptr) return false;
  ++used;
  return true;
}

// Needed between replies: a finished reply leaves state_ and the fields as they were, and further
// bytes would be appended to them.
void rcResult::reset() {
  status_.clear();
  value_.clear();
  state_ = 0;
  lineBytes_ = 0;
}

}  // namespace Conduit
