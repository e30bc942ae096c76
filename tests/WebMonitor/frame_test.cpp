// The web monitor's frame and operations against a scripted manager interface and a
// controlled CGI environment: cookies and headers, replay, allowed managers, the request
// token, the rights of each operation (administrators through the test seam, both ways),
// queue control, and the page URLs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "src/WebMonitor/administrators.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/monitorapp.h"
#include "tests/WebMonitor/refusingmanager.h"

using namespace webmon;

namespace {

// What the scripted manager saw and how it answers; outlives the interface the app owns.
struct ManagerScript {
  // Calls in the order they came, with job handles in decimal. GetJob and Disconnect leave no
  // entry, so the tests that compare the whole list do not name them.
  std::vector<std::string> calls;
  // Stays -1 until Connect is called, a value no 16-bit port can have.
  int connectPort = -1;
  bool connectOk = true;
  bool queueControl = true;
  // The answer of the job and server operations that go through call(). Connect, queue control and
  // GetJob do not depend on it.
  bool callOk = true;
  std::map<uint32_t, std::wstring> owners;  // job handle -> user
};

// Writes each call it scripts into a ManagerScript it only refers to, so a test can still read the
// log once the app and this object are gone. What is not overridden here behaves as in
// RefusingManager.
class ScriptedApi : public webmon_test::RefusingManager {
 public:
  explicit ScriptedApi(ManagerScript& s) : s_(s) {}
  const wchar_t* GetResponseText() override { return L"refused"; }
  bool Connect(uint16_t port, int, int, const wchar_t*, bool) override {
    // Port and call are noted before the answer is given, so a refused connection shows in the
    // script too.
    s_.connectPort = port;
    s_.calls.push_back("connect");
    return s_.connectOk;
  }
  void Disconnect(bool) override {}
  // The request is logged even when it is denied, which is why the tests accept "request" among
  // the calls of a refused operation.
  bool RequestQueueControl(bool) override { s_.calls.push_back("request"); return s_.queueControl; }
  bool LockQueueControl(bool on) override { s_.calls.push_back(on ? "lock" : "unlock"); return true; }
  bool SetJobState(uint32_t h, bool suspend) override { return call((suspend ? "suspend " : "activate ") + std::to_string(h)); }
  bool RestartJob(uint32_t h) override { return call("restart " + std::to_string(h)); }
  bool DeleteJob(uint32_t h) override { return call("delete " + std::to_string(h)); }
  bool ArchiveJob(uint32_t h) override { return call("archive " + std::to_string(h)); }
  // 99 stands for the new job's handle and -1 for a failed clone.
  int CloneJob(uint32_t h) override { return call("clone " + std::to_string(h)) ? 99 : -1; }
  // The server key is not logged: a test can see that a server operation was sent, but not for
  // which server.
  bool DeleteServer(tag_GMAC) override { return call("delserver"); }
  bool ResetServerIndex(tag_GMAC) override { return call("resetindex"); }
  // Supplies the owner on which a user's right to a job depends. A handle missing from owners
  // fails as an unknown job; a document that is not an nrCJob is left untouched, though the call
  // succeeds.
  bool GetJob(uint32_t h, nrXml& doc) override {
    auto it = s_.owners.find(h);
    if (it == s_.owners.end()) return false;
    auto* job = dynamic_cast<nrCJob*>(&doc);
    if (job != nullptr) job->SetUser(it->second.c_str());
    return true;
  }

 private:
  bool call(const std::string& what) {
    // Logged before answering, so a call made to fail is still seen.
    s_.calls.push_back(what);
    return s_.callOk;
  }
  ManagerScript& s_;
};

// The administrators seam: a fixed "info" document, or unreadable.
class FrameAdmins : public AdministratorSource {
 public:
  FrameAdmins(std::string info, int* asked) : info_(std::move(info)), asked_(asked) {}
  bool readInfo(const std::string&, std::string& info, std::string& error) override {
    // Counted before the outcome is known, so a failed read counts as one too. The tests use this
    // to show that the answer is kept.
    ++*asked_;
    if (info_.empty()) {
      error = "unreachable";
      return false;
    }
    info = info_;
    return true;
  }

