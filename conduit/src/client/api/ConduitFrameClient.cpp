// The frame client: the frame protocol's requests and replies for frames, streams and files on
// a server's frame port.
#include "ConduitFrameClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "loggerBase/EnvVar.h"
#include "osal/CoException.h"
#include "osal/CoTime.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoDescriptor.h"
#include "tcp/CoIoTcpDescriptor.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;

namespace {

Conduit::EnvVar<bool> frameTraceVar = {"ZT_CONDUIT_TRACE", false, nullptr, 0, false, false, false};

// Does not return, so callers need no return after it and may rely on the condition they checked.
[[noreturn]] void failFrameRequest(const std::string& text) { Conduit::CoException(__LINE__, __FILE__).fire(text.c_str(), "%s", ""); }

// Indexed by the FRAME_ command values, so the order must follow them and each value below
// FRAME_UNKNOWN needs a name. These names are also what sendHeader puts on the wire.
const char* const commandNames[] = {"ReadFrame",        "WriteFrame",          "ReadAhead",          "NoOp",
                                    "PullFile",         "PushFile",            "ReadStream",         "ReadFrameNoAck",
                                    "ReadFrameParams",  "ReadAheadParams",     "ReadFrameParamsNoAck", "ReadAheadRedirect",
                                    "InvalidateCache"};

// Unset means 32 entries. Text that atoi cannot read gives 0, and the cache then holds nothing:
// redirections are not remembered and requests stay on the main connection.
int cacheSize() {
  const char* text = std::getenv("ZT_CONDUIT_REDIRECTION_CACHE_SIZE");
  return text != nullptr ? std::atoi(text) : 32;
}

int tcpBufSize() {
  const char* text = std::getenv("KV_CONDUIT_TCP_BUF_SIZE");
  return text != nullptr ? std::atoi(text) : 0;
}

}  // namespace

const char* const ConduitFrameErrorPrefix =
    "Fetcher la vache! An error occurred while reading a frame from the Conduit server:";

const char* ConduitFrameCommandStr(int command) {
  return command >= 0 && command < FRAME_UNKNOWN ? commandNames[command] : "";
}

int ConduitFrameCommandFromStr(const char* text) {
  // Null text skips the loop and gives FRAME_UNKNOWN, as does a name that is not in the table. The
  // comparison is case-sensitive.
  for (int i = 0; text != nullptr && i < FRAME_UNKNOWN; ++i)
    if (std::strcmp(text, commandNames[i]) == 0) return i;
  return FRAME_UNKNOWN;
}

// ---- connection ----

ConduitFrameConnection::ConduitFrameConnection(ConduitDaemonInfoMgr* owner, int sendBufSize, int rcvBufSize)
    : owner_(owner), sendBufSize_(sendBufSize), rcvBufSize_(rcvBufSize) {}

ConduitFrameConnection::~ConduitFrameConnection() = default;

// Tries the server's frame addresses in order and keeps the first socket that opens without an
// error. If none does, the owner is told to invalidate its information and the error of the last
// attempt is thrown. It is called by read and write when there is no socket, so callers need not
// connect first.
void ConduitFrameConnection::connect() {
  ConduitDaemonInfo* info = owner_->getDaemonInfo();
  if (info == nullptr) failFrameRequest(owner_->lastError());
  std::string error = "No data interface found";
  // A server that reports frame port 0 is reached on 7550.
  int port = info->getFramePort() != 0 ? info->getFramePort() : 7550;
  // The first empty address ends the list, even if later slots are filled. With no address at all,
  // the initial "No data interface found" is what gets thrown.
  for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS && info->getFrameIP(i)[0] != '\0'; ++i) {
    socket_.reset();
    auto s = std::make_unique<Conduit::CoIoTcpDescriptor>(info->getFrameIP(i), port, sendBufSize_, rcvBufSize_, 10);
    if (s->isValid() && s->lastError().empty()) {
      socket_ = std::move(s);
      return;
    }
    error = s->lastError();
  }
  owner_->invalidate();
  socket_.reset();
  failFrameRequest(error);
}

// After a partial transfer the position in the byte stream is unknown. Dropping the socket makes
// the next request connect anew instead of reading leftovers as its reply.
void ConduitFrameConnection::closeAndThrow(const std::string& text) {
  close();
  failFrameRequest(text);
}

