// ConduitFrameServerAPI: the frame services a Conduit server implementation provides: frame
// reads and writes, stream reads, the file path behind a stream id (for file pulls and
// pushes), read-ahead redirection and cache invalidation. Every operation but the buffer pair
// fails with "Not implemented" unless overridden; failing means throwing CoException, whose
// text travels back to the client.
//
// File transfers ask transferFilePath, which knows the direction and the peer; by default it
// answers streamIdToFilePath, and an implementation that keeps rights per peer refuses there.
//
// One instance per process: the constructor records it (instance()), the destructor clears
// the record when it is the recorded one. The frame server calls readFrame on the frame
// cache's worker threads (several at once) and every other operation on its own thread, so an
// implementation must tolerate calls from several threads.
#pragma once

#include <string>

#include "ConduitDaemonInfo.h"
#include "ConduitStr.h"

// A file transfer as the frame port received it.
struct ConduitFileTransfer {
  bool push = false;      // PushFile (the client writes) or PullFile (the client reads)
  long long size = 0;     // the announced size of a push
  std::string peerIp;     // the client's address as this server sees it
};

class ConduitFrameServerAPI {
 public:
  ConduitFrameServerAPI();
  ConduitFrameServerAPI(const ConduitFrameServerAPI&) = delete;
  ConduitFrameServerAPI& operator=(const ConduitFrameServerAPI&) = delete;
  virtual ~ConduitFrameServerAPI();

  static ConduitFrameServerAPI* instance();

  virtual char* allocateBuffer(int size);
  virtual void freeBuffer(char* buffer);
  // With paramsSize 0 the first form calls the second.
  virtual void readFrame(const char* frameId, const void* params, int paramsSize, char* buffer, int size);
  virtual void readFrame(const char* frameId, char* buffer, int size);
  virtual void writeFrame(const char* frameId, const char* data, int size);
  // count holds the units asked for on entry and the units delivered on return.
  virtual void readStream(const char* streamId, char* buffer, int bufferSize, int a, int unitSize, int& count);
  virtual ConduitStr streamIdToFilePath(const char* streamId);
  // The file a transfer of the stream reads or writes; throws the refusal text when this
  // peer may not make that transfer.
  virtual ConduitStr transferFilePath(const char* streamId, const ConduitFileTransfer& transfer);
  virtual bool redirectReadAhead(const char* frameId, const void* params, int paramsSize, ConduitServerInfo& target);
  virtual bool invalidateCache();
};

// The texts of the frame server's localizable messages.
const char* ConduitFrameUnimplementedText();
const char* ConduitFrameInvalidStreamIdText();