 private:
  std::string info_;
  int* asked_;
};

// The configuration and token() must use the same secret, otherwise each signed request here would
// be refused.
const char kFrameSecret[] = "test-secret-0123456789abcdef0123456789";

// One request: environment, query, configuration; run() answers it and keeps the response.
struct Request {
  // The whole environment the program sees: a variable not entered here reads as unset, whatever
  // the test process itself has.
  std::map<std::string, std::string> env;
  WebMonitorConfig config;
  ManagerScript manager;
  // This list has no scope attribute, so alice and root count as administrators without any
  // REMOTE_ADDR being set.
  std::string adminsInfo = "<info><administrators>alice,root</administrators></info>";
  // Rises only with the FrameAdmins that make() creates, not with a source passed in by the test.
  int adminAsks = 0;
  std::string response;

  Request() {
    config.secret = kFrameSecret;
    // As a GET, the request takes its variables from QUERY_STRING, so the stdin handed over in
    // run() is not waited on.
    env["REQUEST_METHOD"] = "GET";
  }
  const char* get(const char* n) const {
    auto it = env.find(n);
    // Null for a missing variable and "" for an empty one are different answers: the frameset test
    // relies on it for REMOTE_USER. The pointer is good only while the map entry stays unchanged.
    return it == env.end() ? nullptr : it->second.c_str();
  }
  // The app gets a callback holding this request's address and an interface referring to its
  // manager script, so the Request must stay in place and outlive the app.
  std::unique_ptr<monitorApp> make(std::FILE* out, std::unique_ptr<AdministratorSource> admins = nullptr) {
    if (!admins) admins = std::make_unique<FrameAdmins>(adminsInfo, &adminAsks);
    return std::make_unique<monitorApp>("farmview", [this](const char* n) { return get(n); }, out, config,
                                        new ScriptedApi(manager), std::move(admins));
  }
  // Takes one request through the program's own path: variables are read from the environment, the
  // app runs them, and all it printed is returned. The Request keeps its environment and call log
  // afterwards, so tests look at both response and manager.
  std::string run(const std::string& query, std::unique_ptr<AdministratorSource> admins = nullptr) {
    env["QUERY_STRING"] = query;
    char* buf = nullptr;
    size_t size = 0;
    // The buffer and its size are only dependable after a flush or close. The app therefore lives
    // in an inner block, gone before fclose, and the text is copied after that.
    std::FILE* out = open_memstream(&buf, &size);
    {
      RequestVariables vars;
      std::string failure;
      EXPECT_TRUE(getcgivars(vars, [this](const char* n) { return get(n); }, stdin, failure));
      auto app = make(out, std::move(admins));
      app->run(vars);
    }
    std::fclose(out);
    response.assign(buf, size);
    // open_memstream allocates the buffer with malloc and leaves freeing it to the caller.
    std::free(buf);
    return response;
  }
  // The token this program puts in its own link for user, opcode and value.
  std::string token(const std::string& user, int code, const std::string& value) {
    // For carol deleting job 2A the signed text is "carol|JOB_DELETE|2A". A change of user,
    // operation or value therefore gives another token.
    return hmacMd5Hex(kFrameSecret, user + "|" + opcodeName(code) + "|" + value);
  }
  bool has(const std::string& text) const { return response.find(text) != std::string::npos; }
  // Compares whole entries, so "delete 4" does not match a logged "delete 42".
  bool called(const std::string& what) const {
    for (const auto& c : manager.calls) if (c == what) return true;
    return false;
  }
};

// The full header block of an English page with its closing blank line. A test that finds it at
// position 0 also shows that no cookie or status came first.
const std::string kHeaders = "Content-Language: en\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n";

}  // namespace