void ConduitFrameConnection::write(const void* data, size_t length) {
  // The connection is made even for a length of 0; only the transfer is skipped.
  if (!socket_) connect();
  if (length == 0) return;
  int n = socket_->blockingWrite(data, static_cast<unsigned>(length));
  if (n < 0 || static_cast<size_t>(n) != length) closeAndThrow(socket_->lastError());
}

void ConduitFrameConnection::read(void* buffer, size_t length) {
  if (!socket_) connect();
  if (length == 0) return;
  int n = socket_->blockingRead(buffer, static_cast<unsigned>(length));
  // Three outcomes are told apart: a negative count is a socket error, 0 means the peer closed,
  // and fewer bytes than asked is an aborted transfer. Each of them closes the connection, so a
  // normal return means the buffer is full.
  if (n < 0) closeAndThrow(std::string("Cannot read data on socket: ") + socket_->lastError());
  if (n == 0) closeAndThrow("Connection closed");
  if (static_cast<size_t>(n) < length) closeAndThrow("Operation aborted.");
}

// Reads up to the terminating zero byte, one byte at a time, because whatever follows the token
// belongs to the next part of the reply and must stay in the socket. With limit 63, a token of 63
// characters passes and a 64th closes the connection.
std::string ConduitFrameConnection::readToken(size_t limit) {
  std::string token;
  for (;;) {
    char c;
    read(&c, 1);
    if (c == '\0') return token;
    if (token.size() >= limit) closeAndThrow("Reply too long from the frame server");
    token += c;
  }
}

void ConduitFrameConnection::close() {
  owner_->invalidate();
  socket_.reset();
}

void ConduitFrameConnection::stop() {
  if (socket_) socket_->stop();
}

// ---- redirections cache ----

class ConduitRedirectionsCache::Target : public ConduitDaemonInfoMgr {
 public:
  // Each target owns the connection to one redirected server and acts as its owner too: connect()
  // asks it for the addresses and gets the stored copy. invalidate() does nothing, so a failed
  // connection keeps that copy for the next attempt.
  explicit Target(const ConduitDaemonInfo& info) : info_(info), connection_(this, tcpBufSize(), tcpBufSize()) {}
  void invalidate() override {}
  ConduitDaemonInfo* getDaemonInfo() override { return &info_; }
  const char* lastError() override { return ""; }
  ConduitFrameConnection& connection() { return connection_; }

 private:
  ConduitDaemonInfo info_;
  ConduitFrameConnection connection_;
};

ConduitRedirectionsCache::ConduitRedirectionsCache(int size) : entries_(size > 0 ? static_cast<size_t>(size) : 0) {}
ConduitRedirectionsCache::~ConduitRedirectionsCache() = default;

ConduitFrameConnection* ConduitRedirectionsCache::connectionFor(const ConduitDaemonInfo& info) {
  // Targets are shared by first address and port, so frames redirected to the same server use one
  // connection. The information of the first redirection stays in use for that key. Evicting a
  // cache entry does not remove its target, so returned pointers stay valid as long as the cache.
  std::pair<std::string, int> key(info.getFrameIP(0), info.getFramePort());
  auto it = targets_.find(key);
  if (it == targets_.end()) it = targets_.emplace(key, std::make_unique<Target>(info)).first;
  return &it->second->connection();
}

// Gives the connection to the server that a read-ahead named for this frame, or the fallback when
// none is remembered. A hit renews the entry's time, which keeps it from being evicted early.
ConduitFrameConnection* ConduitRedirectionsCache::find(const std::string& frameId, ConduitFrameConnection* fallback) {
  for (Entry& e : entries_) {
    if (e.valid && e.key == frameId) {
      e.lastUse = Conduit::CoTime::getTime();
      return connectionFor(e.info);
    }
  }
  return fallback;
}

// A known frame gets its entry updated in place, so a frame does not occupy two entries. Otherwise
// the first free entry is taken, and only a full cache evicts.
void ConduitRedirectionsCache::insert(const std::string& frameId, const ConduitDaemonInfo& info) {
  if (entries_.empty()) return;
  Entry* taken = nullptr;
  for (Entry& e : entries_) {
    if (e.valid && e.key == frameId) {
      e.info = info;
      e.lastUse = Conduit::CoTime::getTime();
      return;
    }
    if (!e.valid && taken == nullptr) taken = &e;
  }
  if (taken == nullptr) {
    // Evicts the entry used longest ago: with last uses 30, 10 and 20, the second one goes. On
    // equal times the earlier entry is taken.
    taken = &entries_[0];
    for (Entry& e : entries_)
      if (e.lastUse < taken->lastUse) taken = &e;
  }
  taken->valid = true;
  taken->key = frameId;
  taken->info = info;
  taken->lastUse = Conduit::CoTime::getTime();
}

