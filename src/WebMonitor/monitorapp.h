// monitorApp: the web monitor's application object, one per CGI request (one process).
//
// Sequence (main.cpp): the request variables are read; applyConnectionVariables takes LANG,
// MGR and MGRPORT out of them; the language is chosen; a refresh replays the remembered page;
// otherwise each variable is dispatched in byte-wise name order until one names an
// operation, and a request without one gets the main frameset.
//
// Output goes to one stream (standard output in the program) through the page writer
// (htmlwriter.h): state cookies first, then the two header lines (httpHeaders), then the
// page. The writer holds the response until the request ends, so that a refused operation or
// save answers its HTTP status (answerStatus: 403, 400 or 409) with the page as before. The writer escapes every text it is given; markup goes out only through its calls
// named for markup. UI texts are looked up by name (uitexts.h) and are markup-ready.
//
// Safety rules that hold for every request:
//   - MGR and MGRPORT may name only the managers that farmview.cfg allows
//     (/WebMonitor/AllowedManager, "host" or "host:port"), or the configured manager when the
//     file lists none; any other is not contacted and gets the connection failure page.
//   - An operation that changes the queue (opcodes 14 to 23) needs a web user (REMOTE_USER),
//     the request token "t" that this program put in its own links (an HMAC of the user, the
//     opcode and the value under /WebMonitor/Secret, or the secret file beside the
//     configuration), no Origin or Referer of another host, and the user's right: owner or
//     administrator to suspend, activate, restart, clone, archive or delete a job or an
//     archive, administrator for the server operations. A refusal is UI text 222. The gateway's default administrator
//     counts only for a request from the manager's machine (administrators.h).
//   - A refresh replays only pages that read (opcodes 3 to 10 and 13).
//   - The domain before "\" in REMOTE_USER is dropped only when /WebMonitor/Domain names it;
//     any other domain user keeps the whole name and so matches no plain administrator name.
//
// The queue cache (accessQueueCache) is loaded on its first use in a request and again after
// an operation changed the queue; it reads every job, so the job list does without it and
// reads only the handle list and the jobs of its page, and the pages of one job (details,
// edit) load it with that job alone (accessJobCache). A job's name is read from the cache when
// it holds the whole queue, from the queue's job list when a page read it (queueJobList, one
// exchange for the pages that name many jobs), else from the job's own information. When the queue cannot be read the
// page is cut off with "<h2>Error accessing Quillstone data structures</h2>": the page
// writer throws PageAbort, which run() catches, so the process still ends through main with
// every object destroyed.
//
// Forms post in UTF-8 whatever charset the page names (accept-charset), and every form
// carries the connection inputs. A form that changes the queue also carries the request
// token of its opcode and value ("t"); the save refuses a post without it (UI text 222).
//
// The manager API is owned unless a test injects one; the process is single-threaded.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "clientapi/apifactory.h"
#include "clientapi/monitor.h"
#include "datamodel/records/recordlists.h"
#include "src/WebMonitor/administrators.h"
#include "src/WebMonitor/cgirequest.h"
#include "src/WebMonitor/htmlwriter.h"

class nrCJob;
class nrCServer;

namespace webmon {

// The opcodes of the request; the code is the position in the table.
enum Opcode : int {
  OP_NONE = 0, OP_FILE, OP_DYNAMIC_CONTENT, OP_GETALLJOBS, OP_GETJOBDETAILS, OP_GETALLSERVERS,
  OP_GETSERVERGROUPS, OP_GETSERVERGROUP, OP_GETSERVERDETAILS, OP_GETARCHIVEJOBS, OP_SHOWABOUTINFO,
  OP_EDITJOBATTRIBUTES, OP_EDITSERVERATTRIBUTES, OP_SEARCHPANE, OP_JOB_ACTIVATE, OP_JOB_SUSPEND,
  OP_JOB_RESTART, OP_JOB_ARCHIVE, OP_JOB_DELETE, OP_JOB_CLONE, OP_ACTARCH, OP_DELARCH, OP_RESETINDEX,
  OP_DELSERVER, OP_COUNT
};

// What printJobRow writes.
enum JobRowFlags {
  JobRowActions = 1,    // the operation links
  JobRowEdit = 2,       // Apply, Apply & Restart, Cancel
  JobRowDetails = 4,    // owner, origin and the summary table
  JobRowEnd = 8,        // the end-of-document text
  JobRowMode = 16,      // a row of the job list (else the title block)
  JobRowClose = 32,     // close the title tables
  JobRowBack = 64,      // Cancel alone (a form that cannot be applied)
};

// Thrown by a page writer to end the response early (the text is already written).
struct PageAbort {};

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
  // Why the configuration file could not be taken (empty when it was): the pages that fail to
  // reach the manager say it, since the manager in use is then the default.
  std::string problem;
};