// An unset REMOTE_USER gives the login error, while one that is set but empty gives the frameset.
// Neither page contacts the manager.
TEST(Frame, FramesetWithAndWithoutUser) {
  Request r;
  r.run("");
  // rfind with position 0 can only match at the very start, so this tests a prefix.
  EXPECT_EQ(r.response.rfind(kHeaders, 0), 0u);
  EXPECT_TRUE(r.has("ERROR: Login procedure could not be completed.  Please consult the Quillstone  Web Monitor"));
  EXPECT_FALSE(r.has("class=\"tabs\""));
  EXPECT_TRUE(r.manager.calls.empty());

  Request u;
  u.env["REMOTE_USER"] = "";
  u.run("LANG=FR&MGR=localhost&MGRPORT=3234");
  EXPECT_EQ(u.response.rfind("Content-Language: fr\r\n", 0), 0u);
  EXPECT_TRUE(u.has("<span id=\"jobs\" style=\"z-index: 5;visibility: visible;\" class=\"tabs\">"));
  EXPECT_TRUE(u.has("<span id=\"about\" style=\"z-index: 5;visibility: hidden;\" class=\"tabs\">"));
  // The script of the servers tab: it shows its own layer and hides the five others.
  EXPECT_TRUE(u.has("MM_showHideLayers('jobs','','hide','servers','','show','archives','','hide','errors','','hide','groups','','hide','about','','hide');"));
  // Inside the page the separators of the address are written as "&amp;", while buildPageUrl
  // itself returns plain "&".
  EXPECT_TRUE(u.has("/cgi-bin/farmview?LANG=FR&amp;MGRPORT=3234&amp;MGR=localhost&amp;GETALLJOBS=1"));
  EXPECT_TRUE(u.manager.calls.empty());
}

TEST(Frame, CookiesComeBeforeHeadersAndStrayVariablesWriteNothing) {
  Request r;
  r.env["HTTP_COOKIE"] = "CONTEXT-PAGE=4";
  r.run("AAA=x&JOB_ACTIVATE=0");
  // The refused value's status goes first, then the cookies and the headers.
  EXPECT_EQ(r.response.rfind("Status: 400 Bad Request\r\nSet-Cookie: CONTEXT-OP=GETALLJOBS\n" + kHeaders, 0), 0u)
      << r.response;
  EXPECT_FALSE(r.has("CONTEXT-VALUE"));
  // The first and the last occurrence are the same one, so exactly one cookie was set.
  EXPECT_EQ(r.response.find("Set-Cookie"), r.response.rfind("Set-Cookie"));
  EXPECT_TRUE(r.has("Error: Invalid job Id."));
  // The handle 0 is refused before queue control is asked for, so connecting is all that reaches
  // the manager.
  EXPECT_EQ(r.manager.calls, (std::vector<std::string>{"connect"}));

  // A new filter starts again at page 1.
  Request p;
  p.env["HTTP_COOKIE"] = "PREDICATE=user; CONTEXT-PAGE=3";
  p.run("GETALLJOBS=3&predicate=app");
  // The page cookie of 3 belonged to the filter "user". With "app" it would point into another
  // list, so 1 is stored.
  EXPECT_TRUE(p.has("Set-Cookie: PREDICATE=app\nSet-Cookie: CONTEXT-OP=GETALLJOBS\nSet-Cookie: CONTEXT-PAGE=1\n"));
}

