// Remote-call lines: one request line from client to server, one reply line back.
//
//   request: <mode> SP <object id> SP <method> SP <escaped value> LF
//            mode "sync" (a reply is expected) or "async"; object id "%d", 0 = no object
//   reply:   <status> SP <escaped value> LF
//            status "ok" or "error"; the value is the result or the error text
//
// Only the value field is escaped: tab -> "\t", newline -> "\n", backslash -> "\\"; every
// other byte (carriage return and blanks included) stands for itself. On reading, a
// backslash is held back and the next byte gives newline for 'n', tab for 't' and itself
// otherwise; a raw newline always ends the line, also right after a held-back backslash
// (which is then dropped).
//
// rcCommand and rcResult parse a line byte by byte as it arrives, so a line may be split
// across any number of reads. Parsing never fails: a missing field is empty. Each parser
// counts the bytes of the line in progress (lineBytes()) so that its owner can refuse a
// line that grows past kMaxRemoteCallLine without a newline.
//
// Each object belongs to the one connection that uses it; not thread-safe, not copyable.
#pragma once

#include <string>

#include "rcApi/CoStringBuilder.h"

namespace Conduit {

// The longest request or reply line a connection accepts before it gives up on the peer.
// Metadata documents travel in one line, so the limit is generous.
inline constexpr unsigned kMaxRemoteCallLine = 64u * 1024u * 1024u;

// The longest request line of a method that takes no value, and the length up to which a
// server holds any line without counting it against its budget of long lines.
inline constexpr unsigned kMaxShortLine = 64u * 1024u;

// The start of the error a server at its connection limit writes to a client it refuses,
// before it closes the connection.
inline constexpr char kServerFullError[] = "Server full";

// The value field of a line, unescaped in memory.
class rcValue {
 public:
  rcValue();
  virtual ~rcValue();

  rcValue(const rcValue&) = delete;
  rcValue& operator=(const rcValue&) = delete;

  void setValue(const char* text);
  const char* value() const { return value_.c_str(); }
  unsigned length() const { return static_cast<unsigned>(value_.size()); }
  // Hands the text over without a copy; the value is empty after.
  std::string take();
  // Empties the text and drops a held-back backslash.
  void clear();
  // Takes one received byte of the escaped form (never the line's newline).
  void appendEscapedChar(char c);
  // Takes n received bytes of the escaped form (no newline among them), runs between
  // backslashes in one copy each. A value that outgrows a megabyte is given the room of the
  // longest line at once (kMaxRemoteCallLine): a document of tens of megabytes is then not
  // copied again at each doubling, and only the pages it fills are ever touched.
  void appendEscapedChars(const char* data, size_t n);
  // The written (escaped) form of the value.
  std::string escapedValue() const;
  // The bytes of the escaped form.
  size_t escapedLength() const;
  // Appends the escaped form to out. Callers reserve escapedLength() first, so that a line
  // carrying a document of tens of megabytes is made at its size once, not regrown.
  void appendEscaped(std::string& out) const;
  // The same for n bytes of any text.
  static size_t escapedLength(const char* text, size_t n);
  static void appendEscaped(std::string& out, const char* text, size_t n);

 private:
  void makeRoom(size_t n);

  std::string value_;
  bool escapePending_;
};

// One request.
class rcCommand {
 public:
  enum Mode { SYNC = 0, ASYNC = 1 };

  rcCommand();
  virtual ~rcCommand();

  rcCommand(const rcCommand&) = delete;
  rcCommand& operator=(const rcCommand&) = delete;

  // 0 gives "sync", 1 "async", any other code "unknown".
  void setMode(int mode);
  const char* mode() const { return mode_.c_str(); }
  void setObjectId(const char* id) { objectId_ = id; }
  const char* objectId() const { return objectId_.c_str(); }
  void setMethod(const char* method) { method_ = method; }
  const char* method() const { return method_.c_str(); }
  void setValue(const char* value) { value_.setValue(value); }
  const char* value() const { return value_.value(); }

  // False exactly when the mode text is "sync".
  bool isAsync() const;

  std::string toString() const;
  // Feeds one received byte; true when it was the newline that completes the request.
  bool parseChar(char c);
  // Bytes received for the line in progress (0 right after reset).
  unsigned lineBytes() const { return lineBytes_; }
  // Whether the line in progress has its method name whole (the value's part has begun).
  bool methodRead() const { return state_ >= 3; }
  void reset();

 private:
  CoStringBuilder mode_;
  CoStringBuilder objectId_;
  CoStringBuilder method_;
  rcValue value_;
  int state_;
  unsigned lineBytes_;
};

// One reply.
class rcResult {
 public:
  enum Status { OK = 0, ERROR = 1 };

  rcResult();
  virtual ~rcResult();

  rcResult(const rcResult&) = delete;
  rcResult& operator=(const rcResult&) = delete;

  // 0 gives "ok", 1 "error", any other code "unknown".
  void setStatus(int status);
  const char* status() const { return status_.c_str(); }
  void setValue(const char* value) { value_.setValue(value); }
  const char* value() const { return value_.value(); }
  std::string valueString() const { return std::string(value_.value(), value_.length()); }
  // Hands the value over without a copy (a reply may be a document of tens of megabytes);
  // the value is empty after.
  std::string takeValue() { return value_.take(); }

  // False exactly when the status text is "ok".
  bool isError() const;

  std::string toString() const;
  // Feeds one received byte; true when it was the newline that completes the reply.
  bool parseChar(char c);
  // Feeds received bytes as parseChar would one by one, up to the newline that completes the
  // reply: true when it came, with used the bytes taken (the newline's included).
  bool parse(const char* data, size_t n, size_t& used);
  unsigned lineBytes() const { return lineBytes_; }
  void reset();

 private:
  CoStringBuilder status_;
  rcValue value_;
  int state_;
  unsigned lineBytes_;
};

}  // namespace Conduit
