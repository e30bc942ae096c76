// ConduitBaseServerAPI: the base methods' handlers and their registration, the daemon's
// description, the path translation service and the serving loop.
#include "ConduitBaseServerAPI.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ConduitClient.h"
#include "ConduitMulticastClient.h"
#include "ConduitMulticastProtocol.h"
#include "ConduitOS.h"
#include "ConduitWireNames.h"
#include "fileUtil/CoLocale.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcNumberText.h"
#include "rcApi/rcMethod.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "tcp/CoIoTcpServerDescriptor.h"

using Conduit::CoException;
using Conduit::CoMsg;
using Conduit::CoMsgBuilder;
using Conduit::rcMethod;
using Conduit::rcParam;

namespace {

// Set by the constructor and cleared by the destructor. The handlers are plain functions that
// ignore their first argument, so this pointer is how they reach the object.
std::atomic<ConduitBaseServerAPI*> serverInstance{nullptr};
// Owned here and not by the base server object, because startPathTranslationService is static and
// may run before one exists. The destructor of the base server drops it.
std::unique_ptr<ConduitPathTranslationService> pathTranslationService;

// Guards administrators() and daemonListSource(). Both return a reference to a static, so the
// caller must hold this lock for as long as it uses that reference.
std::mutex settingsMutex;
std::vector<std::string>& administrators() {
  static std::vector<std::string> names;
  return names;
}
// An empty function means that no source was set; daemonListHandler then falls back to the
// discovery client.
std::function<void(std::vector<ConduitDaemonInfo>&)>& daemonListSource() {
  static std::function<void(std::vector<ConduitDaemonInfo>&)> source;
  return source;
}

// One entry shared by requireInstance, requireService and ConduitServiceUnavailableText, so a
// missing base server and a missing translation service give the same text.
const Conduit::CoLocale::Entry& serviceUnavailable() {
  static const Conduit::CoLocale::Entry entry("ConduitBaseServer:ServiceUnavailable", "Service unavailable");
  return entry;
}

// Turns a missing base server into an exception, so a handler can use the returned reference
// without a test of its own. The pointer is loaded once, so the object tested is the object
// returned.
ConduitBaseServerAPI& requireInstance() {
  ConduitBaseServerAPI* base = serverInstance.load();
  if (base == nullptr) CoException(__LINE__, __FILE__).fire(serviceUnavailable().text().c_str(), nullptr);
  return *base;
}

bool isLoopbackPeer(const std::string& ip) { return ConduitOS::isLoopbackPeer(ip.c_str()); }

// The pair of null pointers ends each parameter list, so a new parameter goes before it.
const rcParam::Info kDatabaseParams[] = {{&Conduit::rcParamString::TYPE, "database"}, {nullptr, nullptr}};
// The order is fixed by translatePathsHandler, which reads by index: 0 and 1 are the source host
// and OS, 2 and 3 the destination's, 4 the path list.
const rcParam::Info kTranslateParams[] = {{&Conduit::rcParamString::TYPE, "srcHost"},
                                          {&Conduit::rcParamInt::TYPE, "srcOS"},
                                          {&Conduit::rcParamString::TYPE, "dstHost"},
                                          {&Conduit::rcParamInt::TYPE, "dstOS"},
                                          {&Conduit::rcParamString::TYPE, "srcPaths"},
                                          {nullptr, nullptr}};
const rcParam::Info kStreamParams[] = {{&Conduit::rcParamString::TYPE, "stream"}, {nullptr, nullptr}};

bool pingHandler(void*, const rcMethod&, const rcParam::Array&, rcParam&) {
  requireInstance();
  return true;
}

// The reply is the two numbers with a blank between them: major 2 and minor 1 give "2 1". Two ints
// of at most 11 characters, the blank and the NUL need 24 bytes, so the buffer of 32 holds any
// version.
bool queryVersionHandler(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  const ConduitDaemonInfo info = requireInstance().daemonInfo();
  char text[32];
  std::snprintf(text, sizeof text, "%d %d", info.getVersionMajor(), info.getVersionMinor());
  result.setStringValue(text);
  return true;
}

// Decides by peer address first and by user name second. The administrators' list is read, under
// its lock, only for a peer that is not on loopback.
bool shutdownHandler(void*, const rcMethod&, const rcParam::Array&, rcParam&) {
  ConduitBaseServerAPI& base = requireInstance();
  const std::string ip = base.getConnectionIpAddr(), user = base.getConnectionUserName();
  bool allowed = isLoopbackPeer(ip);
  if (!allowed) {
    std::lock_guard<std::mutex> guard(settingsMutex);
    const auto& names = administrators();
    allowed = std::find(names.begin(), names.end(), user) != names.end();
  }
  // The refusal is logged before fire(), since the exception leaves the handler and carries
  // neither the address nor the user.
  if (!allowed) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Refused Shutdown request from %s (user '%s')",
                                                            ip.c_str(), user.c_str());
    CoException(__LINE__, __FILE__).fire("Shutdown refused: not a local or administrator connection", nullptr);
  }
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Shutdown requested by %s (user '%s')", ip.c_str(),
                                                         user.c_str());
  // No wake is needed: the request is being served from a pass of run(), which tests the flag as
  // soon as that pass returns.
  base.shutdown(false);
  return true;
}