TEST(Frame, HeaderInjectionBecomesOneEncodedCookie) {
  Request r;
  // Decoded, the value holds two line ends, a cookie line and a blank line. Written back raw, it
  // would add a header and end the header block early.
  r.run("GETSERVERGROUP=x%0D%0ASet-Cookie:%20evil=1%0D%0A%0D%0A%3Cb%3E&predparam=a%3Bb%0Ac");
  EXPECT_TRUE(r.has("Set-Cookie: CONTEXT-VALUE=x%0D%0ASet-Cookie:%20evil=1%0D%0A%0D%0A<b>\n"));
  EXPECT_TRUE(r.has("Set-Cookie: PREDICATE-PARAMS=a%3Bb%0Ac\n"));
  const size_t end = r.response.find("\r\n\r\n");
  EXPECT_EQ(r.response.substr(0, end).find("\nSet-Cookie: evil"), std::string::npos);
  EXPECT_TRUE(r.has("&lt;b&gt;"));  // the page shows the value escaped
  // The cookie line itself may end in "<b>", so the patterns look for what would follow an
  // unescaped value in the page: a tag on the next line or the end of a comment.
  EXPECT_FALSE(r.has("<b>\n<") || r.has("<b> -->"));
  // Each carriage return must belong to a line end. Line feeds alone are allowed, because the
  // cookie lines end with just one.
  for (size_t i = 0; i < end; ++i) {
    if (r.response[i] == '\r') {
      EXPECT_EQ(r.response.compare(i, 2, "\r\n"), 0);
    }
  }
  // In the encoded cookie "evil=1" is followed by "%0D", so a line feed right after it would mean
  // the value had split the header.
  EXPECT_EQ(r.response.substr(0, end).find("evil=1\n"), std::string::npos);
}

TEST(Frame, ManagerPortAndAllowedManagers) {
  Request r;
  r.run("MGRPORT=65536&GETALLJOBS=1");
  // 65536 is one past the largest port. It falls back to 3234 and is not cut to 16 bits, which
  // would give 0.
  EXPECT_EQ(r.manager.connectPort, 3234);

  Request other;
  other.run("MGR=10.1.2.3&GETALLJOBS=1");
  EXPECT_EQ(other.manager.connectPort, -1);  // never contacted
  EXPECT_TRUE(other.has("<h2>Cannot connect to manager 10.1.2.3</h2>"));

  // The page says why in the request's language, the name escaped wherever it lands.
  Request french;
  french.run("LANG=FR&MGR=10.1.2.3&GETALLJOBS=1");
  EXPECT_TRUE(french.has("<p>Le gestionnaire 10.1.2.3, port 3234, ne fait pas partie de ceux qu'autorise farmview.cfg.</p>"))
      << french.response;

  Request xss;
  xss.run("MGR=%3Cscript%3E&GETALLJOBS=1");
  EXPECT_TRUE(xss.has("<h2>Cannot connect to manager &lt;script&gt;</h2>"));
  EXPECT_TRUE(xss.has("<p>The manager &lt;script&gt;, port 3234, is not one that farmview.cfg allows.</p>"));

  Request listed;
  // An entry may carry a port: "farm2:4000" admits the request for farm2 on port 4000 below.
  listed.config.allowedManagers = {"farm2:4000", "localhost"};
  listed.run("MGR=farm2&MGRPORT=4000&GETALLJOBS=1");
  EXPECT_EQ(listed.manager.connectPort, 4000);

  Request down;
  down.manager.connectOk = false;
  // Two pages are asked for, so a program that went on after the failure would connect or report
  // twice.
  down.run("GETALLJOBS=1&GETALLSERVERS=1");
  EXPECT_EQ(down.manager.calls.size(), 1u);  // the failure page once, nothing after it
  EXPECT_EQ(down.response.find("<h2>Cannot connect"), down.response.rfind("<h2>Cannot connect"));
}

TEST(Frame, RefreshReplaysOnlyPagesThatRead) {
  Request r;
  r.env["HTTP_COOKIE"] = "CONTEXT-OP=GETSERVERDETAILS; CONTEXT-VALUE=1_2; CONTEXT-PAGE=2";
  r.run("refresh=Refresh");
  EXPECT_TRUE(r.has("Set-Cookie: CONTEXT-VALUE=1_2\n"));
  // The scripted manager has no server to give, so this message shows that the details page was
  // replayed with the stored key.
  EXPECT_TRUE(r.has("<h2>Information not available</h2>")) << r.response;  // the details page of 1_2

  Request forged;
  // alice is an administrator, so it is not a lack of rights that keeps the forged cookie from
  // deleting the job.
  forged.env["REMOTE_USER"] = "alice";
  forged.env["HTTP_COOKIE"] = "CONTEXT-OP=JOB_DELETE; CONTEXT-VALUE=2A; CONTEXT-PAGE=1";
  forged.run("refresh=Refresh");
  EXPECT_FALSE(forged.called("delete 42"));
  EXPECT_TRUE(forged.has("MM_showHideLayers"));  // the frameset instead

  Request two;
  // The job list is a page that only reads, but with no CONTEXT-VALUE cookie there is nothing
  // complete to replay and the frameset is the answer.
  two.env["HTTP_COOKIE"] = "CONTEXT-OP=GETALLJOBS; CONTEXT-PAGE=2";
  two.run("refresh=Refresh");
  EXPECT_TRUE(two.has("MM_showHideLayers"));
}