// ---- client ----

bool ConduitFrameClientAPI::isExtended(const ConduitDaemonInfo& s) {
  int major = s.getVersionMajor(), minor = s.getVersionMinor(), maint = s.getVersionMaint();
  return major > 2010 || (major == 2010 && minor > 1) || (major == 2010 && minor == 1 && maint == 1);
}

ConduitFrameClientAPI::ConduitFrameClientAPI(ConduitFrameConnection* connection, const ConduitDaemonInfo& server)
    : connection_(connection), cache_(std::make_unique<ConduitRedirectionsCache>(cacheSize())),
      extended_(isExtended(server)) {}

ConduitFrameClientAPI::~ConduitFrameClientAPI() = default;

void ConduitFrameClientAPI::sendHeader(ConduitFrameConnection& c, int command, const char* id, long number) {
  const char* name = ConduitFrameCommandStr(command);
  // The zero bytes are part of the message, so it must be built and sent by length, not as a C
  // string. A read of 4096 bytes of frame f1 goes out as ReadFrame, f1 and 4096, each ended by a
  // zero byte.
  std::string header = std::string(name) + '\0';
  // These two commands travel as the bare name, without id and number.
  bool commandOnly = command == FRAME_NOOP || command == FRAME_INVALIDATE_CACHE;
  if (!commandOnly) header += std::string(id != nullptr ? id : "") + '\0' + std::to_string(number) + '\0';
  if (frameTraceVar.get()) {
    if (commandOnly)
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Calling %s()", name);
    else
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Calling %s(%s, %ld)", name, id != nullptr ? id : "", number);
  }
  c.write(header.data(), header.size());
}

void ConduitFrameClientAPI::sendNumber(ConduitFrameConnection& c, long number) {
  std::string text = std::to_string(number) + '\0';
  c.write(text.data(), text.size());
}

void ConduitFrameClientAPI::readAck(ConduitFrameConnection& c) {
  std::string text = c.readToken(1023);
  // An empty token means success; anything else is the server's error text. It has been read up to
  // its end, so the connection stays open.
  if (!text.empty()) failFrameRequest(text);
}

void ConduitFrameClientAPI::skipBytes(ConduitFrameConnection& c, size_t count) {
  // transfer_ is a scratch buffer shared by the methods of this client. It is only grown here, and
  // its contents do not outlast a call.
  if (transfer_.size() < TRANSFER_SIZE) transfer_.resize(TRANSFER_SIZE);
  while (count > 0) {
    const size_t chunk = count < transfer_.size() ? count : transfer_.size();
    c.read(transfer_.data(), chunk);
    count -= chunk;
  }
}

long ConduitFrameClientAPI::readNumber(ConduitFrameConnection& c) {
  std::string text = c.readToken(63);
  // Text that is not a number becomes 0, so callers treat it like a real 0.
  return std::atol(text.c_str());
}

void ConduitFrameClientAPI::finished(int command) {
  if (frameTraceVar.get())
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Finished %s()", ConduitFrameCommandStr(command));
}

