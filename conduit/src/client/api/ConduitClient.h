// The entry of the Conduit client library.
//
// ConduitClientInit starts the library (counted; the first start also starts the socket
// layer and the event monitor and creates the connection cache); every successful start is
// matched by one ConduitClientUninit, and the last one ends everything (discovery client,
// event monitor, cache with its connections, socket layer). Start and stop from one thread.
// CONDUIT_SHARED_CONNECTIONS sets both the number of cached connections (default 16) and their
// idle time-out in seconds (default 30): an unreferenced connection stays open until a lookup
// finds it idle that long.
//
// Also here: the text conversions between UTF-8 and the process locale's encoding (whole code
// points; a character the locale cannot hold becomes "?"), the comma splitter, and the
// interfaces of the base and node request objects.
#pragma once

#include <string>

#include "ConduitServerId.h"

bool ConduitClientInit();
void ConduitClientUninit();
void ConduitClientGetVersion(int& major, int& minor, int& maint);
void ConduitRegisterDisconnectCallBack(void (*callback)(const ConduitServerId&));
void ConduitClientReleaseUnusedConnections(bool all);

class ConduitClient {
 public:
  ConduitClient() = default;
  ConduitClient(const ConduitClient&) = delete;
  ConduitClient& operator=(const ConduitClient&) = delete;
  ~ConduitClient();
  bool init();

 private:
  bool initialized_ = false;
};

void ConduitUtf8ToLocale(std::string& text);
std::string ConduitLocaleToUtf8(const char* text);

// Splits a writable text in place at a separator; empty tokens are kept, an empty text gives
// none. The separator of a returned token is put back on the next call.
class ConduitTokenizer {
 public:
  ConduitTokenizer(char* text, char separator);
  const char* next();

 private:
  char* text_;
  char separator_;
  size_t start_ = 0;
  size_t scan_ = 0;
  bool done_ = false;
  bool first_ = true;
};

class ConduitBaseInterface {
 public:
  virtual ~ConduitBaseInterface() = default;
  virtual bool shutdown() = 0;
  const std::string& lastError() const { return lastError_; }
  void setLastError(const std::string& text) { lastError_ = text; }

 private:
  std::string lastError_;
};