TEST(Operations, RightsTokensAndQueueControl) {
  struct Case {
    const char* name;
    const char* user;  // null: no REMOTE_USER
    // The name sent in the query. It must belong to the same operation as code, from which the
    // token is signed.
    std::string op;
    int code;
    std::string value;
    bool withToken;
    bool queueControl;
    const char* expectCall;  // null: nothing sent
    const char* expectText;  // null: no status
  };
  // Handles are hexadecimal in requests and decimal in the log: 2A is 2*16+10 = 42, carol's job,
  // and 1F is 31, dave's. Most rows change one thing from a permitted request, so a refusal points
  // at its reason.
  const Case cases[] = {
      {"owner suspends", "carol", "JOB_SUSPEND", OP_JOB_SUSPEND, "2A", true, true, "suspend 42", nullptr},
      {"owner activates", "dave", "JOB_ACTIVATE", OP_JOB_ACTIVATE, "1F", true, true, "activate 31", nullptr},
      {"third user suspends", "bob", "JOB_SUSPEND", OP_JOB_SUSPEND, "2A", true, true, nullptr, "Error: Authentication needed"},
      {"third user activates", "bob", "JOB_ACTIVATE", OP_JOB_ACTIVATE, "1F", true, true, nullptr, "Error: Authentication needed"},
      {"administrator restarts", "alice", "JOB_RESTART", OP_JOB_RESTART, "1F", true, true, "restart 31", nullptr},
      {"no user", nullptr, "JOB_SUSPEND", OP_JOB_SUSPEND, "2A", true, true, nullptr, "Error: Authentication needed"},
      {"no token", "carol", "JOB_SUSPEND", OP_JOB_SUSPEND, "2A", false, true, nullptr, "Error: Authentication needed"},
      {"owner deletes", "carol", "JOB_DELETE", OP_JOB_DELETE, "2A", true, true, "delete 42", nullptr},
      {"administrator deletes", "alice", "JOB_DELETE", OP_JOB_DELETE, "2A", true, true, "delete 42", nullptr},
      {"third user deletes", "bob", "JOB_DELETE", OP_JOB_DELETE, "2A", true, true, nullptr, "Error: Authentication needed"},
      {"third user clones", "bob", "JOB_CLONE", OP_JOB_CLONE, "2A", true, true, nullptr, "Error: Authentication needed"},
      {"queue control held", "carol", "JOB_DELETE", OP_JOB_DELETE, "2A", true, false, nullptr, "Error: Queue control needed"},
      {"bad handle", "carol", "JOB_DELETE", OP_JOB_DELETE, "2A\"><x", true, true, nullptr, "Error: Invalid job Id."},
      {"non-admin delserver", "bob", "DELSERVER", OP_DELSERVER, "1_2", true, true, nullptr, "Error: Authentication needed"},
      {"admin delserver", "alice", "DELSERVER", OP_DELSERVER, "1_2", true, true, "delserver", nullptr},
      {"admin bad key", "alice", "RESETINDEX", OP_RESETINDEX, "123", true, true, nullptr, "Error: Invalid server handle"},
      {"domain root", "ANY\\root", "DELSERVER", OP_DELSERVER, "1_2", true, true, nullptr, "Error: Authentication needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case keeps the calls and cookies of one row out of the next.
    Request r;
    r.manager.owners[42] = L"carol";
    r.manager.owners[31] = L"dave";
    r.manager.queueControl = c.queueControl;
    if (c.user) r.env["REMOTE_USER"] = c.user;
    std::string query = c.op + "=" + c.value;
    // The token is signed over the plain value, before the escaping below, because the program
    // checks it after decoding. Without a user it is signed for "", so that row is not refused for
    // want of a token.
    if (c.withToken) query += "&t=" + r.token(c.user ? c.user : "", c.code, c.value);
    // Values with specials travel escaped.
    std::string q;
    // Only the characters that occur in the bad handle are escaped; "=" and "&" must stay, as they
    // separate the variables.
    for (char ch : query) q += (ch == '"' ? std::string("%22") : ch == '<' ? std::string("%3C") : ch == '>' ? std::string("%3E") : std::string(1, ch));
    r.run(q);
    if (c.expectCall) {
      EXPECT_TRUE(r.called(c.expectCall)) << r.response;
    } else {
      for (const auto& call : r.manager.calls) {
        // A refused operation may get as far as asking for queue control, but a lock or the
        // operation itself fails the case.
        EXPECT_TRUE(call == "connect" || call == "request") << call;
      }
    }
    if (c.expectText) {
      EXPECT_TRUE(r.has(std::string("<div class=\"status\"><p>") + c.expectText)) << r.response;
    } else {
      EXPECT_FALSE(r.has("<div class=\"status\">")) << r.response;
    }
    // The markup of the bad handle must not come back raw in the page. The other rows pass this
    // trivially.
    EXPECT_FALSE(r.has("\"><x"));
  }
}

TEST(Operations, QueueControlIsGivenBackAfterAFailedCall) {
  Request r;
  r.env["REMOTE_USER"] = "carol";
  r.manager.owners[42] = L"carol";
  r.manager.callOk = false;
  r.run("JOB_DELETE=2A&t=" + r.token("carol", OP_JOB_DELETE, "2A"));
  // The whole order matters: control is asked for and locked before the delete, and the unlock
  // follows although the delete failed.
  EXPECT_EQ(r.manager.calls, (std::vector<std::string>{"connect", "request", "lock", "delete 42", "unlock"}));
  EXPECT_TRUE(r.has("Error deleting job."));
  // The job list is remembered in place of the delete, so a later refresh shows the list and does
  // not repeat the operation.
  EXPECT_TRUE(r.has("Set-Cookie: CONTEXT-OP=GETALLJOBS\n"));
}

TEST(Operations, ForeignOriginIsRefused) {
  Request r;
  r.env["REMOTE_USER"] = "carol";
  r.env["HTTP_HOST"] = "127.0.0.1:8080";
  r.env["HTTP_ORIGIN"] = "http://evil.example";
  r.run("JOB_SUSPEND=2A&t=" + r.token("carol", OP_JOB_SUSPEND, "2A"));
  EXPECT_FALSE(r.called("suspend 42"));
  // The same operation from the program's own page passes: there is no Origin, and the Referer's
  // host and port equal HTTP_HOST.
  Request same;
  same.env["REMOTE_USER"] = "carol";
  same.env["HTTP_HOST"] = "127.0.0.1:8080";
  same.env["HTTP_REFERER"] = "http://127.0.0.1:8080/cgi-bin/farmview?GETALLJOBS=1";
  same.manager.owners[42] = L"carol";
  same.run("JOB_SUSPEND=2A&t=" + same.token("carol", OP_JOB_SUSPEND, "2A"));
  EXPECT_TRUE(same.called("suspend 42"));
}

// Names must match exactly: "Bob" is not "bob", and the blank in "alice, bob" is not trimmed, so
// that list does not name bob. With a scope attribute only "local" grants anything, and only to a
// loopback address.
TEST(Administrators, SeamBothWaysOncePerProcess) {
  const char kDefault[] = "<info><administrators scope=\"local\">root</administrators></info>";
  const struct {
    const char* info;
    const char* user;
    const char* address;  // REMOTE_ADDR, none when null
    bool admin;
  } cases[] = {
      {"<info><administrators>alice,bob</administrators></info>", "bob", "192.0.2.7", true},
      {"<info><administrators>alice,bob</administrators></info>", "Bob", "192.0.2.7", false},
      {"<info><administrators>alice, bob</administrators></info>", "bob", "192.0.2.7", false},
      {"<info><other/></info>", "alice", "127.0.0.1", false},
      {"not xml <", "alice", "127.0.0.1", false},
      {"", "alice", "127.0.0.1", false},  // unreadable: fails closed
      // The gateway's default administrator counts only for a request from this machine.
      {kDefault, "root", "127.0.0.1", true},
      {kDefault, "root", "::1", true},
      {kDefault, "root", "192.0.2.7", false},
      {kDefault, "root", "10.0.0.127", false},
      {kDefault, "root", nullptr, false},
      {"<info><administrators scope=\"local\"></administrators></info>", "root", "127.0.0.1", false},
      {"<info><administrators scope=\"site\">root</administrators></info>", "root", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.info) + " / " + c.user + " / " + (c.address != nullptr ? c.address : "(none)"));
    Request r;
    r.adminsInfo = c.info;
    r.env["REMOTE_USER"] = c.user;
    if (c.address != nullptr) r.env["REMOTE_ADDR"] = c.address;
    // The app is only asked questions and no page is run, so stdout is just a stream to hand over.
    auto app = r.make(stdout);
    app->handleRequestVariable("", "");  // records the user
    EXPECT_EQ(app->isUserAdministratorCached(), c.admin);
    // The second question must give the same answer without another read, also when the first read
    // failed: the count below stays 1.
    EXPECT_EQ(app->isUserAdministratorCached(), c.admin);
    EXPECT_EQ(r.adminAsks, 1);
  }
  // DOMAIN\bob is bob only where the configuration names the domain.
  Request d;
  d.adminsInfo = "<info><administrators>alice,bob</administrators></info>";
  d.config.domain = "CORP";
  d.env["REMOTE_USER"] = "CORP\\bob";
  auto app = d.make(stdout);
  app->handleRequestVariable("", "");
  // With the domain configured the prefix is taken off, and the bare name is what is compared with
  // the list.
  EXPECT_EQ(app->remoteUser(), "bob");
  EXPECT_TRUE(app->isUserAdministratorCached());

  // No gateway answers (nothing listens on port 1 of loopback): nobody is an administrator.
  Request gateway;
  gateway.env["REMOTE_USER"] = "alice";
  // The token is valid and the default list would name alice, so the refusal comes from the source
  // that cannot be reached.
  gateway.run("DELSERVER=1_2&t=" + gateway.token("alice", OP_DELSERVER, "1_2"),
              std::make_unique<ConduitAdministratorSource>(1));
  EXPECT_FALSE(gateway.called("delserver"));
  EXPECT_TRUE(gateway.has("Error: Authentication needed for requested operation."));
}