bool daemonInfoHandler(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  result.setStringValue(requireInstance().daemonInfo().toAttrStream().getStreamStr());
  return true;
}

// The list comes from the configured source if there is one, else from an existing discovery
// client, else it stays empty. An empty list goes through the same writer as a full one.
bool daemonListHandler(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  std::vector<ConduitDaemonInfo> list;
  std::function<void(std::vector<ConduitDaemonInfo>&)> source;
  {
    // The source is copied under the lock and called after it is released. A slow source then
    // holds up no one who needs settingsMutex, and one that calls setDaemonListSource itself does
    // not deadlock.
    std::lock_guard<std::mutex> guard(settingsMutex);
    source = daemonListSource();
  }
  if (source) {
    source(list);
  } else if (ConduitMulticastClient* discovery = ConduitMulticastClient::existingInstance()) {
    list = discovery->servers();  // what discovery knows; never a network request from here
  }
  std::string text;
  ConduitMulticastProtocol::writeServerList(list, text);
  result.setStringValue(text);
  return true;
}

// Paths travel as one comma-separated text in both directions. Answer i belongs to path i of the
// request, because translatePaths gives exactly one result for each source path.
bool translatePathsHandler(void*, const rcMethod&, const rcParam::Array& params, rcParam& result) {
  ConduitBaseServerAPI& base = requireInstance();
  const std::string srcHost = params[0]->stringValue(), dstHost = params[2]->stringValue();
  const int srcOS = params[1]->intValue(), dstOS = params[3]->intValue();
  // The level is tested first so that the OS names are not looked up for a message that would be
  // dropped.
  if (CoMsg::filterLevel() >= CoMsg::DEBUGGING_LEVEL) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Calling translatePaths( %s, %s, %s, %s, ... )",
                                                          srcHost.c_str(), ConduitOS::OsTypeStr(srcOS),
                                                          dstHost.c_str(), ConduitOS::OsTypeStr(dstOS));
  }
  // The tokenizer is given a writable pointer, so it works on a copy of the parameter. The address
  // of text[0] is valid for an empty text too, where it points at the terminating NUL.
  std::string text = params[4]->stringValue();
  std::vector<std::string> srcPaths, dstPaths;
  ConduitTokenizer tokens(&text[0], ',');
  while (const char* token = tokens.next()) srcPaths.push_back(token);
  base.translatePaths(srcPaths, dstPaths, srcHost.c_str(), dstHost.c_str(), srcOS, dstOS);
  std::string answer;
  // The comma goes before every path but the first, so results "/a" and "/b" give "/a,/b" with no
  // comma at the end.
  for (size_t i = 0; i < dstPaths.size(); ++i) {
    if (i != 0) answer += ',';
    answer += dstPaths[i];
  }
  result.setStringValue(answer);
  return true;
}

