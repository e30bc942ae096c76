// The frame client: frames, streams and whole files over a second TCP connection to a
// server's frame port, in the frame protocol.
//
// Framing (both ways): NUL-terminated tokens. A request starts with the command name, the
// frame, stream or file id and one decimal number ("ReadFrame\0f1\0100\0"); further numbers
// follow as tokens and raw bytes follow unframed. An acknowledgement is a NUL-terminated text,
// empty for success, else the server's error; a number reply is a NUL-terminated decimal.
//
// Reads of 4096 bytes or more skip the acknowledgement when the caller allows it; a server
// error then arrives inside the frame buffer behind a fixed prefix. Extended servers (library
// 2010.1.1, or 2010.2 and later) answer read-aheads with the server that holds the frame;
// those redirections are cached (ZT_CONDUIT_REDIRECTION_CACHE_SIZE entries, default 32) and
// their connections are keyed by frame address and port, each with its own copy of the
// target's description. Every failure throws CoException; a broken connection is closed and
// the next request connects again. A failed pull leaves an existing local file untouched
// (the data goes to a temporary file beside it, renamed over it after the final
// acknowledgement). A reply the client cannot take whole (an over-long text or number, a
// stream that does not fit the buffer) closes the connection, so no later reply is misread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ConduitDaemonInfo.h"

namespace Conduit {
class CoIoTcpDescriptor;
}

class ConduitFrameConnection {
 public:
  ConduitFrameConnection(ConduitDaemonInfoMgr* owner, int sendBufSize, int rcvBufSize);
  ConduitFrameConnection(const ConduitFrameConnection&) = delete;
  ConduitFrameConnection& operator=(const ConduitFrameConnection&) = delete;
  ~ConduitFrameConnection();
  void connect();
  void write(const void* data, size_t length);
  void read(void* buffer, size_t length);
  // One NUL-terminated token of at most limit bytes; a longer one closes and throws.
  std::string readToken(size_t limit);
  void close();
  void stop();

 private:
  [[noreturn]] void closeAndThrow(const std::string& text);
  ConduitDaemonInfoMgr* owner_;
  std::unique_ptr<Conduit::CoIoTcpDescriptor> socket_;
  int sendBufSize_;
  int rcvBufSize_;
};

class ConduitFrameInterface {
 public:
  virtual ~ConduitFrameInterface() = default;
};

enum ConduitFrameCommand {
  FRAME_READ = 0, FRAME_WRITE, FRAME_READ_AHEAD, FRAME_NOOP, FRAME_PULL_FILE, FRAME_PUSH_FILE, FRAME_READ_STREAM,
  FRAME_READ_NOACK, FRAME_READ_PARAMS, FRAME_READ_AHEAD_PARAMS, FRAME_READ_PARAMS_NOACK, FRAME_READ_AHEAD_REDIRECT,
  FRAME_INVALIDATE_CACHE, FRAME_UNKNOWN
};
const char* ConduitFrameCommandStr(int command);
int ConduitFrameCommandFromStr(const char* text);
// The prefix of a server error inside a frame read without acknowledgement.
extern const char* const ConduitFrameErrorPrefix;

class ConduitRedirectionsCache {
 public:
  explicit ConduitRedirectionsCache(int size);
  ~ConduitRedirectionsCache();
  ConduitFrameConnection* find(const std::string& frameId, ConduitFrameConnection* fallback);
  void insert(const std::string& frameId, const ConduitDaemonInfo& info);
  int size() const { return static_cast<int>(entries_.size()); }

 private:
  class Target;  // one redirect server: its own description and connection
  struct Entry {
    bool valid = false;
    std::string key;
    ConduitDaemonInfo info;
    uint64_t lastUse = 0;
  };
  ConduitFrameConnection* connectionFor(const ConduitDaemonInfo& info);
  std::vector<Entry> entries_;
  std::map<std::pair<std::string, int>, std::unique_ptr<Target>> targets_;
};

class ConduitFrameClientAPI : public ConduitFrameInterface {
 public:
  static constexpr size_t TRANSFER_SIZE = 262144;
  static constexpr int NO_ACK_MIN_SIZE = 4096;

  ConduitFrameClientAPI(ConduitFrameConnection* connection, const ConduitDaemonInfo& server);
  ~ConduitFrameClientAPI() override;
  static bool isExtended(const ConduitDaemonInfo& server);

  void readFrame(const char* frameId, void* buffer, int size, const void* params, unsigned paramsSize,
                 const char* readAhead1, const char* readAhead2, bool noAckAllowed);
  void readAhead(const ConduitFrameId& frameId, const void* params, unsigned paramsSize, int size, bool& redirected,
                 ConduitDaemonInfo& target);
  void readStream(const char* streamId, void* buffer, int bufferSize, int offset, int itemSize, int& count);
  void writeFrame(const char* frameId, const void* data, int size);
  void invalidateCache();
  void noOp();
  void pushFile(const char* remoteName, const char* localPath);
  void pullFile(const char* remoteName, const char* localPath);

 private:
  void sendHeader(ConduitFrameConnection& c, int command, const char* id, long number);
  void sendNumber(ConduitFrameConnection& c, long number);
  void readAck(ConduitFrameConnection& c);
  // Reads and drops count bytes of a reply (through the transfer buffer).
  void skipBytes(ConduitFrameConnection& c, size_t count);
  long readNumber(ConduitFrameConnection& c);
  void finished(int command);

  ConduitFrameConnection* connection_;
  std::unique_ptr<ConduitRedirectionsCache> cache_;
  std::vector<char> transfer_;
  bool extended_;
};