TEST(Administrators, GatewayPortFromTheConfiguration) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("farmview_port_" + std::to_string(::getpid()) + ".cfg");
  // 0 stands for "no port configured". Values outside 1 to 65535, a text that is not wholly a
  // number and an empty element all give it, as does a file that does not parse.
  const struct {
    const char* text;
    int port;
  } cases[] = {
      {"<WebMonitor><ConduitPort>7549</ConduitPort></WebMonitor>", 7549},
      {"<WebMonitor><ConduitPort>65535</ConduitPort></WebMonitor>", 65535},
      {"<WebMonitor><Port>3234</Port></WebMonitor>", 0},  // not given: discovery
      {"<WebMonitor><ConduitPort>0</ConduitPort></WebMonitor>", 0},
      {"<WebMonitor><ConduitPort>-1</ConduitPort></WebMonitor>", 0},
      {"<WebMonitor><ConduitPort>65536</ConduitPort></WebMonitor>", 0},
      {"<WebMonitor><ConduitPort>75x</ConduitPort></WebMonitor>", 0},
      {"<WebMonitor><ConduitPort></ConduitPort></WebMonitor>", 0},
      {"<WebMonitor><ConduitPort>7549", 0},  // does not parse
  };
  for (const auto& c : cases) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the next line reads it.
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(gatewayPortFromConfig(file.string()), c.port) << c.text;
    // The source built from the same file must arrive at the same port as the function.
    EXPECT_EQ(ConduitAdministratorSource(file.string()).gatewayPort(), c.port) << c.text;
  }
  std::filesystem::remove(file);
  EXPECT_EQ(gatewayPortFromConfig(file.string()), 0);  // no file
}

