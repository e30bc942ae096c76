// The request frame of the web monitor (monitorapp.h): connection variables, language,
// cookies, replay and dispatch.
#include "src/WebMonitor/monitorapp.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fstream>
#include <sstream>

#include "clientapi/managerapiimp.h"
#include "datamodel/jobs/jobrecord.h"
#include "foundation/core/textcodec.h"
#include "foundation/xml/depthparse.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/uitexts.h"
#include "src/WebMonitor/valuelists.h"
#include "src/WebMonitor/webtext.h"

namespace webmon {

namespace {

// The bytes begin with the prefix of a job name's escaped form.
bool startsEscaped(const char* bytes) {
  // A name shorter than the prefix ends the loop at its terminating zero, which cannot equal a
  // prefix character. The cast through unsigned char keeps bytes above 0x7F from turning negative.
  for (const wchar_t* p = kJobNameEscapePrefix; *p != 0; ++p, ++bytes) {
    if (static_cast<wchar_t>(static_cast<unsigned char>(*bytes)) != *p) return false;
  }
  return true;
}

// Indexed by operation code, so the order must follow the OP_ constants. An entry left out at the
// end would be a null pointer, which opcodeFromName would hand to strcasecmp.
const char* const kOpcodeNames[OP_COUNT] = {
    "",         "FILE",           "DYNAMIC_CONTENT",    "GETALLJOBS",           "GETJOBDETAILS",
    "GETALLSERVERS", "GETSERVERGROUPS", "GETSERVERGROUP", "GETSERVERDETAILS",   "GETARCHIVEJOBS",
    "SHOWABOUTINFO", "EDITJOBATTRIBUTES", "EDITSERVERATTRIBUTES", "SEARCHPANE", "JOB_ACTIVATE",
    "JOB_SUSPEND", "JOB_RESTART",    "JOB_ARCHIVE",        "JOB_DELETE",           "JOB_CLONE",
    "ACTARCH",  "DELARCH",        "RESETINDEX",         "DELSERVER"};

// Pages that only read: the ones a refresh may show again.
bool isReadOnlyPage(int code) { return (code >= OP_GETALLJOBS && code <= OP_SHOWABOUTINFO) || code == OP_SEARCHPANE; }

// Keeps the low 16 bits and replaces 0 with 3234, so the result is between 1 and 65535. 70000
// becomes 4464; 65536 and a text without a number both become 3234.
int effectivePort(int port) {
  const int low = port & 0xFFFF;
  return low == 0 ? 3234 : low;
}

// The number a text starts with, 0 when it starts with none: a port as the configuration and
// the connection variables give it, taken as leniently as it always was.
int leadingNumber(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

const char* opcodeName(int code) { return code >= 0 && code < OP_COUNT ? kOpcodeNames[code] : ""; }

// Letter case is ignored. An empty name matches entry 0, which dispatchOperation turns away like
// the other codes up to OP_DYNAMIC_CONTENT.
int opcodeFromName(const std::string& name) {
  for (int code = 0; code < OP_COUNT; ++code) {
    if (strcasecmp(name.c_str(), kOpcodeNames[code]) == 0) return code;
  }
  return OP_NONE;
}

// Depends on the change operations being numbered without a gap from OP_JOB_ACTIVATE to
// OP_DELSERVER.
bool isChangeOpcode(int code) { return code >= OP_JOB_ACTIVATE && code <= OP_DELSERVER; }

// Gives the last non-empty part of the path, with both slashes as separators: "/cgi-bin/farmview/"
// gives "farmview". The closing zero counts as a separator too, so the final part is stored before
// the loop ends.
std::string programNameFrom(const char* argv0) {
  std::string last;
  std::string piece;
  for (const char* p = argv0 == nullptr ? "" : argv0;; ++p) {
    if (*p == '\\' || *p == '/' || *p == '\0') {
      if (!piece.empty()) last = piece;
      piece.clear();
      if (*p == '\0') break;
    } else {
      piece += *p;
    }
  }
  return last.empty() ? "farmview" : last;
}

// Returns false when the file cannot be opened or parsed, and config is then untouched. A file
// without a WebMonitor element returns true but still fills why, so a caller must look at both, as
// main does. An element that is absent leaves its field as it was, except Port.
bool readWebMonitorConfig(const std::string& path, WebMonitorConfig& config, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why != nullptr) *why = path + " could not be opened: " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  nrDepthLimitedXmlDocument doc;
  doc.Parse(text.str().c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) {
    if (why != nullptr) {
      *why = path + " is not well-formed XML (" + doc.ErrorDesc() + ")";
    }
    return false;
  }
  const TiXmlElement* root = doc.FirstChildElement("WebMonitor");
  if (root == nullptr) {
    if (why != nullptr) *why = path + " has no WebMonitor element";
    return true;
  }
  // GetText gives null for an element without text, and a std::string must not be built from null.
  const auto textOf = [](const TiXmlElement* e) { return std::string(e != nullptr && e->GetText() ? e->GetText() : ""); };
  if (const TiXmlElement* e = root->FirstChildElement("Manager")) config.manager = textOf(e);
  if (const TiXmlElement* e = root->FirstChildElement("Port")) {
    const int port = leadingNumber(textOf(e));
    // A Port that is 0 or not a number keeps the value config came with; only a missing Port
    // element sets 3234.
    if (port != 0) config.port = port;
  } else {
    config.port = 3234;
  }
  for (const TiXmlElement* e = root->FirstChildElement("AllowedManager"); e != nullptr;
       e = e->NextSiblingElement("AllowedManager")) {
    if (!textOf(e).empty()) config.allowedManagers.push_back(textOf(e));
  }
  if (const TiXmlElement* e = root->FirstChildElement("Secret")) config.secret = textOf(e);
  if (const TiXmlElement* e = root->FirstChildElement("Domain")) config.domain = textOf(e);
  return true;
}

// Looks in three places in turn: the configured secret, the first line of the file when it has at
// least 32 characters, then a new secret written to that file. An empty result means that none
// could be had.
std::string loadOrCreateSecret(const WebMonitorConfig& config, const std::string& path) {
  if (!config.secret.empty()) return config.secret;
  {
    std::ifstream in(path, std::ios::binary);
    std::string secret;
    if (in && std::getline(in, secret) && secret.size() >= 32) return secret;
  }
  unsigned char random[32];
  const int source = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (source < 0) return "";
  const bool read = ::read(source, random, sizeof random) == static_cast<ssize_t>(sizeof random);
  ::close(source);
  if (!read) return "";
  std::string secret;
  // 32 random bytes become 64 hexadecimal digits, which passes the 32-character minimum when a
  // later request reads the file.
  for (const unsigned char c : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    secret += hex;
  }
  // O_EXCL lets only one of several simultaneous requests create the file, so they do not
  // overwrite each other's secret. Mode 0600 leaves it readable by its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another request made it first: use that one.
    std::ifstream in(path, std::ios::binary);
    std::string other;
    return in && std::getline(in, other) && other.size() >= 32 ? other : "";
  }
  const std::string line = secret + "\n";
  // A secret that was not stored in full is not used, since later requests could not read the same
  // one back.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written ? secret : "";
}

// Takes ownership of api, which the destructor destroys. The configured manager is only the
// starting choice; applyConnectionVariables can replace it.
monitorApp::monitorApp(std::string programName, EnvLookup env, std::FILE* out, WebMonitorConfig config,
                       nrManagerApi22* api, std::unique_ptr<AdministratorSource> admins)
    : programName_(std::move(programName)),
      env_(std::move(env)),
      out_(out),
      config_(std::move(config)),
      api_(api),
      admins_(std::move(admins)) {
  managerHost_ = config_.manager;
  managerPort_ = config_.port;
}

monitorApp::~monitorApp() {
  if (api_ != nullptr) {
    if (connected_) api_->Disconnect(false);
    nrDestroyManagerApi22(api_);
  }
}

// Takes LANG, MGR and MGRPORT out of the request before the rest is stored, so
// answerFirstOperation does not meet them. It must run before the language is chosen and before
// any connection.
void monitorApp::applyConnectionVariables(RequestVariables& vars) {
  if (auto it = vars.find("LANG"); it != vars.end()) {
    const int language = parseLanguageCode(it->second);
    // An unknown language code becomes 1 rather than 0, because 0 would let chooseLanguage consult
    // the browser's header.
    uiLanguage_ = language == 0 ? 1 : language;
    vars.erase(it);
  }
  if (auto it = vars.find("MGR"); it != vars.end()) {
    managerHost_ = it->second;
    vars.erase(it);
  }
  if (auto it = vars.find("MGRPORT"); it != vars.end()) {
    managerPort_ = leadingNumber(it->second);
    vars.erase(it);
  }
  requestVariables_ = vars;
}

// Decides whether the request may choose this manager. With no list, only the configured host and
// port pass. With a list, an entry "host:port" must match both, while a bare "host" passes only on
// the configured port: with port 3234, "render1" does not admit render1 on 4000, but
// "render1:4000" does. Host names are compared exactly, letter case included.
bool monitorApp::managerAllowed() const {
  const std::string port = std::to_string(effectivePort(managerPort_));
  if (config_.allowedManagers.empty()) {
    return managerHost_ == config_.manager && effectivePort(managerPort_) == effectivePort(config_.port);
  }
  for (const std::string& allowed : config_.allowedManagers) {
    if (allowed == managerHost_ + ":" + port) return true;
    if (allowed == managerHost_ && effectivePort(managerPort_) == effectivePort(config_.port)) return true;
  }
  return false;
}

// A language of 0 means not chosen yet. The request's LANG wins, then the browser's preference,
// then 1. It must be settled before the headers, which are made from it.
void monitorApp::chooseLanguage() {
  if (uiLanguage_ != 0) return;
  uiLanguage_ = matchAcceptLanguage(env_("HTTP_ACCEPT_LANGUAGE"));
  if (uiLanguage_ == 0) uiLanguage_ = 1;
}

void monitorApp::emitHttpHeaders() {
  if (headersSent_) return;
  headersSent_ = true;
  out_.headerLines(httpHeaders(uiLanguage_));
}

// Looking up a text sends the headers first, so every cookie has to be written before the first
// call.
UiText monitorApp::ui(int number) {
  emitHttpHeaders();
  return UiText{lookupUiString(uiLanguage_, number)};
}

void monitorApp::writeCookie(const char* name, const std::string& value) {
  if (headersSent_) return;  // a cookie after the headers would land in the page
  out_.headerLines(std::string("Set-Cookie: ") + name + "=" + cookieEncode(value) + "\n");
}

// Returns false and leaves pageNumber_ alone when the text does not start with a number. Otherwise
// the number is held between 1 and 1000000: "0" gives 1 and "12abc" gives 12.
bool monitorApp::readPageNumber(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  // Pages count from 1: a smaller number would open a window before the first job.
  pageNumber_ = n < 1 ? 1 : (n > 1000000 ? 1000000 : static_cast<int>(n));
  return true;
}

// Stores what replayContextOperation needs for a later refresh. A change operation is remembered
// as the page shown after it, so a refresh does not repeat the change. It must run before the
// headers go out, because writeCookie does nothing after them.
void monitorApp::emitStateCookies(int code, const std::string& value) {
  int remembered = code;
  std::optional<std::string> rememberedValue = value;
  std::optional<std::string> page;
  if (code == OP_GETALLJOBS) {
    // For the job list the value is a page number, so it goes to CONTEXT-PAGE and not to
    // CONTEXT-VALUE.
    rememberedValue.reset();
    page = value;
  } else if (code >= OP_JOB_ACTIVATE && code <= OP_JOB_CLONE) {
    remembered = OP_GETALLJOBS;
    rememberedValue.reset();
  } else if (code == OP_ACTARCH || code == OP_DELARCH) {
    remembered = OP_GETARCHIVEJOBS;
    rememberedValue.reset();
  } else if (code == OP_RESETINDEX) {
    remembered = OP_GETSERVERDETAILS;
    rememberedValue.reset();
  } else if (code == OP_DELSERVER) {
    remembered = OP_GETALLSERVERS;
    rememberedValue.reset();
  }
  const struct {
    const char* variable;
    const char* cookie;
  } filters[] = {{"predicate", "PREDICATE"}, {"predparam", "PREDICATE-PARAMS"}};
  for (const auto& f : filters) {
    const auto it = requestVariables_.find(f.variable);
    if (it == requestVariables_.end()) continue;
    std::string previous;
    // A filter that differs from the one in the cookie sends the user back to page 1, even if the
    // request named another page, because the old page number counted a different list.
    if (readCookie(cookieHeader(), f.cookie, previous) && previous != it->second) page = "1";
    writeCookie(f.cookie, it->second);
  }
  writeCookie("CONTEXT-OP", opcodeName(remembered));
  if (rememberedValue) writeCookie("CONTEXT-VALUE", *rememberedValue);
  if (!page) {
    std::string stored;
    // With no new page, the stored one is only read back, so the list shown after a job operation
    // opens where the user was.
    if (readCookie(cookieHeader(), "CONTEXT-PAGE", stored)) readPageNumber(stored);
  } else if (readPageNumber(*page)) {
    writeCookie("CONTEXT-PAGE", std::to_string(pageNumber_));
  }
}

bool monitorApp::replayContextOperation() {
  const auto refresh = requestVariables_.find("refresh");
  // A replay needs a non-empty refresh variable and all three context cookies; otherwise run goes
  // on with the request's own variables.
  if (refresh == requestVariables_.end() || refresh->second.empty()) return false;
  std::string op, value, page;
  if (!readCookie(cookieHeader(), "CONTEXT-OP", op) || !readCookie(cookieHeader(), "CONTEXT-VALUE", value) ||
      !readCookie(cookieHeader(), "CONTEXT-PAGE", page)) {
    return false;
  }
  // A cookie never makes a refresh change the queue: only pages that read are replayed.
  if (!isReadOnlyPage(opcodeFromName(op))) return false;
  readPageNumber(page);
  return handleRequestVariable(op, value);
}

void monitorApp::recordUser() {
  const char* user = env_("REMOTE_USER");
  remoteUser_ = user == nullptr ? "" : user;
  const size_t slash = remoteUser_.rfind('\\');
  if (slash != std::string::npos && !config_.domain.empty()) {
    const std::string domain = remoteUser_.substr(0, slash);
    if (strcasecmp(domain.c_str(), config_.domain.c_str()) == 0) remoteUser_ = remoteUser_.substr(slash + 1);
  }
}

// A request variable's name is the operation and its value the argument. The user is recorded
// first so that the operation finds it set.
bool monitorApp::handleRequestVariable(const std::string& name, const std::string& value) {
  recordUser();
  return dispatchOperation(opcodeFromName(name), value);
}

void monitorApp::dropManagerConnection() {
  if (api_ != nullptr) api_->Disconnect(false);
  connected_ = false;
}

// Returns true only with an open connection. A manager that is not allowed is never contacted, and
// a failed or refused connection writes its own complete error page, so the caller must not print
// another. A doZad exception drops the connection and gives false.
bool monitorApp::connectOrReportFailure() {
  if (connected_) dropManagerConnection();
  if (api_ == nullptr) return false;
  try {
    const bool allowed = managerAllowed();
    if (allowed) {
      const std::wstring host = fc::Utf8ToWide(managerHost_);
      // The cast loses nothing, as effectivePort has already brought the port into 16 bits.
      connected_ = api_->Connect(static_cast<uint16_t>(effectivePort(managerPort_)), 0, 0, host.c_str(), false);
    } else {
      std::fprintf(stderr, "farmview: manager %s:%d is not allowed by farmview.cfg\n", managerHost_.c_str(),
                   effectivePort(managerPort_));
      connected_ = false;
    }
    if (!connected_) {
      printPageHead(ui(txt::kCannotConnect));
      out_.markup("<h2>%s %s</h2>\n", ui(txt::kCannotConnect), managerHost_);
      // Not contacted at all: the page says why, not only the error log.
      if (!allowed) {
        out_.markup("<p>%s</p>\n", asMarkup(fillUiText(ui(txt::kManagerNotAllowed),
                                                         {managerHost_, std::to_string(effectivePort(managerPort_))})));
      }
      if (!config_.problem.empty()) {
        out_.markup("<p>%s</p>\n", asMarkup(fillUiText(ui(txt::kDefaultManagerTried),
                                                         {config_.problem, config_.manager, std::to_string(config_.port)})));
      }
      printPageEnd();
    }
  } catch (const doZad&) {
    dropManagerConnection();
  }
  return connected_;
}

// Returns true once the code names an operation, even if the connection failed, because the
// request then counts as answered and no further variable is tried. Cookies come before headers,
// and headers before anything a page writes.
bool monitorApp::dispatchOperation(int code, const std::string& value) {
  // A variable that names no operation writes nothing: no cookie, no header, no connection.
  if (code <= OP_DYNAMIC_CONTENT) return false;
  emitStateCookies(code, value);
  emitHttpHeaders();
  if (!connectOrReportFailure()) return true;
  // A refused operation's message, followed by the manager's reason when it gave one.
  const auto status = [&](int message) {
    if (message == 0) return std::string();
    return std::string(ui(message)) + (managerReason_.empty() ? "" : " " + html(managerReason_));
  };
  switch (code) {
    case OP_SHOWABOUTINFO: printAboutPage(); break;
    case OP_GETALLJOBS: printJobListPage(""); break;
    case OP_GETJOBDETAILS: printJobDetailsPage(value); break;
    case OP_GETALLSERVERS: printServerListPage(""); break;
    case OP_GETSERVERGROUPS: printServerGroupsPage(true); break;
    case OP_GETSERVERGROUP: printServerGroupPage(value); break;
    case OP_GETSERVERDETAILS: printServerDetailsPage(value, ""); break;
    case OP_GETARCHIVEJOBS: printArchivesPage(""); break;
    case OP_EDITJOBATTRIBUTES: printEditJobPage(value); break;
    case OP_EDITSERVERATTRIBUTES: printEditServerPage(value); break;
    case OP_SEARCHPANE: printSearchPane(value); break;
    default: {
      // The codes left for this branch are the change operations. Those from OP_RESETINDEX on act
      // on servers and the earlier ones on jobs, so a new code must be numbered on the right side.
      // Both runners return 0 or the number of a message.
      const int message = code >= OP_RESETINDEX ? runServerOperation(value, code) : runJobOperation(value, code);
      // The HTTP status is set before the page is printed; the page itself still shows the list or
      // details, with the message in it.
      answerStatus(message);
      if (code == OP_ACTARCH || code == OP_DELARCH) {
        printArchivesPage(status(message));
      } else if (code == OP_RESETINDEX) {
        printServerDetailsPage(value, status(message));
      } else if (code == OP_DELSERVER) {
        printServerListPage(status(message));
      } else {
        printJobListPage(status(message));
      }
      break;
    }
  }
  // A PageAbort thrown by a page skips this line; the destructor disconnects in that case.
  dropManagerConnection();
  return true;
}

// Reads the whole queue at most once until forgetQueue is called. When the read fails,
// reportQueueUnreadable throws, so a caller that gets a reference has a fresh cache.
nrCMonitor& monitorApp::accessQueueCache(const std::string& status) {
  if (!cache_) cache_ = std::make_unique<nrCMonitorImp>(api_, nullptr, nullptr);
  if (!cacheFresh_) {
    // The whole refresh takes the place of any single job read by accessJobCache, so that job's
    // mark is cleared.
    cachedJob_.reset();
    cacheFresh_ = cache_->Refresh();
  }
  if (!cacheFresh_) reportQueueUnreadable(status);
  return *cache_;
}

// Reads one job instead of the whole queue, unless the whole queue is already loaded. In that case
// the job itself may still be absent from it, and the caller has to handle that.
nrCMonitor& monitorApp::accessJobCache(uint32_t handle) {
  if (cacheFresh_) return *cache_;
  if (!cache_) cache_ = std::make_unique<nrCMonitorImp>(api_, nullptr, nullptr);
  if (cachedJob_ != handle) {
    // Cleared before the read, so that a failed RefreshJob does not leave the previous job's
    // handle standing for this one.
    cachedJob_.reset();
    if (cache_->RefreshJob(handle)) cachedJob_ = handle;
  }
  if (!cachedJob_) reportQueueUnreadable("");
  return *cache_;
}

// Makes the next access read from the manager again. The cache object itself is kept and only
// marked stale; references taken from it or from the job list must not be used past this call.
void monitorApp::forgetQueue() {
  cacheFresh_ = false;
  cachedJob_.reset();
  jobList_.reset();
  listedAt_.clear();
}

// Returns null when the manager does not give the list. jobList_ is then still empty, so the next
// call asks again. The pointer belongs to this object and lasts until forgetQueue.
const nrCCompactJobList* monitorApp::queueJobList() {
  if (jobList_) return jobList_.get();
  auto list = std::make_unique<nrCCompactJobList>();
  if (auto* own = dynamic_cast<nrManagerApiImp*>(api_)) {
    if (!own->GetJobList(*list)) return nullptr;
  } else {
    // Another implementation of the interface lists its jobs only as wide texts.
    nrCJobList wide;
    if (!api_->GetJobList(wide)) return nullptr;
    list->Add(wide);
  }
  // A job is found in the list by its handle: the manager lists its jobs by rising handle,
  // so a search of the list itself does; a list in another order gets an index of each
  // handle's first entry, which counts as in the cache. A name is decoded when a page asks
  // for it, so that a page naming few jobs of a long queue does not decode every name.
  listedAt_.clear();
  listedInOrder_ = true;
  // The test is strict, so a repeated handle also counts as out of order. For 3, 5, 5 the index is
  // built, and emplace keeps the first place of 5, which is 1.
  for (int i = 1; i < list->Count() && listedInOrder_; ++i) listedInOrder_ = (*list)[i - 1].Handle < (*list)[i].Handle;
  if (!listedInOrder_) {
    listedAt_.reserve(static_cast<size_t>(list->Count()));
    for (int i = 0; i < list->Count(); ++i) listedAt_.emplace((*list)[i].Handle, i);
  }
  jobList_ = std::move(list);
  return jobList_.get();
}

// Gives the position of the handle in the loaded list, or -1 when it is not there or no list is
// loaded.
int monitorApp::listedPlace(uint32_t handle) const {
  if (!jobList_) return -1;
  if (!listedInOrder_) {
    const auto it = listedAt_.find(handle);
    return it == listedAt_.end() ? -1 : it->second;
  }
  int low = 0;
  int high = jobList_->Count();
  while (low < high) {
    // Narrows down to the first entry whose handle is not smaller. In 10, 20, 30 a search for 25
    // moves low to 2, finds 30 there and gives -1; a search for 20 ends at 1.
    const int middle = low + (high - low) / 2;
    if ((*jobList_)[middle].Handle < handle) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < jobList_->Count() && (*jobList_)[low].Handle == handle ? low : -1;
}

// Does not return: the throw leaves the page function and run catches it. The head and status are
// written only if the page has not begun, so they do not appear twice.
void monitorApp::reportQueueUnreadable(const std::string& status) {
  if (!pageBegun_) {
    printPageHead();
    if (!status.empty()) printStatusBlock(status);
  }
  std::fprintf(stderr, "farmview: the queue of %s could not be read\n", managerHost_.c_str());
  out_.markup("<h2>Error accessing Quillstone data structures</h2>");
  throw PageAbort{};
}

// Uses the cheapest source already at hand: the loaded job list, then the fresh cache, then a
// request for this one job. A handle missing from the loaded list gives false without trying the
// others.
bool monitorApp::cachedJobName(uint32_t handle, std::string& name) {
  if (jobList_) {
    const int at = listedPlace(handle);
    if (at < 0) return false;
    // The list holds the ASCII-safe name; the pages show the name as the user gave it. A name
    // of plain ASCII not in the escaped form is that name already, byte for byte.
    const char* bytes = (*jobList_)[at].Name;
    size_t length = 0;
    bool plain = true;
    for (; bytes[length] != '\0' && plain; ++length) plain = static_cast<unsigned char>(bytes[length]) < 0x80;
    if (plain && length < kListTextSize && !startsEscaped(bytes)) {
      name.assign(bytes, length);
      return true;
    }
    const std::wstring listed = JobListText(bytes);
    std::wstring given;
    // If the name cannot be decoded, it is shown as listed.
    name = fc::WideToUtf8(DecodeJobName(listed.c_str(), given) ? given.c_str() : listed.c_str());
    return true;
  }
  if (cacheFresh_) {
    QSString::CStr text;
    if (!accessQueueCache().GetJobNameByHandle(handle, text) || text.IsNull()) return false;
    name = fc::WideToUtf8(text.Data());
    return true;
  }
  // One job named on the page (a server's current job): its own information, not the queue.
  const std::unique_ptr<nrCJobInfo> info = readJobInfo(handle);
  if (!info) return false;
  name = fc::WideToUtf8(info->UnicodeName());
  return true;
}

// An absent variable and an empty one both give an empty text.
std::string monitorApp::variable(const char* name) const {
  const auto it = requestVariables_.find(name);
  return it == requestVariables_.end() ? std::string() : it->second;
}

// Browsers send "on" for a ticked box that has no value of its own, and nothing for an unticked
// one.
bool monitorApp::checked(const char* name) const { return strcasecmp(variable(name).c_str(), "on") == 0; }

// The connection variables come first, since they may set the language and the manager. A refresh
// is tried before the request's own operations, and the frameset is the answer when neither
// applies. finish is also reached after a PageAbort, so a page cut short still goes out.
void monitorApp::run(RequestVariables& vars) {
  applyConnectionVariables(vars);
  chooseLanguage();
  try {
    if (!replayContextOperation() && !answerFirstOperation()) printMainFrameset();
  } catch (const PageAbort&) {
    // The page was cut off where its data failed; the connection closes with this object.
  }
  out_.finish();
}

// Stops at the first variable that names an operation, so one request carries out at most one; the
// variables after it serve only as parameters.
bool monitorApp::answerFirstOperation() {
  for (const auto& [name, value] : requestVariables_) {
    if (handleRequestVariable(name, value)) return true;
  }
  return false;
}

void monitorApp::answerRefusal(Refusal kind) {
  out_.setStatus(kind == Refusal::Rights ? "403 Forbidden" : kind == Refusal::Value ? "400 Bad Request" : "409 Conflict");
}

// Translates an operation's message number into the HTTP status. 0 means success and leaves the
// status alone; kJobReadOnly gives 403, kInvalidJob 400, and any number not listed here 409.
void monitorApp::answerStatus(int message) {
  switch (message) {
    case 0:
      return;
    case txt::kAuthenticationNeeded:
    case txt::kJobReadOnly:
    case txt::kServerReadOnly:
    case txt::kGroupReadOnly:
      answerRefusal(Refusal::Rights);
      return;
    case txt::kInvalidJob:
    case txt::kInvalidServer:
    case txt::kNameRequired:
      answerRefusal(Refusal::Value);
      return;
    default:
      // Control held by another client, settings changed meanwhile, what the manager refused.
      answerRefusal(Refusal::Conflict);
      return;
  }
}

}  // namespace webmon