// Reads farmview.cfg at path; false (config unchanged) when it is missing or does not parse.
// why, when given, receives the reason.
bool readWebMonitorConfig(const std::string& path, WebMonitorConfig& config, std::string* why = nullptr);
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
  void printPageHead();
  // title: a UI text after the product's name in the window title.
  void printPageHead(UiText title);
  void printPageEnd();
  // The status line; statusMarkup is built from UI texts only.
  void printStatusBlock(const std::string& statusMarkup);
  void printConnectionInputs();
  void printMainFrameset();
  void printAboutPage();

  // ---- Operations (operations.cpp): the UI text number of the message, 0 for none ----
  int runJobOperation(const std::string& value, int code);
  int runServerOperation(const std::string& value, int code);
  bool isUserAdministratorCached();
  bool isOwnerOrAdministrator(const std::string& owner);

  // ---- Queue cache (monitorapp.cpp) ----
  // When the cache cannot be loaded and no page was begun yet, the page head and the
  // status (an operation's result, which must not be lost) come before the error text.
  nrCMonitor& accessQueueCache(const std::string& status = "");
  // The cache holding at least the job of that handle: the whole queue when it was loaded,
  // else that job alone (with the server list). The ...ByHandle slots answer for that job.
  nrCMonitor& accessJobCache(uint32_t handle);
  bool cachedJobName(uint32_t handle, std::string& name);
  // The queue's job list (handle, state, name of every job), read once per request and again
  // after a change; null when it cannot be read. Once read, job names come from it. It is
  // held compactly, each name as the list's bytes, and a name is decoded when a page shows
  // it: a long queue's names made into wide texts took most of the pages that read the list.
  const nrCCompactJobList* queueJobList();
  // After an operation changed the queue: the cache and the job list are read again.
  void forgetQueue();

  // ---- Job pages (jobpages.cpp) ----
  void printSearchPane(const std::string& tab);
  // One page of the job list: the queue (the handle list, or the job list when the filter
  // reads names) and the filter's data are read for every job, the information (one exchange
  // each) only for the jobs of the page.
  void printJobListPage(const std::string& status);
  // The live state and the count of failed servers a job row shows.
  struct JobRowState {
    short state;  // -1: unknown
    int failedServers;
  };
  // flags: the JobRow... bits above.
  void printJobRow(const tag_XmlJob& job, int flags, bool odd, JobRowState live);
  void printJobDetailsPage(const std::string& value, bool withHead = true);
  void printArchivesPage(const std::string& status);
  void printJobTaskTable(uint32_t handle, nrCJob& job);
  // ---- Job edit page (jobedit.cpp) ----
  void printEditJobPage(const std::string& value);

  // ---- Server pages (serverpages.cpp) ----
  // A render server as the pages name it: its name, its key ("%u_%u") and its identity.
  struct ServerEntry {
    std::string name;
    std::string key;
    tag_GMAC mac;
  };
  std::vector<ServerEntry> collectServerEntries();
  void printServerListPage(const std::string& status);
  void printServerDetailsPage(const std::string& key, const std::string& status, bool withHead = true);
  void printServerRow(const tag_GMAC& mac, bool even);
  // The current-job cell of a server: "None", "N/A" or a link to the job.
  Markup currentJobCell(const tag_nrServer& record);
  void printServerHeader(const tag_GMAC& mac, bool edit);
  void printServerControls(const std::string& key, nrCServer& server, bool edit);
  void printWeeklySchedule(const uint32_t (&days)[7], bool readOnly);
  void printEditServerPage(const std::string& key);
  // ---- Server group pages (grouppages.cpp) ----
  void printServerGroupsPage(bool writeHead);
  void printServerGroupPage(const std::string& name);

  // The form attributes every form writes after its action: UTF-8 posting.
  static Markup formCharset() { return Markup{" accept-charset=\"UTF-8\""}; }
  // The variable's value, empty when absent.
  std::string variable(const char* name) const;
  // A check box posted as "on" (any case).
  bool checked(const char* name) const;

  // ---- State, for the pages and tests ----
  // The text of that number (txt::...) in the request's language; writes the headers first.
  UiText ui(int number);
  void emitHttpHeaders();
  const std::string& remoteUser() const { return remoteUser_; }

 private:
  // The long pages, each in four steps (read, check, apply, render), in their own files.
  friend class JobEditPage;
  friend class ServerEditPage;
  friend class ServerGroupPage;

  // A job the list's filter kept, with its state from the handle list.
  struct ListedJob {
    uint32_t handle;
    short state;
  };
  // The jobs of the queue (in the queue's order) that the filter keeps, newest first, the
  // first enough of them. names, when not null, is the job list the queue was read from.
  std::vector<ListedJob> filterJobList(const std::vector<ListedJob>& queue, const nrCCompactJobList* names,
                                       const std::string& kinds, const std::string& params, size_t enough);
  // The owner (UTF-8) of every job the gateway's job list document for the filter text names,
  // by handle; false (with a line on standard error) when it cannot be read.
  bool readGatewayOwners(const std::string& filter, std::unordered_map<uint32_t, std::string>& owners);
  // The job's information as the manager sends it (one exchange); null when it cannot be read.
  std::unique_ptr<nrCJobInfo> readJobInfo(uint32_t handle);
  static int failedServerCount(nrCJob& job);
  JobRowState liveJobRowState(uint32_t handle);
  // Ends the page with the queue-read error (after the head and status when none was begun).
  [[noreturn]] void reportQueueUnreadable(const std::string& status);

  // The variables in name order until one names an operation; false when none did.
  bool answerFirstOperation();
  bool dispatchOperation(int code, const std::string& value);
  // The HTTP status of a refused operation or save: 403 for a refusal of rights, 400 for a
  // value that is none, 409 for one that conflicts with the queue as it is. answerStatus takes
  // the refusal's UI text (0: none) and answers the status of its kind.
  enum class Refusal { Rights, Value, Conflict };
  void answerRefusal(Refusal kind);
  void answerStatus(int message);
  void emitStateCookies(int code, const std::string& value);
  void writeCookie(const char* name, const std::string& value);
  bool readPageNumber(const std::string& text);
  bool connectOrReportFailure();
  bool managerAllowed() const;
  void dropManagerConnection();
  void recordUser();
  // Checks shared by every change: user, token, origin. 0 when allowed, else a UI text.
  int checkChangeRequest(int code, const std::string& value);
  // Notes the manager's answer to a refused operation (managerReason_) and logs it.
  void noteManagerRefusal(int code, const std::string& value);
  const char* cookieHeader() const { return env_("HTTP_COOKIE"); }

  std::string programName_;
  EnvLookup env_;
  HtmlWriter out_;
  WebMonitorConfig config_;
  nrManagerApi22* api_;
  std::unique_ptr<AdministratorSource> admins_;

  bool cacheFresh_ = false;
  // The job the cache holds alone (accessJobCache), when it does not hold the whole queue.
  std::optional<uint32_t> cachedJob_;
  std::unique_ptr<nrCCompactJobList> jobList_;
  // Whether jobList_ lists its jobs by rising handle; else listedAt_ holds each handle's place.
  bool listedInOrder_ = true;
  std::unordered_map<uint32_t, int> listedAt_;
  // The place of the job of that handle in jobList_, -1 when it holds none.
  int listedPlace(uint32_t handle) const;
  std::string managerHost_ = "localhost";
  int managerPort_ = 3234;
  int uiLanguage_ = 0;
  bool connected_ = false;
  bool headersSent_ = false;
  bool pageBegun_ = false;
  std::string remoteUser_;
  int pageNumber_ = 1;
  RequestVariables requestVariables_;
  std::optional<bool> administrator_;
  // The manager's reason for refusing the last operation, shown after its message.
  std::string managerReason_;
  std::unique_ptr<nrCMonitorImp> cache_;
  std::string secret_;
};

}  // namespace webmon