// The configuration and the gateway's "/" document are read with the nesting limited: one
// nested far past the stack (after an instruction that ends at its first '>') is refused
// like any document that does not parse, and the program goes on.
TEST(Administrators, DocumentsNestedPastTheStackAreRefused) {
  std::string deep = "<?x>";
  // The elements are never closed, so the text nests 200000 levels deep while staying near 600 KB.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("farmview_deep_" + std::to_string(::getpid()) + ".cfg");
  // A valid port stands before the deep part. Getting 0 shows that nothing is kept from the part
  // that was read first.
  std::ofstream(file, std::ios::trunc) << "<?x><WebMonitor><ConduitPort>7549</ConduitPort>" << deep;
  EXPECT_EQ(gatewayPortFromConfig(file.string()), 0);
  WebMonitorConfig config;
  EXPECT_FALSE(readWebMonitorConfig(file.string(), config));
  std::filesystem::remove(file);
  // The counterpart: a document that opens with the same odd instruction but is not deep is
  // accepted, so the instruction alone is no ground for refusal.
  EXPECT_TRUE(infoNamesAdministrator("<?x><info><administrators>root</administrators></info>", "root", "127.0.0.1"));
  EXPECT_FALSE(infoNamesAdministrator("<info><administrators>root</administrators>" + deep, "root", "127.0.0.1"));
}