void ConduitFrameClientAPI::readFrame(const char* frameId, void* buffer, int size, const void* params,
                                      unsigned paramsSize, const char* readAhead1, const char* readAhead2,
                                      bool noAckAllowed) {
  bool redirected = false;
  ConduitDaemonInfo target;
  // The read-aheads go first, so an exception from either of them leaves the frame itself
  // unrequested.
  if (readAhead1 != nullptr && readAhead1[0] != '\0')
    readAhead(ConduitFrameId(readAhead1), params, paramsSize, size, redirected, target);
  if (readAhead2 != nullptr && readAhead2[0] != '\0')
    readAhead(ConduitFrameId(readAhead2), params, paramsSize, size, redirected, target);
  // Without a frame id or a usable buffer the call serves for its read-aheads alone.
  if (frameId == nullptr || frameId[0] == '\0' || buffer == nullptr || size <= 0) return;
  // If an earlier read-ahead of f1 was redirected to server B, f1 is read over B's connection,
  // while a frame without an entry uses the main one. Servers that are not extended are not sent
  // the redirecting command, so the cache is not consulted for them.
  ConduitFrameConnection& c = extended_ ? *cache_->find(frameId, connection_) : *connection_;
  // Small frames are acknowledged even if the caller allows otherwise. Without an acknowledgement
  // the server's error text arrives in place of the frame data, which needs a buffer large enough
  // for the prefix.
  bool ack = size < NO_ACK_MIN_SIZE || !noAckAllowed;
  int command = paramsSize != 0 ? (ack ? FRAME_READ_PARAMS : FRAME_READ_PARAMS_NOACK)
                                : (ack ? FRAME_READ : FRAME_READ_NOACK);
  sendHeader(c, command, frameId, size);
  if (paramsSize != 0) {
    sendNumber(c, static_cast<long>(paramsSize));
    c.write(params, paramsSize);
  }
  if (ack) {
    std::string text = c.readToken(1023);
    if (!text.empty()) {
      // A refusal is followed by size filler bytes: take them, so that the next reply on this
      // connection is read from its first byte.
      skipBytes(c, static_cast<size_t>(size));
      failFrameRequest(text);
    }
  }
  c.read(buffer, static_cast<size_t>(size));
  if (!ack) {
    size_t prefix = std::strlen(ConduitFrameErrorPrefix);
    // Compares prefix bytes without checking size, so NO_ACK_MIN_SIZE must not fall below the
    // prefix length. A frame that really begins with this text would be taken for an error.
    if (std::memcmp(buffer, ConduitFrameErrorPrefix, prefix) == 0) {
      const char* text = static_cast<const char*>(buffer) + prefix;
      // The message may fill the buffer without a zero byte, so its length is bounded by what is
      // left after the prefix.
      failFrameRequest(std::string(text, strnlen(text, static_cast<size_t>(size) - prefix)));
    }
  }
  finished(command);
}

void ConduitFrameClientAPI::readAhead(const ConduitFrameId& frameId, const void* params, unsigned paramsSize, int size,
                                      bool& redirected, ConduitDaemonInfo& target) {
  ConduitFrameConnection& c = extended_ ? *cache_->find(frameId.id(), connection_) : *connection_;
  // An extended server gets the redirecting command whether or not there are parameters; for
  // others the command depends on them.
  int command = extended_ ? FRAME_READ_AHEAD_REDIRECT : (paramsSize != 0 ? FRAME_READ_AHEAD_PARAMS : FRAME_READ_AHEAD);
  sendHeader(c, command, frameId.id(), size);
  // Both other commands carry a parameter size, so the redirecting one sends it even when it is 0.
  // Plain ReadAhead must not, or the server would take the number for the next command.
  if (command != FRAME_READ_AHEAD) {
    sendNumber(c, static_cast<long>(paramsSize));
    if (paramsSize != 0) c.write(params, paramsSize);
  }
  redirected = false;
  if (command == FRAME_READ_AHEAD_REDIRECT) {
    long n = readNumber(c);
    // The number is the length of the server description that follows; 0 means no redirection.
    // Only the redirecting command has a reply to read here.
    if (n > 0) {
      if (n > 16 * 1024 * 1024) {
        // Refused before the buffer is allocated. The announced bytes stay unread, so the
        // connection cannot be used further.
        c.close();
        failFrameRequest("Invalid redirection from the frame server");
      }
      std::string stream(static_cast<size_t>(n), '\0');
      c.read(&stream[0], stream.size());
      target = ConduitDaemonInfo::fromAttrStream(Conduit::rcAttrStream(stream));
      redirected = true;
      // Later reads and read-aheads of this frame then go to the target.
      cache_->insert(frameId.id(), target);
    }
  }
  finished(command);
}

void ConduitFrameClientAPI::readStream(const char* streamId, void* buffer, int bufferSize, int offset, int itemSize,
                                       int& count) {
  ConduitFrameConnection& c = *connection_;
  sendHeader(c, FRAME_READ_STREAM, streamId, bufferSize);
  sendNumber(c, offset);
  sendNumber(c, itemSize);
  // count is the number of items wanted on the way in and the number delivered on the way out. It
  // keeps its old value if the request fails.
  sendNumber(c, count);
  readAck(c);
  long delivered = readNumber(c);
  // Computed in 64 bits, as the product can exceed an int: 65536 items of 65536 bytes make 4 GiB.
  // With items of 8 bytes and a buffer of 512, 64 items fit and 65 are refused.
  long long bytes = static_cast<long long>(itemSize) * delivered;
  if (delivered < 0 || itemSize < 0 || bytes > bufferSize) {
    c.close();  // the announced data cannot be taken; the next request starts clean
    failFrameRequest("Buffer too small.");
  }
  c.read(buffer, static_cast<size_t>(bytes));
  count = static_cast<int>(delivered);
  finished(FRAME_READ_STREAM);
}

