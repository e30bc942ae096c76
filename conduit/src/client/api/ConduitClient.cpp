// The Conduit client library's entry: its counted start and stop, the shared connection cache,
// the UTF-8 and locale conversions and the comma tokenizer.
#include "ConduitClient.h"

#include <langinfo.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "ConduitClientConnection.h"
#include "ConduitClientInternal.h"
#include "loggerBase/CoMsg.h"
#include "memory/CoCache.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkUtil.h"
#include "osal/CoException.h"
#include "tcp/CoIoTcpDescriptor.h"

using Conduit::CoCache;
using Conduit::CoMsg;
using Conduit::CoMsgBuilder;

namespace {

// Slots and idle seconds both come from CONDUIT_SHARED_CONNECTIONS.
void sharedConnectionSizes(int& slots, int64_t& idleSeconds) {
  const char* text = std::getenv("CONDUIT_SHARED_CONNECTIONS");
  // One number serves both sizes: "8" gives 8 slots and an idle limit of 8 seconds. Text that does
  // not start with a number counts as 0, because atoi() yields 0 for it.
  if (text == nullptr) {
    slots = 16;
    idleSeconds = 30;
    return;
  }
  slots = std::atoi(text);
  idleSeconds = static_cast<int64_t>(std::atoi(text));
}

class Connections : public CoCache {
 public:
  class Key : public CoCache::Key {
   public:
    explicit Key(const ConduitServerId& id) : id(id) {}
    ConduitServerId id;
  };
  // Carries no id, so the casts in matches() and createEntry() give null for it: a lookup with
  // this key finds no connection and makes none.
  class CleanKey : public CoCache::Key {};

  class Entry : public CoCache::SharedEntry {
   public:
    explicit Entry(const ConduitServerId& id) : idText(id.getId()), connection(id) {
      debug("Creating shared connection '%p' to '%s'");
    }
    ~Entry() override { debug("Releasing shared connection '%p' to '%s'"); }
    // The connection compares the id with its server info, which getDaemonInfo() replaces by the
    // server's own description, so what an entry matches can change while it lives.
    bool matches(const CoCache::Key& key) override {
      const Key* k = dynamic_cast<const Key*>(&key);
      if (k == nullptr) return false;
      try {
        return connection.serves(k->id);
      } catch (const std::exception& e) {
        // A comparison that throws counts as no match, so one entry cannot make the whole lookup
        // fail.
        CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("%s", e.what());
        return false;
      }
    }
    std::string idText;
    ConduitClientConnection connection;

   protected:
    void incref() override {
      // The base class counts first, so that the logged number already includes this reference.
      SharedEntry::incref();
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Referencing shared connection '%p' to '%s' (%d)",
                                                            static_cast<void*>(this), idText.c_str(), getRefCount());
    }
    void decref() override {
      SharedEntry::decref();
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)(
          "Unreferencing shared connection '%p' to '%s' (%d)", static_cast<void*>(this), idText.c_str(), getRefCount());
    }

   private:
    void debug(const char* fmt) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)(fmt, static_cast<void*>(this), idText.c_str());
    }
  };

  // The idle limit is passed on in microseconds: 30 seconds become 30000000.
  Connections(int slots, int64_t idleSeconds) : CoCache(slots, idleSeconds * 1000000, true) {}
  ~Connections() override { resetCache(false); }

 protected:
  CoCache::Entry* createEntry(const CoCache::Key& key) override {
    const Key* k = dynamic_cast<const Key*>(&key);
    return k != nullptr ? new Entry(k->id) : nullptr;
  }
};

// Successful starts not yet matched by a stop. It is a plain int, which is why starts and stops
// must come from one thread.
int startCount = 0;
Connections* cache = nullptr;
// Atomic because it can be set while calls on other threads report a lost link.
std::atomic<void (*)(const ConduitServerId&)> disconnectCallback{nullptr};

}  // namespace

namespace ConduitClientInternal {
void notifyDisconnected(const ConduitServerId& id) {
  // Loaded once into a local, so that a change by another thread cannot slip in between the null
  // test and the call.
  auto callback = disconnectCallback.load();
  if (callback != nullptr) callback(id);
}
// The cache is set as the last step of the first start, so this is still false while the event
// monitor is being started.
bool libraryStarted() { return cache != nullptr; }
}  // namespace ConduitClientInternal

// Keeps the cache entry held for as long as this object lives; destroying it gives up the hold.
class ConduitClientConnection::Shared::Imp : public CoCache::EntryLockGuard {
 public:
  Imp(CoCache& cache, CoCache::Entry* entry) : EntryLockGuard(cache, entry) {}
  ConduitClientConnection* connection() const {
    return &static_cast<Connections::Entry*>(getEntry())->connection;
  }
};

