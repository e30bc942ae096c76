// monitorApp: the web monitor's application object, one per CGI request (one process).
//
// Sequence (main.cpp): the request variables are read; applyConnectionVariables takes LANG,
// MGR and MGRPORT out of them; the language is chosen; a refresh replays the remembered page;
// otherwise each variable is dispatched in byte-wise name order until one names an
// operation, and a request without one gets the main frameset.
//
// Output goes to one stream (standard output in the program): state cookies first, then the
// two header lines (httpHeaders), then the page. Every request or queue text is escaped for
// its place (webtext.h).
//
// Safety rules that hold for every request:
//   - MGR and MGRPORT may name only the managers that farmview.cfg allows
//     (/WebMonitor/AllowedManager, "host" or "host:port"), or the configured manager when the
//     file lists none; any other is not contacted and gets the connection failure page.
//   - An operation that changes the queue (opcodes 14 to 23) needs a web user (REMOTE_USER),
//     the request token "t" that this program put in its own links (an HMAC of the user, the
//     opcode and the value under /WebMonitor/Secret, or the secret file beside the
//     configuration), no Origin or Referer of another host, and the user's right: owner or
//     administrator to clone, archive or delete a job or an archive, administrator for the
//     server operations. A refusal is UI text 222.
//   - A refresh replays only pages that read (opcodes 3 to 10 and 13).
//   - The domain before "\" in REMOTE_USER is dropped only when /WebMonitor/Domain names it;
//     any other domain user keeps the whole name and so matches no plain administrator name.
//
// The manager API is owned unless a test injects one; the process is single-threaded.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientapi/apifactory.h"
#include "src/WebMonitor/administrators.h"
#include "src/WebMonitor/cgirequest.h"

namespace webmon {

// The opcodes of the request; the code is the position in the table.
enum Opcode : int {
  OP_NONE = 0, OP_FILE, OP_DYNAMIC_CONTENT, OP_GETALLJOBS, OP_GETJOBDETAILS, OP_GETALLSERVERS,
  OP_GETSERVERGROUPS, OP_GETSERVERGROUP, OP_GETSERVERDETAILS, OP_GETARCHIVEJOBS, OP_SHOWABOUTINFO,
  OP_EDITJOBATTRIBUTES, OP_EDITSERVERATTRIBUTES, OP_SEARCHPANE, OP_JOB_ACTIVATE, OP_JOB_SUSPEND,
  OP_JOB_RESTART, OP_JOB_ARCHIVE, OP_JOB_DELETE, OP_JOB_CLONE, OP_ACTARCH, OP_DELARCH, OP_RESETINDEX,
  OP_DELSERVER, OP_COUNT
};

const char* opcodeName(int code);
// The code of a name (case ignored), 0 when none.
int opcodeFromName(const std::string& name);
bool isChangeOpcode(int code);

// The program name from argv[0]: the last non-empty piece after "/" or "\".
std::string programNameFrom(const char* argv0);

struct WebMonitorConfig {
  std::string manager = "localhost";
  int port = 3234;
  std::vector<std::string> allowedManagers;  // "host" or "host:port"
  std::string secret;
  std::string domain;
};

// Reads farmview.cfg at path; false (config unchanged) when it is missing or does not parse.
bool readWebMonitorConfig(const std::string& path, WebMonitorConfig& config);
// The secret of the request tokens: the configuration's, else the file at path (created with
// a random secret, owner-only, when missing). Empty when neither can be had.
std::string loadOrCreateSecret(const WebMonitorConfig& config, const std::string& path);

class monitorApp {
 public:
  // env reads the CGI environment; api (may be null) is the manager interface, owned;
  // admins is the administrators seam, owned.
  monitorApp(std::string programName, EnvLookup env, std::FILE* out, WebMonitorConfig config,
             nrManagerApi22* api, std::unique_ptr<AdministratorSource> admins);
  ~monitorApp();
  monitorApp(const monitorApp&) = delete;
  monitorApp& operator=(const monitorApp&) = delete;

  void applyConnectionVariables(RequestVariables& vars);
  void chooseLanguage();
  bool replayContextOperation();
  bool handleRequestVariable(const std::string& name, const std::string& value);
  // The whole request after the variables were read (steps 5 to 8 of the sequence).
  void run(RequestVariables& vars);

  // ---- Chrome (chrome.cpp) ----
  std::string buildPageUrl(int code, const std::string& value) const;
  std::string requestToken(int code, const std::string& value) const;
  void printPageHead(const std::string& title);
  void printPageEnd();
  void printStatusBlock(const std::string& text);
  void printConnectionInputs();
  void printMainFrameset();
  void printAboutPage();

  // ---- Operations (operations.cpp): the UI text number of the message, 0 for none ----
  int runJobOperation(const std::string& value, int code);
  int runServerOperation(const std::string& value, int code);
  bool isUserAdministratorCached();

  // ---- State, for the pages and tests ----
  const char* ui(int number);
  void emitHttpHeaders();
  int uiLanguage() const { return uiLanguage_; }
  const std::string& managerHost() const { return managerHost_; }
  int managerPort() const { return managerPort_; }
  int pageNumber() const { return pageNumber_; }
  const std::string& remoteUser() const { return remoteUser_; }
  const RequestVariables& requestVariables() const { return requestVariables_; }

 private:
  bool dispatchOperation(int code, const std::string& value);
  void emitStateCookies(int code, const std::string& value);
  void writeCookie(const char* name, const std::string& value);
  bool readPageNumber(const std::string& text);
  bool connectOrReportFailure();
  bool managerAllowed() const;
  void dropManagerConnection();
  void recordUser();
  // Checks shared by every change: user, token, origin. 0 when allowed, else a UI text.
  int checkChangeRequest(int code, const std::string& value);
  bool isOwnerOrAdministrator(const std::string& owner);
  void printPlaceholderPage(int code, const std::string& value, int message);
  const char* cookieHeader() const { return env_("HTTP_COOKIE"); }

  std::string programName_;
  EnvLookup env_;
  std::FILE* out_;
  WebMonitorConfig config_;
  nrManagerApi22* api_;
  std::unique_ptr<AdministratorSource> admins_;

  bool cacheFresh_ = false;
  std::string managerHost_ = "localhost";
  int managerPort_ = 3234;
  int uiLanguage_ = 0;
  bool connected_ = false;
  bool headersSent_ = false;
  std::string remoteUser_;
  int pageNumber_ = 1;
  RequestVariables requestVariables_;
  std::optional<bool> administrator_;
  std::string secret_;
};

}  // namespace webmon