void ConduitFrameClientAPI::writeFrame(const char* frameId, const void* data, int size) {
  sendHeader(*connection_, FRAME_WRITE, frameId, size);
  connection_->write(data, size > 0 ? static_cast<size_t>(size) : 0);
  // The acknowledgement comes after the data, so a refusal is seen only once the whole frame has
  // been sent.
  readAck(*connection_);
  finished(FRAME_WRITE);
}

void ConduitFrameClientAPI::invalidateCache() {
  sendHeader(*connection_, FRAME_INVALIDATE_CACHE, nullptr, 0);
  // Concerns the server's cache; the redirections remembered in this client stay as they are.
  readAck(*connection_);
  finished(FRAME_INVALIDATE_CACHE);
}

void ConduitFrameClientAPI::noOp() {
  // No reply is read, so success only means that the bytes were handed to the socket.
  sendHeader(*connection_, FRAME_NOOP, nullptr, 0);
  finished(FRAME_NOOP);
}

void ConduitFrameClientAPI::pushFile(const char* remoteName, const char* localPath) {
  FILE* file = std::fopen(localPath, "rbe");
  if (file == nullptr) failFrameRequest(std::string("Cannot open ") + localPath + ": " + std::strerror(errno));
  std::fseek(file, 0, SEEK_END);
  long size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  try {
    sendHeader(*connection_, FRAME_PUSH_FILE, remoteName, size);
    // Two acknowledgements belong to a push: this one accepts the file before any data is sent,
    // the one after the loop confirms the data.
    readAck(*connection_);
    transfer_.resize(TRANSFER_SIZE);
    for (;;) {
      size_t n = std::fread(transfer_.data(), 1, transfer_.size(), file);
      connection_->write(transfer_.data(), n);
      // A short read, also one of 0 bytes, marks the end. A file of exactly two buffers takes
      // three rounds, the last of which writes nothing.
      if (n < transfer_.size()) break;
    }
    readAck(*connection_);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
  finished(FRAME_PUSH_FILE);
}

void ConduitFrameClientAPI::pullFile(const char* remoteName, const char* localPath) {
  sendHeader(*connection_, FRAME_PULL_FILE, remoteName, static_cast<long>(TRANSFER_SIZE));
  long size = readNumber(*connection_);
  if (size < 0) {
    connection_->close();
    failFrameRequest("Invalid file size from the frame server");
  }
  // The data goes to a temporary file beside the destination, so the rename stays within one file
  // system and replaces the old file in one step. Until then a failure leaves the destination
  // untouched.
  std::string temp = std::string(localPath) + ".XXXXXX";
  int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    connection_->close();  // the announced bytes stay unread
    failFrameRequest(std::string("Cannot create ") + temp + ": " + std::strerror(errno));
  }
  FILE* file = ::fdopen(fd, "wb");
  try {
    transfer_.resize(TRANSFER_SIZE);
    long left = size;
    while (left > 0) {
      // The last piece is cut to what is left, because reading more would take bytes of the
      // acknowledgement that follows.
      size_t chunk = left < static_cast<long>(transfer_.size()) ? static_cast<size_t>(left) : transfer_.size();
      connection_->read(transfer_.data(), chunk);
      if (std::fwrite(transfer_.data(), 1, chunk, file) != chunk) {
        // The rest of the file is still on its way, so the connection is dropped before the error
        // is thrown.
        connection_->close();
        failFrameRequest(std::string("Cannot write ") + localPath + ": " + std::strerror(errno));
      }
      left -= static_cast<long>(chunk);
    }
    readAck(*connection_);
    // Flushed to the system and then to disk before the rename, so that the final name does not
    // come to stand for data that was not written.
    if (std::fflush(file) != 0 || ::fsync(fd) != 0) failFrameRequest(std::string("Cannot write ") + localPath);
  } catch (...) {
    // Closing the stream closes fd as well, so fd needs no close of its own.
    std::fclose(file);
    ::unlink(temp.c_str());
    throw;
  }
  std::fclose(file);
  if (std::rename(temp.c_str(), localPath) != 0) {
    // Saved first, because unlink may overwrite errno before the message is built.
    int err = errno;
    ::unlink(temp.c_str());
    failFrameRequest(std::string("Cannot write ") + localPath + ": " + std::strerror(err));
  }
  finished(FRAME_PULL_FILE);
}