// Constructor and destructor are defined here, after Imp, because unique_ptr needs the complete
// type to delete it.
ConduitClientConnection::Shared::Shared() = default;
ConduitClientConnection::Shared::~Shared() = default;

void ConduitClientConnection::Shared::connect(const ConduitServerId* id) {
  // The old hold goes first, so its slot can be reused: with a single slot, changing servers would
  // otherwise find the cache full. It also leaves the handle empty if a step below throws.
  imp_.reset();
  if (id == nullptr) return;
  if (cache == nullptr)
    Conduit::CoException(__LINE__, __FILE__).fire("The Conduit client library is not started.", "%s", "");
  CoCache::Entry* entry = cache->getCacheEntry(Connections::Key(*id), true, true, true, 0);
  if (entry == nullptr)
    Conduit::CoException(__LINE__, __FILE__)
        .fire("Too many shared connections in use.", "every slot of CONDUIT_SHARED_CONNECTIONS is held (%d)",
              cache->getTotalCapacity());
  imp_ = std::make_unique<Imp>(*cache, entry);
}

ConduitClientConnection* ConduitClientConnection::Shared::get() const {
  return imp_ ? imp_->connection() : nullptr;
}

bool ConduitClientInit() {
  // Only the step from 0 to 1 does the work below. Each failure path takes its count back, so that
  // a later call tries the start again.
  if (startCount++ > 0) return true;
  // The default level is set only when the environment does not choose one.
  if (std::getenv("ZT_MSG_LEVEL") == nullptr) CoMsg::setDefaultFilterLevel(CoMsg::USER_LEVEL);
  if (!Conduit::CoNetwork::init()) {
    --startCount;
    return false;
  }
  try {
    Conduit::CoIoTcpDescriptor::init();
  } catch (...) {
    // The socket layer is already up here and has to be undone, since no stop will follow a failed
    // start.
    Conduit::CoNetwork::uninit();
    --startCount;
    return false;
  }
  ConduitClientInternal::startEventMonitor();
  int slots;
  int64_t idle;
  sharedConnectionSizes(slots, idle);
  cache = new Connections(slots, idle);
  return true;
}

void ConduitClientUninit() {
  if (startCount <= 0) return;  // more stops than starts: nothing to undo
  if (--startCount > 0) return;
  // The order matters: discovery and the event monitor end first, then the connections, whose
  // destructors still disconnect through the socket layer, and that layer goes last.
  ConduitClientInternal::destroyDiscovery();
  ConduitClientInternal::stopEventMonitor();
  delete cache;
  // Null marks the library as stopped for libraryStarted(), for new shared connections and for the
  // release call.
  cache = nullptr;
  // An error here is swallowed so that the network layer below is still ended, matching its
  // init().
  try {
    Conduit::CoIoTcpDescriptor::uninit();
  } catch (...) {
  }
  Conduit::CoNetwork::uninit();
}

void ConduitClientGetVersion(int& major, int& minor, int& maint) {
  major = 2015;
  minor = 0;
  maint = 0;
}

void ConduitRegisterDisconnectCallBack(void (*callback)(const ConduitServerId&)) { disconnectCallback = callback; }

void ConduitClientReleaseUnusedConnections(bool all) {
  if (cache == nullptr) return;
  if (all)
    cache->resetCache(true);
  else
    cache->getCacheEntry(Connections::CleanKey(), false, true, true, 0);
}

ConduitClient::~ConduitClient() {
  // A failed init() has taken its own count back, so stopping here would end a start that belongs
  // to someone else.
  if (initialized_) ConduitClientUninit();
}

bool ConduitClient::init() {
  initialized_ = ConduitClientInit();
  return initialized_;
}

// ---- text conversions ----

namespace {

// True when the process's narrow text is UTF-8 already: a UTF-8 locale, or the C (POSIX)
// locale that programs run in until they choose another, whose only codeset is ASCII; this
// system's narrow text is UTF-8 there, and converting it would turn every other character
// into "?".
bool localeIsUtf8() {
  const char* codeset = ::nl_langinfo(CODESET);
  if (codeset == nullptr) return true;
  // "ANSI_X3.4-1968" is the name glibc gives to the ASCII codeset of the C locale. Case is
  // ignored, so "utf-8" matches too.
  for (const char* name : {"UTF-8", "utf8", "ANSI_X3.4-1968", "ASCII", "US-ASCII"})
    if (::strcasecmp(codeset, name) == 0) return true;
  return false;
}

const char* localeName() {
  // With a null name setlocale() only reports the current locale and changes nothing.
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  return name != nullptr ? name : "C";
}

void warnBytes(const char* fmt, const unsigned char* p, const char* extra) {
  unsigned char b[4] = {0, 0, 0, 0};
  // Copying ends after the first zero byte, so nothing behind the terminator is read: a text
  // ending in C3 is shown as c3 00 00 00.
  for (int i = 0; i < 4 && (i == 0 || b[i - 1] != 0); ++i) b[i] = p[i];
  if (extra != nullptr)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)(fmt, extra, b[0], b[1], b[2], b[3]);
  else
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)(fmt, b[0], b[1], b[2], b[3]);
}

}  // namespace