// Builds the layout shared by the three translation tables. With two records and the count name
// numGroups, the entries are numGroups = "2", then "0" and "1" with the texts that fill returns.
// An empty list still sends its count, "0".
template <class Record, class Fill>
std::string numbered(const char* countName, const std::vector<Record>& list, Fill fill) {
  // The names are all new (the count's, then the numbers): the entries are appended, one
  // pass for the whole list.
  std::string text;
  const std::string count = Conduit::NumberText::formatInt(static_cast<int>(list.size()));
  Conduit::rcAttrStream::appendEntry(text, countName, count.c_str(), count.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string entry = fill(list[i]);
    // The length is taken up to the first NUL and not from entry.size(), so anything behind an
    // embedded NUL is left out of the reply.
    Conduit::rcAttrStream::appendEntry(text, std::to_string(i).c_str(), entry.c_str(), std::strlen(entry.c_str()));
  }
  return text;
}

// Each group becomes one comma-separated text: name, OS type as a number, then the member hosts in
// list order. A group "farm" of type 1 with hosts a and b is sent as "farm,1,a,b"; without members
// it ends after the type.
bool translationGroupsHandler(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  std::vector<ConduitTranslationGroup> list;
  requireInstance().getTranslationGroups(list);
  // The group text is built directly, so names with blanks travel whole.
  result.setStringValue(numbered(ConduitTranslationParam::NumGroups, list, [](const ConduitTranslationGroup& g) {
    std::string text = g.name + "," + std::to_string(g.osType);
    for (const auto& host : g.members) text += "," + host;
    return text;
  }));
  return true;
}

// Each entry's value is itself an attribute stream with the four fields of one translation, so a
// reader decodes twice: first the numbered list, then the entry.
bool hostTranslationsHandler(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  std::vector<ConduitHostTranslation> list;
  requireInstance().getHostTranslations(list);
  const char* count = ConduitTranslationParam::NumHostTranslations;
  result.setStringValue(numbered(count, list, [](const ConduitHostTranslation& t) {
    Conduit::rcAttrStream inner;
    inner.addStringValue(ConduitTranslationParam::SrcHost, t.srcHost.c_str());
    inner.addStringValue(ConduitTranslationParam::SrcPath, t.srcPath.c_str());
    inner.addStringValue(ConduitTranslationParam::DstHost, t.dstHost.c_str());
    inner.addStringValue(ConduitTranslationParam::DstPath, t.dstPath.c_str());
    return inner.getStreamStr();
  }));
  return true;
}

// Nested in the same way as the host translations, but keyed by OS type names where those have
// host names.
bool osTypeTranslationsHandler(void*, const rcMethod&, const rcParam::Array&, rcParam& result) {
  std::vector<ConduitOsTypeTranslation> list;
  requireInstance().getOsTypeTranslations(list);
  const char* count = ConduitTranslationParam::NumOsTypeTranslations;
  result.setStringValue(numbered(count, list, [](const ConduitOsTypeTranslation& t) {
    Conduit::rcAttrStream inner;
    inner.addStringValue(ConduitTranslationParam::SrcType, t.srcType.c_str());
    inner.addStringValue(ConduitTranslationParam::SrcPath, t.srcPath.c_str());
    inner.addStringValue(ConduitTranslationParam::DstType, t.dstType.c_str());
    inner.addStringValue(ConduitTranslationParam::DstPath, t.dstPath.c_str());
    return inner.getStreamStr();
  }));
  return true;
}