TEST(Chrome, PageUrlsAndInputs) {
  Request r;
  auto app = r.make(stdout);
  // The addresses below carry LANG=EN, so the language is chosen before they are built.
  app->chooseLanguage();
  EXPECT_EQ(app->buildPageUrl(OP_GETSERVERDETAILS, "1_2"),
            "/cgi-bin/farmview?LANG=EN&MGRPORT=3234&MGR=localhost&GETSERVERDETAILS=1_2");
  // Without encoding, "&" would start a new variable and "#" would cut the address off there.
  EXPECT_EQ(app->buildPageUrl(OP_GETSERVERGROUP, "a&b c#d"),
            "/cgi-bin/farmview?LANG=EN&MGRPORT=3234&MGR=localhost&GETSERVERGROUP=a%26b%20c%23d");
  const std::string del = app->buildPageUrl(OP_JOB_DELETE, "0000002A");
  EXPECT_EQ(del.rfind("/cgi-bin/farmview?LANG=EN&MGRPORT=3234&MGR=localhost&JOB_DELETE=0000002A&t=", 0), 0u);
  // The token is an MD5 digest in hexadecimal: 16 bytes at two digits each make 32 characters.
  // Pages that only read, such as the two above, carry none.
  EXPECT_EQ(del.size(), std::string("/cgi-bin/farmview?LANG=EN&MGRPORT=3234&MGR=localhost&JOB_DELETE=0000002A&t=").size() + 32);
  EXPECT_EQ(programNameFrom("C:\\web\\cgi-bin\\farmview.exe"), "farmview.exe");
  EXPECT_EQ(programNameFrom("/usr/lib/cgi-bin/farmview"), "farmview");
  // The path is two backslashes with no name after the last one, so the default name is used.
  EXPECT_EQ(programNameFrom("\\\\"), "farmview");
}