void ConduitUtf8ToLocale(std::string& text) {
  if (localeIsUtf8()) return;
  std::string source = text;
  // Padding for a sequence cut off at the end: a last byte F0 makes the code read three bytes
  // beyond it and step four ahead, which still lands on a zero and ends the loop.
  source.append(4, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(source.c_str());
  std::string out;
  std::mbstate_t state{};
  while (*p != 0) {
    unsigned lead = *p;
    char32_t c;
    int len;
    if (lead < 0x80) {
      c = lead, len = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      // The lead byte gives the high bits and each following byte six more: C3 A9 becomes (3 << 6)
      // | 0x29 = 0xE9.
      c = ((lead & 0x1F) << 6) | (p[1] & 0x3F), len = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      c = ((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F), len = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      c = ((lead & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F), len = 4;
    } else {
      // Bytes 80 to BF and F8 to FF cannot start a character. The conversion ends here, and the
      // text converted so far becomes the result.
      warnBytes("Invalid UTF8 character in string: %02x %02x %02x %02x", p, nullptr);
      break;
    }
    char buffer[MB_LEN_MAX];
    size_t n = std::wcrtomb(buffer, static_cast<wchar_t>(c), &state);
    if (n == static_cast<size_t>(-1)) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Cannot convert Unicode character 0x%x to locale %s",
                                                              static_cast<unsigned>(c), localeName());
      warnBytes("Source UTF8: %02x %02x %02x %02x", p, nullptr);
      out += '?';
      // After a failed conversion the shift state is unspecified, so the next character starts
      // with a fresh one.
      state = std::mbstate_t{};
    } else {
      out.append(buffer, n);
    }
    // The whole sequence is skipped even when it failed, so one character the locale lacks gives
    // one "?", not one for each byte.
    p += len;
  }
  text = out;
}

std::string ConduitLocaleToUtf8(const char* text) {
  if (text == nullptr) return std::string();
  if (localeIsUtf8()) return text;
  std::string out;
  std::mbstate_t state{};
  size_t left = std::strlen(text);
  const char* p = text;
  while (left > 0) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, p, left, &state);
    if (n == 0) break;
    // -1 means an invalid sequence and -2 a text that ends inside a character. Neither tells where
    // the next character starts, so one "?" is added and the conversion stops.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      warnBytes("Invalid character for locale %s: %02x %02x %02x %02x", reinterpret_cast<const unsigned char*>(p),
                localeName());
      out += '?';
      break;
    }
    auto c = static_cast<char32_t>(wc);
    // The ranges choose the shortest UTF-8 form. 0xE9 takes two bytes, C3 A9; 0x20AC takes three:
    // E2 from its top four bits, then 82 and AC from six bits each.
    if (c <= 0x7F) {
      out += static_cast<char>(c);
    } else if (c <= 0x7FF) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    p += n;
    left -= n;
  }
  return out;
}

// ---- tokenizer ----

ConduitTokenizer::ConduitTokenizer(char* text, char separator) : text_(text), separator_(separator) {}

// For "a,,b" the calls return "a", "", "b" and then null; "a," gives "a" and "". A returned token
// is valid only until the next call, which puts its separator back.
const char* ConduitTokenizer::next() {
  // Tested before the separator is restored, because after the last token scan_ stands on the
  // text's own terminator, which must stay.
  if (done_) return nullptr;
  if (!first_) {
    text_[scan_] = separator_;
    ++scan_;
  }
  first_ = false;
  while (text_[scan_] != '\0' && text_[scan_] != separator_) ++scan_;
  if (text_[scan_] == separator_) {
    text_[scan_] = '\0';
    const char* token = text_ + start_;
    start_ = scan_ + 1;
    return token;
  }
  done_ = true;
  // Both are still 0 only if the whole text is empty; an empty token after a separator has start_
  // above 0 and is returned.
  if (start_ == 0 && scan_ == 0) return nullptr;
  return text_ + start_;
}
