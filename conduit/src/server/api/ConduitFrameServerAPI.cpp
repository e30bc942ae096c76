// ConduitFrameServerAPI: the default frame services (not implemented) and the process's instance.
#include "ConduitFrameServerAPI.h"

#include <atomic>

#include "fileUtil/CoLocale.h"
#include "osal/CoException.h"

namespace {

// Supplies the behaviour an implementation inherits when it overrides nothing: reads, writes and
// path lookups end in one throwing helper, while redirection answers no and cache invalidation
// reports success. The constructor publishes the object through an atomic pointer that other
// threads read with instance(). Message texts sit in function-local statics, so they are built on
// first use whatever the order of static initialisation.
std::atomic<ConduitFrameServerAPI*> frameApiInstance{nullptr};

const Conduit::CoLocale::Entry& unimplementedFrameCall() {
  static const Conduit::CoLocale::Entry entry("ConduitFrameServer:Unimplemented", "Not implemented");
  return entry;
}
const Conduit::CoLocale::Entry& invalidStreamId() {
  static const Conduit::CoLocale::Entry entry("ConduitFrameServer:InvalidStreamId", "Invalid stream identifier");
  return entry;
}
// Registered in the locale registry as the program starts.
const Conduit::CoLocale::Entry& unimplementedFrameCallAtStart = unimplementedFrameCall();
const Conduit::CoLocale::Entry& invalidStreamIdAtStart = invalidStreamId();

[[noreturn]] void notImplemented() {
  Conduit::CoException(__LINE__, __FILE__).fire(unimplementedFrameCall().text().c_str(), nullptr);
}

}  // namespace

const char* ConduitFrameUnimplementedText() { return unimplementedFrameCall().text().c_str(); }
const char* ConduitFrameInvalidStreamIdText() { return invalidStreamId().text().c_str(); }

ConduitFrameServerAPI::ConduitFrameServerAPI() { frameApiInstance = this; }

ConduitFrameServerAPI::~ConduitFrameServerAPI() {
  ConduitFrameServerAPI* self = this;
  // Clears the record only if it still names this object. If B was constructed after A, destroying
  // A leaves B recorded; destroying B stores null and does not bring A back.
  frameApiInstance.compare_exchange_strong(self, nullptr);
}

ConduitFrameServerAPI* ConduitFrameServerAPI::instance() { return frameApiInstance.load(); }

// A size of 0 or below still yields one byte, so new[] never sees a negative length. The memory
// must go back through delete[], so override this together with freeBuffer.
char* ConduitFrameServerAPI::allocateBuffer(int size) { return new char[size > 1 ? size : 1]; }
void ConduitFrameServerAPI::freeBuffer(char* buffer) { delete[] buffer; }

void ConduitFrameServerAPI::readFrame(const char* frameId, const void*, int paramsSize, char* buffer, int size) {
  // The short form cannot carry parameters, so a request that has them fails instead of being
  // served without them.
  if (paramsSize != 0) notImplemented();
  readFrame(frameId, buffer, size);
}
void ConduitFrameServerAPI::readFrame(const char*, char*, int) { notImplemented(); }
void ConduitFrameServerAPI::writeFrame(const char*, const char*, int) { notImplemented(); }
void ConduitFrameServerAPI::readStream(const char*, char*, int, int, int, int&) { notImplemented(); }
ConduitStr ConduitFrameServerAPI::streamIdToFilePath(const char*) { notImplemented(); }
ConduitStr ConduitFrameServerAPI::transferFilePath(const char* streamId, const ConduitFileTransfer&) {
  return streamIdToFilePath(streamId);
}
bool ConduitFrameServerAPI::redirectReadAhead(const char*, const void*, int, ConduitServerInfo&) { return false; }
bool ConduitFrameServerAPI::invalidateCache() { return true; }