// Shared by both event handlers, so registering and unregistering demand the same three
// attributes. They are checked in the order Subject, Port, Connection, and the exception names the
// first that fails; by then the earlier outputs are already filled.
void readRegistration(const rcParam::Array& params, std::string& subject, int& port, int& connection) {
  Conduit::rcAttrStream stream(params[0]->stringValue());
  if (!stream.getStringValue(ConduitParam::Subject, subject)) {
    CoException(__LINE__, __FILE__).fire("Missing or invalid 'Subject'", nullptr);
  }
  if (!stream.getIntValue(ConduitParam::Port, port)) {
    CoException(__LINE__, __FILE__).fire("Missing or invalid 'Port'", nullptr);
  }
  if (!stream.getIntValue(ConduitParam::Connection, connection)) {
    CoException(__LINE__, __FILE__).fire("Missing or invalid 'Connection'", nullptr);
  }
}

bool registerEventsHandler(void*, const rcMethod&, const rcParam::Array& params, rcParam& result) {
  ConduitBaseServerAPI& base = requireInstance();
  std::string subject;
  int port = 0, connection = 0;
  readRegistration(params, subject, port, connection);
  // A false return is reported to the client as an error and not ignored, so a client that
  // registers the same event twice learns of it.
  if (!base.addEventListener(port, connection, ConduitNodeId(subject.c_str()))) {
    CoException(__LINE__, __FILE__).fire("Event already registered", nullptr);
  }
  result.setStringValue("");
  return true;
}

bool unregisterEventsHandler(void*, const rcMethod&, const rcParam::Array& params, rcParam& result) {
  ConduitBaseServerAPI& base = requireInstance();
  std::string subject;
  int port = 0, connection = 0;
  readRegistration(params, subject, port, connection);
  // The listener is named by the port, connection and node together, so a client must send the
  // values it registered with.
  if (!base.removeEventListener(port, connection, ConduitNodeId(subject.c_str()))) {
    CoException(__LINE__, __FILE__).fire("Event not registered", nullptr);
  }
  result.setStringValue("");
  return true;
}

// A missing service is an error, while a service without a loaded database is not: withDatabase
// then passes a null pointer, which each caller handles itself.
ConduitPathTranslationService& requireService() {
  if (!pathTranslationService) CoException(__LINE__, __FILE__).fire(serviceUnavailable().text().c_str(), nullptr);
  return *pathTranslationService;
}

}  // namespace

const char* ConduitServiceUnavailableText() { return serviceUnavailable().text().c_str(); }

// Keeps references to info and context, so both must outlive this object. The two checks come
// before the instance pointer is set: if the context is not valid, the exception leaves no pointer
// to an object that was never completed.
ConduitBaseServerAPI::ConduitBaseServerAPI(ConduitDaemonInfo& info, ConduitServerContext& context)
    : context_(context), shutdown_(false), info_(info) {
  CO_CHECK(serverInstance.load() == nullptr);
  if (!context.isValid()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to initialize node interface on port %d",
                                                          info.getNodePort());
    CoException(__LINE__, __FILE__).fire("Cannot create Conduit base server", nullptr);
  }
  // Set before the methods are registered, so that no registered handler can run and find the
  // pointer null.
  serverInstance = this;
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Initializing Conduit Base services.");
  const auto& text = Conduit::rcParamString::TYPE;
  const auto& none = Conduit::rcParamVoid::TYPE;
  const rcParam::Info* noParams = rcMethod::dudParamList_;
  namespace M = ConduitMethod;
  // Each row gives the context, wire name, handler, result type and parameter list. The result
  // type must agree with the handler: one that calls setStringValue is registered with the string
  // type.
  const rcMethod table[] = {
      {context, M::Ping, pingHandler, none, noParams},
      {context, M::QueryVersion, queryVersionHandler, text, noParams},
      {context, M::Shutdown, shutdownHandler, none, noParams},
      {context, M::GetDaemonInfo, daemonInfoHandler, text, kDatabaseParams},
      {context, M::GetDaemonList, daemonListHandler, text, noParams},
      {context, M::TranslatePaths, translatePathsHandler, text, kTranslateParams},
      {context, M::GetTranslationGroups, translationGroupsHandler, text, noParams},
      {context, M::GetHostTranslations, hostTranslationsHandler, text, noParams},
      {context, M::GetOsTypeTranslations, osTypeTranslationsHandler, text, noParams},
      {context, M::RegisterEvents, registerEventsHandler, text, kStreamParams},
      {context, M::UnregisterEvents, unregisterEventsHandler, text, kStreamParams},
  };
  for (const auto& method : table) context.registerMethod(method);
  // The port asked for can differ from the one in use: ConduitDaemonIdentity::setPorts stores 0
  // for a single-connection server. The context's own port replaces it here, under the lock that
  // daemonInfo() takes.
  std::lock_guard<std::mutex> guard(infoMutex_);
  info_.setNodePort(context.getPort());
}

// The pointer is cleared first, so a later requireInstance fails cleanly. The translation service
// goes as well, so a new base server needs startPathTranslationService again.
ConduitBaseServerAPI::~ConduitBaseServerAPI() {
  CO_CHECK(serverInstance.load() == this);
  serverInstance = nullptr;
  pathTranslationService.reset();
}

ConduitBaseServerAPI* ConduitBaseServerAPI::instance() { return serverInstance.load(); }

// May be called once per base server; a second call while a service exists fails the check. After
// an empty path the pointer stays null and the translation methods answer "Service unavailable".
void ConduitBaseServerAPI::startPathTranslationService(std::string path) {
  CO_CHECK(!pathTranslationService);
  if (!path.empty()) pathTranslationService = std::make_unique<ConduitPathTranslationService>(path);
}

// Ends when a stop is asked or when the context has no handlers left to serve. The flag is tested
// only between passes, so a pass that is blocked must be woken, as shutdown(true) does.
void ConduitBaseServerAPI::run() {
  while (!shutdown_.load() && context_.getNbHandlers() > 0) {
    context_.callIOHandlers(true, 0);
  }
}

bool ConduitBaseServerAPI::shutdown(bool wake) {
  // The port is read before the flag is set: once the loop sees the flag, the thread that
  // runs it may end and destroy this object.
  const int port = context_.getPort();
  // Set before the wake-up connection is made. In the other order the woken pass could return,
  // find the flag still false and block again.
  shutdown_ = true;
  if (wake) {
    // The connection carries no data; its arrival is enough to end a blocked pass. A failure is
    // only logged, because the flag is already set and the loop stops after the next pass that
    // returns.
    try {
      // The loop's listener is on loopback unless the process named one address for it.
      Conduit::CoIoTcpDescriptor poke(Conduit::CoIoTcpServerDescriptor::localHost().c_str(), port, 0, 0, 10);
      poke.close();
    } catch (const std::exception& e) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Could not wake the server loop: %s", e.what());
    }
  }
  return true;
}

// Appends to dstPaths without clearing it, so a caller that pairs results with sources by index
// must pass an empty vector. A path that has no translation is copied through, which keeps the two
// lists in step. The whole batch runs inside one withDatabase call and so uses one database.
void ConduitBaseServerAPI::translatePaths(const std::vector<std::string>& srcPaths, std::vector<std::string>& dstPaths,
                                          const char* srcHost, const char* dstHost, int srcOS, int dstOS) {
  requireService().withDatabase([&](ConduitTranslationServer* database) {
    for (const auto& path : srcPaths) {
      std::string out;
      if (database != nullptr && database->translate(srcHost, srcOS, path.c_str(), dstHost, dstOS, out)) {
        dstPaths.push_back(out);
      } else {
        dstPaths.push_back(path);
      }
    }
  });
}

// The list is assigned, not appended to, so earlier contents are gone even when there is no
// database.
void ConduitBaseServerAPI::getHostTranslations(std::vector<ConduitHostTranslation>& list) {
  requireService().withDatabase([&](ConduitTranslationServer* database) {
    list = database ? database->hostTranslations() : std::vector<ConduitHostTranslation>();
  });
}

void ConduitBaseServerAPI::getOsTypeTranslations(std::vector<ConduitOsTypeTranslation>& list) {
  requireService().withDatabase([&](ConduitTranslationServer* database) {
    list = database ? database->osTypeTranslations() : std::vector<ConduitOsTypeTranslation>();
  });
}

void ConduitBaseServerAPI::getTranslationGroups(std::vector<ConduitTranslationGroup>& list) {
  requireService().withDatabase([&](ConduitTranslationServer* database) {
    list = database ? database->groups() : std::vector<ConduitTranslationGroup>();
  });
}

bool ConduitBaseServerAPI::addEventListener(int port, int connection, const ConduitNodeId& node) {
  return context_.addEventListener(port, connection, node);
}

bool ConduitBaseServerAPI::removeEventListener(int port, int connection, const ConduitNodeId& node) {
  return context_.removeEventListener(port, connection, node);
}

void ConduitBaseServerAPI::notifyClients(const ConduitNodeEvent& event) { context_.notifyClients(event); }

unsigned ConduitBaseServerAPI::getConnectionSerial() const {
  const auto* info = context_.getCurrentConnectionInfo();
  return info ? info->getSerial() : 0;
}
std::string ConduitBaseServerAPI::getConnectionUserName() const {
  const auto* info = context_.getCurrentConnectionInfo();
  return info ? info->getUserName() : std::string();
}
std::string ConduitBaseServerAPI::getConnectionGroupName() const {
  const auto* info = context_.getCurrentConnectionInfo();
  return info ? info->getGroupName() : std::string();
}
std::string ConduitBaseServerAPI::getConnectionProcessName() const {
  const auto* info = context_.getCurrentConnectionInfo();
  return info ? info->getProcessName() : std::string();
}
int ConduitBaseServerAPI::getConnectionProcessId() const {
  const auto* info = context_.getCurrentConnectionInfo();
  return info ? info->getProcessId() : 0;
}
// Taken from the context's peer address and not from the login record as the others are.
// shutdownHandler relies on this for its loopback test.
std::string ConduitBaseServerAPI::getConnectionIpAddr() const { return context_.currentPeerIP(); }
std::string ConduitBaseServerAPI::getConnectionHostName() const {
  const auto* info = context_.getCurrentConnectionInfo();
  return info ? info->getHostName() : std::string();
}
std::string ConduitBaseServerAPI::getConnectionHostUUID() const {
  const auto* info = context_.getCurrentConnectionInfo();
  return info ? info->getHostUUID() : std::string();
}

ConduitDaemonInfo ConduitBaseServerAPI::daemonInfo() const {
  std::lock_guard<std::mutex> guard(infoMutex_);
  return info_;
}

// The change runs with infoMutex_ held, and std::mutex is not recursive: a callback that calls
// daemonInfo() or updateDaemonInfo() would deadlock. Do slow work beforehand and only assign here.
void ConduitBaseServerAPI::updateDaemonInfo(const std::function<void(ConduitDaemonInfo&)>& change) {
  std::lock_guard<std::mutex> guard(infoMutex_);
  change(info_);
}

// Replaces the whole list and takes effect from the next Shutdown request. An empty list leaves
// loopback peers as the only ones allowed.
void ConduitBaseServerAPI::setAdministrators(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> guard(settingsMutex);
  administrators() = names;
}

// An empty function brings back the discovery client's list. daemonListHandler calls its own copy
// outside the lock, so an old source may still be running after this returns; whatever it refers
// to must live that long.
void ConduitBaseServerAPI::setDaemonListSource(std::function<void(std::vector<ConduitDaemonInfo>&)> source) {
  std::lock_guard<std::mutex> guard(settingsMutex);
  daemonListSource() = std::move(source);
}
