// The built-in web pages on a loopback port: the shipped pages with the job list, the
// template tags and their errors, files sent as they are, paths that try to leave the html
// folder, request limits, keep-alive, the redirect, a real HTTP client and the manager
// object as the pages' host.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/textcodec.h"
#include "foundation/system/syspath.h"
#include "manager/themanager.h"
#include "manager/web/managerwebhost.h"
#include "manager/web/pagetemplate.h"
#include "platform/clock/clock.h"
#include "tests/manager/web/pageserver.h"
#include "transport/machineinfo.h"

// Runs the page handler end to end: a fixture copies the shipped pages, queues two jobs and starts
// a loopback server, and the tests send raw requests and compare status line, headers and body.
// One test calls the template parser directly, two go through curl and Chromium and skip when
// those are not available, and the last takes its pages from a real manager object. The fixture's
// clock moves when a test advances it, which fixes the Date header and lets a timeout pass without
// the real wait. Session threads read the same queue and folder as the test, so setup order and
// destruction order both matter.
extern char** environ;

namespace {

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next request can ask for it.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without a line end the whole input comes back, so an empty answer gives an empty status and
// fails the comparison.
std::string StatusOf(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Two jobs (handles 42 and 7) and an html folder holding the shipped pages, below a
// network folder that also holds the configuration file the pages must never give away.
class WebPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the variable, the tests must be started from the top of the source tree, where
    // resources/html is found.
    const char* src = std::getenv("FC_SOURCE_DIR");
    for (const auto& f : std::filesystem::directory_iterator(std::string(src != nullptr ? src : ".") + "/resources/html")) {
      std::filesystem::copy_file(f.path(), html_ + f.path().filename().string());
    }
    // The word SECRET marks content that must not be served; the path tests search each answer for
    // it.
    WriteFile(net_ + "quillstone.xml", "<SystemConfiguration>SECRET</SystemConfiguration>");

    JobDesc first;
    // The ampersand and the apostrophe show whether a page escapes its values.
    first.name = L"Tom & Jerry's";
    // The pages are expected to show priority 0 as "Critical"; the second job keeps its default,
    // which shows as 50.
    first.priority = 0;
    TheJobManager* a = queue_.AddJob(first, 42);
    // A fatal failure in SetUp keeps the test body from running, so no test meets an empty
    // server_.
    ASSERT_NE(a, nullptr);
    // The description is markup on purpose: it must arrive as text in the HTML pages.
    CopyJobTextCut(a->Record()->Description, kJobTextSize, L"<script>alert(1)</script>");
    CopyJobTextCut(a->Record()->User, kJobTextSize, L"ann");
    JobDesc second;
    second.name = L"Second";
    second.tasks = 2;
    ASSERT_NE(queue_.AddJob(second, 7), nullptr);
    // The server's threads start after the jobs are in place.
    server_ = std::make_unique<PageServer>(host_);
  }

  uint16_t Port() const { return server_->Port(); }

  // Makes one level, so the parent must exist. The slash at the end lets callers append a file
  // name directly.
  std::string Folder(const std::string& path) {
    ::mkdir(path.c_str(), 0755);
    return path + "/";
  }

  fc::clock::ManualClock clock_;  // wall clock 2014-03-05 07:08:09 UTC
  fc::clock::ScopedClockSource use_{clock_};
  TempDir dir_;
  // These initializers run in declaration order: dir_ has to exist before net_, and net_ before
  // html_, as each is created inside the one before.
  std::string net_ = Folder(dir_.Path() + "/net");
  std::string html_ = Folder(net_ + "html");
  FakeHost queue_{dir_};
  TestWebHost host_{queue_, fc::Utf8ToWide(html_)};
  // Declared last and so destroyed first: its destructor joins the session threads, which still
  // use host_ and, through it, queue_ and the folders.
  std::unique_ptr<PageServer> server_;
};

TEST_F(WebPagesTest, TheShippedPagesShowTheJobs) {
  const std::string index = Get(Port(), "/");
  EXPECT_EQ(StatusOf(index), "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderOf(index, "Content-Type"), "text/html");
  EXPECT_EQ(HeaderOf(index, "Content-Length"), std::to_string(BodyOf(index).size()));
  // This is the manual clock's start time, not the real date.
  EXPECT_EQ(HeaderOf(index, "Date"), "Wed, 05 Mar 2014 07:08:09 GMT");
  EXPECT_EQ(HeaderOf(index, "Server"), "quillstoneHttp/2.2");
  EXPECT_EQ(HeaderOf(index, "Connection"), "close");
  const std::string page = BodyOf(index);
  EXPECT_NE(page.find("<h1>Render queue on farm&lt;1&gt;</h1>"), std::string::npos) << page;
  // The link carries the handle as eight hex digits, so 42 becomes 0x0000002A. The name, the
  // status and the other cells are matched as one string, which also fixes the order of the
  // columns.
  const size_t first = page.find(
      "<tr class=\"job\"><td class=\"name\"><a href=\"job.html?hJob=0x0000002A\">Tom &amp; Jerry&#39;s</a></td>"
      "<td class=\"handle\">0x0000002A</td><td>CmdJob</td><td class=\"state\">Waiting</td>"
      "<td class=\"tasks\">0000 - 0004</td><td>Critical</td><td>ann</td>");
  const size_t second = page.find("<a href=\"job.html?hJob=0x00000007\">Second</a>");
  EXPECT_NE(first, std::string::npos) << page;
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);  // the collection's order
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // This also means that the shipped index page cannot contain a plain script tag of its own
  // without failing here.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // A leftover opening tag would mean that the template was sent without being fully expanded.
  EXPECT_EQ(page.find("<QS"), std::string::npos);

  const std::string job = BodyOf(Get(Port(), "/job.html?hJob=0x0000002A"));
  EXPECT_NE(job.find("<title>Tom &amp; Jerry&#39;s on farm&lt;1&gt;</title>"), std::string::npos) << job;
  EXPECT_NE(job.find("<td>0 of 4 done</td>"), std::string::npos);
  // The handle is accepted in decimal as well as in the hex form that the links use.
  EXPECT_NE(BodyOf(Get(Port(), "/job.html?hJob=7")).find("<h1>Second</h1>"), std::string::npos);
  // A job that is not in the queue, or a handle that names none, is not shown with empty
  // fields.
  for (const char* asked : {"0x12345678", "0", "nothing"}) {
    const std::string missing = Get(Port(), std::string("/job.html?hJob=") + asked);
    EXPECT_EQ(StatusOf(missing), "HTTP/1.1 404 Not Found") << asked;
    EXPECT_NE(BodyOf(missing).find(std::string("No job ") + asked + " in the queue."), std::string::npos) << missing;
  }

  // Text templates get the values as they are.
  const std::string text = Get(Port(), "/jobs.txt");
  EXPECT_EQ(HeaderOf(text, "Content-Type"), "text/plain");
  EXPECT_EQ(BodyOf(text),
            "Jobs on farm<1>\n\n0x0000002A\tWaiting\t0000 - 0004\tCritical\tTom & Jerry's\n"
            "\n0x00000007\tWaiting\t0000 - 0002\t50\tSecond\n\n");

  const std::string css = Get(Port(), "/style.css");
  EXPECT_EQ(HeaderOf(css, "Content-Type"), "text/css");
  // A style sheet is not a template, so the answer must equal the file on disk.
  EXPECT_EQ(BodyOf(css), ReadFile(html_ + "style.css"));
}

TEST_F(WebPagesTest, TemplateTagsSectionsAndTheirErrors) {
  struct Case {
    const wchar_t* text;
    // The job that single tokens refer to. With 0xFFFFFFFF or 999, neither of which is queued, a
    // job token becomes empty text and is no error, while MANAGERNAME and JOB_LIST still work.
    uint32_t job;
    // Selects escaping: the same name comes out as "Tom &amp; Jerry&#39;s" when true and "Tom &
    // Jerry's" when false.
    bool html;
    bool ok;
    const wchar_t* out;    // the rendering, or the error text
  } cases[] = {
      {L"no tags at all <Q S>", 42, true, true, L"no tags at all <Q S>"},
      {L"[<QST>JOBNAME</QST>]", 42, true, true, L"[Tom &amp; Jerry&#39;s]"},
      {L"[<QST>JOBNAME</QST>]", 42, false, true, L"[Tom & Jerry's]"},
      {L"[<QST>JOBNAME</QST>]", 0xFFFFFFFFu, true, true, L"[]"},
      {L"[<QST>JOBNAME</QST>]", 999, true, true, L"[]"},
      {L"[<QST>  JOBHANDLE </QST>|<QST>MANAGERNAME</QST>]", 0xFFFFFFFFu, true, true, L"[|farm&lt;1&gt;]"},
      {L"<QST>JOBTYPE</QST> <QST>JOBTASKCOUNT</QST> <QST>JOBTASKCOMPLETED</QST> <QST>JOBPRIORITY</QST> "
       L"<QST>JOBUSER</QST> <QST>JOBSTATUS</QST> [<QST>JOBSUBMISSIONDATE</QST><QST>JOBDEPENDENTCOUNT</QST>]",
       42, true, true, L"CmdJob 4 0 Critical ann Waiting []"},
      {L"<QST>JOBPRIORITY</QST>/<QST>JOBTASKSTATUS</QST>", 7, true, true, L"50/0000 - 0002"},
      {L"[<QSS JOB_LIST>(<QSR>JOBHANDLE</QSR>)</QSS>]", 0xFFFFFFFFu, true, true, L"[(0x0000002A)(0x00000007)]"},
      {L"<QSS JOB_LIST><QSR>JOBNAME</QSR>;</QSS>", 0xFFFFFFFFu, false, true, L"Tom & Jerry's;Second;"},
      // A row ends at a tag it cannot fill; the next job starts a row of its own.
      {L"<QSS JOB_LIST>a<QSR>NOPE</QSR>b</QSS>.", 0xFFFFFFFFu, true, true, L"aa."},
      {L"x\ny\n<QSS OTHER>z</QSS>", 0xFFFFFFFFu, true, false, L"Bad Section Tag in line 3: OTHER\r\n"},
      {L"<QSS JOB_LIST>never closed", 0xFFFFFFFFu, true, false, L"Bad Section Tag in line 1\r\n"},
      {L"\n<QSS>x</QSS>", 0xFFFFFFFFu, true, false, L"Bad Section Tag in line 2\r\n"},
      {L"a\r\n<QST>NOPE</QST>", 42, true, false, L"Bad Token Tag in line 2: NOPE\r\n"},
      {L"<QST></QST>", 42, true, false, L"Bad Token Tag in line 1\r\n"},
      {L"<QST>JOBNAME", 42, true, false, L"Bad Token Tag in line 1\r\n"},
      {L"<QSX>", 42, true, false, L""},
      {L"<QSR>JOBNAME</QSR>", 42, true, false, L""},
  };
  for (const Case& c : cases) {
    // A new parser for each case keeps an error text from reaching the next one.
    PageTemplate page(host_, c.job, c.html);
    std::wstring out;
    const bool ok = page.ParseTemplate(c.text, out);
    EXPECT_EQ(ok, c.ok) << fc::WideToUtf8(c.text);
    // On failure the error text is compared and the partial output is ignored. The last two cases
    // expect a failure with an empty error text.
    EXPECT_EQ(ok ? out : page.Error(), c.out) << fc::WideToUtf8(c.text);
  }
}

TEST_F(WebPagesTest, ABadTemplateIsAnsweredWithItsError) {
  WriteFile(html_ + "bad.html", "<html>\n<body>\n<QSS OTHER>x</QSS>\n</body></html>\n");
  bool closed = false;
  Browser b(Port());
  // Asks for keep-alive so that the close seen below comes from the error and not from a missing
  // header.
  b.Send("GET /bad.html HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
  const std::string response = b.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(StatusOf(response), "HTTP/1.1 501 Bad Template");
  EXPECT_EQ(HeaderOf(response, "Content-Type"), "text/html; charset=iso8859-1");
  EXPECT_EQ(BodyOf(response), "Bad Section Tag in line 3: OTHER\r\n");
  // The 32 characters of the message plus its CR and LF.
  EXPECT_EQ(HeaderOf(response, "Content-Length"), "34");
}

TEST_F(WebPagesTest, OtherFilesAreSentByteForByte) {
  // The length is passed because the data holds zero bytes; without it the string would end at the
  // first of them, after seven bytes. The tag inside must come back unexpanded.
  const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00<QST>JOBNAME</QST>\xff\x00;", 33);
  WriteFile(html_ + "logo.gif", gif);
  // The same tag in a file with an unlisted extension must also stay as it is.
  WriteFile(html_ + "notes.dat", "<QST>JOBNAME</QST>");
  WriteFile(html_ + "photo.JPG", "jpeg?");
  struct Case {
    const char* path;
    std::string type;
    std::string body;
  } cases[] = {
      {"/logo.gif", "image/gif", gif},
      {"/notes.dat", "text/plain", "<QST>JOBNAME</QST>"},
      {"/photo.JPG", "text/plain", "jpeg?"},  // extensions are compared exactly
  };
  for (const Case& c : cases) {
    const std::string response = Get(Port(), c.path);
    EXPECT_EQ(StatusOf(response), "HTTP/1.1 200 OK") << c.path;
    EXPECT_EQ(HeaderOf(response, "Content-Type"), c.type) << c.path;
    // The size comes from the expected body, so an answer cut at a zero byte fails here.
    EXPECT_EQ(HeaderOf(response, "Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(BodyOf(response), c.body) << c.path;
  }
}

TEST_F(WebPagesTest, PathsNeverLeaveTheHtmlFolder) {
  // Lies two levels above the html folder, next to the network folder.
  WriteFile(dir_.Path() + "/secret.txt", "SECRET");
  ::mkdir((html_ + "sub").c_str(), 0755);
  WriteFile(html_ + "sub/page.txt", "inside");
  WriteFile(html_ + "empty.txt", "");
  WriteFile(html_ + ".hidden", "SECRET");
  // The link itself is inside the html folder and its name is harmless, so a check of the request
  // text alone would let it through.
  ASSERT_EQ(::symlink((net_ + "quillstone.xml").c_str(), (html_ + "link.txt").c_str()), 0);
  struct Case {
    // The request line without its line end; the loop adds that and a keep-alive header. The two
    // long names mark the limit: 255 characters after the slash are looked up and not found, 256
    // are refused as too long. An empty file and a folder count as not found, and a backslash
    // works as a separator.
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /a/../../quillstone.xml HTTP/1.1", "400 Bad Request"},
      {"GET /../quillstone.xml HTTP/1.1", "400 Bad Request"},
      {"GET /sub/../../quillstone.xml HTTP/1.1", "400 Bad Request"},
      {"GET /sub\\..\\..\\quillstone.xml HTTP/1.1", "400 Bad Request"},
      {"GET //etc/passwd HTTP/1.1", "400 Bad Request"},
      {"GET /sub//page.txt HTTP/1.1", "400 Bad Request"},
      {"GET /./index.html HTTP/1.1", "400 Bad Request"},
      {"GET /.hidden HTTP/1.1", "400 Bad Request"},
      {"GET /C:/secret.txt HTTP/1.1", "400 Bad Request"},
      {"GET /link.txt HTTP/1.1", "400 Bad Request"},  // a link that leads out
      {"GET /" + std::string(256, 'a') + " HTTP/1.1", "414 URI Too Long"},
      {"GET /" + std::string(255, 'a') + " HTTP/1.1", "404 Resource not found"},
      {"POST /index.html HTTP/1.1", "501 Not Implemented"},
      {"HEAD / HTTP/1.1", "501 Not Implemented"},
      {"GET /missing.html HTTP/1.1", "404 Resource not found"},
      {"GET /empty.txt HTTP/1.1", "404 Resource not found"},
      {"GET /sub HTTP/1.1", "404 Resource not found"},
      {"GET /sub/page.txt HTTP/1.1", "200 OK"},
      {"GET /sub\\page.txt HTTP/1.1", "200 OK"},
  };
  for (const Case& c : cases) {
    bool closed = false;
    Browser b(Port());
    b.Send(c.request + "\r\nConnection: Keep-Alive\r\n\r\n");
    // A successful answer leaves the connection open, so reading ends after 300 ms of silence.
    // Errors close it, and there the 10 seconds are just an upper bound.
    const std::string response = b.ReadToClose(&closed, c.status == "200 OK" ? 300 : 10000);
    EXPECT_EQ(StatusOf(response), "HTTP/1.1 " + c.status) << c.request;
    // The hidden file, the configuration and secret.txt all hold this word, so one search covers
    // them.
    EXPECT_EQ(response.find("SECRET"), std::string::npos) << c.request;
    if (c.status != "200 OK") {
      EXPECT_EQ(HeaderOf(response, "Content-Length"), "0") << c.request;
      EXPECT_EQ(BodyOf(response), "") << c.request;
      EXPECT_TRUE(closed) << c.request;  // an error answer ends the connection
    }
  }
}

TEST_F(WebPagesTest, RequestHeadsAreLimited) {
  // A head that ends within 10240 bytes is served...
  std::string head = "GET /style.css HTTP/1.1\r\nX-Pad: ";
  // The 4 leaves room for the closing CR LF CR LF. The start of the head is 32 bytes long, so
  // 10240 - 32 - 4 = 10204 bytes of padding are added.
  head += std::string(10240 - head.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 10240u);
  EXPECT_EQ(StatusOf(Fetch(Port(), head)), "HTTP/1.1 200 OK");
  // ...a longer one is answered with the part that was too long, and the connection ends.
  const struct {
    // The first request has a complete request line but a header that never ends, so it must be
    // refused by its size, without a blank line. In the second the request line itself is too
    // long, which gives 414 instead of 431.
    std::string request;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-Pad: " + std::string(10300, 'p'), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    Browser b(Port());
    b.Send(c.request);
    const std::string response = b.ReadToClose(&closed);
    EXPECT_EQ(StatusOf(response), c.status);
    EXPECT_EQ(HeaderOf(response, "Content-Length"), "0");
    EXPECT_TRUE(closed);
  }
}

TEST_F(WebPagesTest, AnUnfinishedRequestEndsAfterThirtySeconds) {
  Browser b(Port());
  b.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // no blank line yet
  bool closed = false;
  std::string got;
  // The handler's wait runs on the test's clock; move it on until the handler gives up.
  for (int i = 0; i < 100 && !closed; ++i) {
    clock_.AdvanceMs(30001);
    // A timeout here leaves closed false, and the loop goes on.
    got += b.ReadToClose(&closed, 50);
  }
  EXPECT_TRUE(closed);
  // The connection is dropped without any answer, not even an error status.
  EXPECT_EQ(got, "");
}

TEST_F(WebPagesTest, KeepAliveServesRequestsOnOneConnection) {
  Browser b(Port());
  // Two requests in one segment, the way browsers name the header.
  b.Send("GET /style.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
         "GET /jobs.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
  // If both answers arrive together, ReadResponse keeps the surplus bytes, and the next call
  // starts from them.
  const std::string one = b.ReadResponse();
  const std::string two = b.ReadResponse();
  EXPECT_EQ(StatusOf(one), "HTTP/1.1 200 OK");
  // The request used lower case, so the value is compared without regard to case; the answer has
  // its own spelling.
  EXPECT_EQ(HeaderOf(one, "Connection"), "Keep-Alive");
  EXPECT_EQ(BodyOf(one), ReadFile(html_ + "style.css"));
  EXPECT_EQ(StatusOf(two), "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderOf(two, "Content-Type"), "text/plain");
  // No Connection header this time, which ends the connection even under HTTP/1.1.
  b.Send("GET / HTTP/1.1\r\n\r\n");
  bool closed = false;
  // ReadToClose does not look at bytes kept by ReadResponse, so both earlier answers must have
  // been taken before this call.
  const std::string three = b.ReadToClose(&closed);
  EXPECT_EQ(HeaderOf(three, "Connection"), "close");
  EXPECT_EQ(HeaderOf(three, "Content-Length"), std::to_string(BodyOf(three).size()));
  EXPECT_TRUE(closed);
}

TEST_F(WebPagesTest, ARedirectionAnswersEveryRequestWith302) {
  // The address can change while the server runs, since the host guards it with a mutex.
  host_.SetRedirect(L"http://queue.example.com/jobs?a=1&b=2");
  const std::string response = Get(Port(), "/index.html");
  EXPECT_EQ(StatusOf(response), "HTTP/1.1 302 Found");
  // The header carries the address unescaped, while the link in the body below has &amp; for the
  // same character.
  EXPECT_EQ(HeaderOf(response, "Location"), "http://queue.example.com/jobs?a=1&b=2");
  EXPECT_EQ(HeaderOf(response, "Content-Length"), std::to_string(BodyOf(response).size()));
  const std::string page = BodyOf(response);
  EXPECT_NE(page.find("<title>302 Found</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Found</h1>"), std::string::npos);
  EXPECT_NE(page.find("quillstone 1.0: Redirecting to: <a href=\"http://queue.example.com/jobs?a=1&amp;b=2\">"),
            std::string::npos);
  // An address that would add header lines ends before them.
  host_.SetRedirect(L"http://x.example.com/\r\nSet-Cookie: a=b");
  const std::string cut = Get(Port(), "/");
  EXPECT_EQ(HeaderOf(cut, "Location"), "http://x.example.com/");
  EXPECT_EQ(cut.find("\r\nSet-Cookie"), std::string::npos);
}

TEST_F(WebPagesTest, ARealHttpClientGetsThePages) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  auto curl = [this](const std::string& options, const std::string& path) {
    // The -i option puts the status line and headers in front of the body, so StatusOf works on
    // curl's output as on a raw answer.
    const std::string command = "curl -s -i --max-time 10 " + options + " http://127.0.0.1:" +
                                std::to_string(Port()) + path;
    std::string out;
    // If the command cannot be started, the result is empty and the status checks fail.
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char b[4096];
      for (size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
      ::pclose(p);
    }
    return out;
  };
  const std::string index = curl("", "/");
  EXPECT_EQ(StatusOf(index), "HTTP/1.1 200 OK");
  EXPECT_NE(index.find("Tom &amp; Jerry&#39;s"), std::string::npos);
  // Without --path-as-is curl would resolve the dots itself, and the server would never see them.
  const std::string traversal = curl("--path-as-is", "/a/../../quillstone.xml");
  EXPECT_EQ(StatusOf(traversal), "HTTP/1.1 400 Bad Request");
  // curl's whole request line of 70,000 characters gets its answer too.
  EXPECT_EQ(StatusOf(curl("", "/" + std::string(70000, 'a'))), "HTTP/1.1 414 URI Too Long");
  EXPECT_EQ(traversal.find("SECRET"), std::string::npos);
}

// The page as a browser builds it: headless Chromium (Debian's chromium) loads the job
// list from the loopback server and prints its document. Every other destination is
// closed to it: requests go to a proxy address where nothing listens, and names resolve
// to nothing.
std::string BrowserDocument(const std::string& url, const std::string& profile, bool* ran) {
  *ran = false;
  const char* kChromium = "/usr/bin/chromium";
  // Leaves ran false and the result empty, which the caller turns into a skip.
  if (::access(kChromium, X_OK) != 0) return std::string();
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-default-apps",
                                   "--disable-extensions",
                                   "--disable-domain-reliability",
                                   "--metrics-recording-only",
                                   "--proxy-server=http://127.0.0.1:9",
                                   "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                   "--user-data-dir=" + profile,
                                   "--dump-dom",
                                   url};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change or go away until the
  // process has been started.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the browser; the copy that dup2 makes as
  // its standard output does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Messages on standard error are dropped so that the pipe carries nothing but the document.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the browser the leader of a new group whose number is its pid, so a kill of -pid
  // reaches its helper processes and spares the test.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // Returns an error number directly, 0 meaning success.
  const int spawned = posix_spawn(&pid, kChromium, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  // The parent's write end is closed by now. If it stayed open, the read loop would never see the
  // end of the data.
  std::string document;
  if (spawned == 0) {
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      // The minute is counted anew for each wait, so it limits silence and not the whole run.
      if (::poll(&p, 1, 60000) <= 0) {
        ::kill(-pid, SIGKILL);  // the browser's own process group, started above
        break;
      }
      char b[4096];
      const ssize_t n = ::read(out[0], b, sizeof b);
      if (n <= 0) break;
      document.append(b, static_cast<size_t>(n));
    }
    // The wait also collects a browser that was killed; it did not exit normally, so ran stays
    // false.
    int status = 0;
    ::waitpid(pid, &status, 0);
    *ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::close(out[0]);
  // Whatever was read is returned, even when ran is false.
  return document;
}

TEST_F(WebPagesTest, AHeadlessBrowserRendersTheJobList) {
  bool ran = false;
  const std::string document =
      BrowserDocument("http://127.0.0.1:" + std::to_string(Port()) + "/", dir_.Path() + "/profile", &ran);
  // Skips when there is neither a clean exit nor any output; a failed run that printed something
  // is still checked.
  if (!ran && document.empty()) GTEST_SKIP() << "Debian's chromium is not installed (or could not start)";
  EXPECT_NE(document.find("<title>Render queue on farm&lt;1&gt;</title>"), std::string::npos) << document;
  size_t rows = 0;
  // Starting one past the last hit finds the next row and not the same one again.
  for (size_t at = document.find("<tr class=\"job\">"); at != std::string::npos;
       at = document.find("<tr class=\"job\">", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 2u);
  // The browser prints its parsed document, where the apostrophe sent as &#39; is a plain
  // character again, while the ampersand is still written as &amp;.
  EXPECT_NE(document.find("<a href=\"job.html?hJob=0x0000002A\">Tom &amp; Jerry's</a>"), std::string::npos);
  EXPECT_NE(document.find("<td class=\"tasks\">0000 - 0002</td>"), std::string::npos);
  // The submitter's description is text on the page, not a script.
  EXPECT_NE(document.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos);
}

// The manager object hosts its pages from the folder "html" of its network folder.
TEST(ManagerWebHostTest, TheManagerServesItsOwnFolder) {
  TempDir dir;
  const std::string net = dir.Path() + "/Network";
  ::mkdir(net.c_str(), 0755);
  ::mkdir((net + "/html").c_str(), 0755);
  // The queue is empty, so the section adds nothing and the expected body is the paragraph alone.
  WriteFile(net + "/html/index.html", "<p><QST>MANAGERNAME</QST></p><QSS JOB_LIST>x</QSS>");
  WriteFile(net + "/quillstone.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n"
            "<GeneralCfg><ManagerPort>0</ManagerPort><ServerPort>3233</ServerPort><MaxBlockSize>128000</MaxBlockSize>"
            "<NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>\n</SystemConfiguration>\n");
  ::setenv("NW_ROOT_PATH", dir.Path().c_str(), 1);
  const char* src = std::getenv("FC_SOURCE_DIR");
  ::setenv("NW_RES_PATH", (std::string(src != nullptr ? src : ".") + "/resources").c_str(), 1);
  // Makes the process take up the variables set above; it has to run before the manager is
  // created.
  nrReadPathEnvironment();
  {
    TheNetworkManager manager;
    ASSERT_TRUE(manager.Init(dir.WPath().c_str(), nullptr, nullptr));
    ManagerWebHost host(manager);
    EXPECT_EQ(host.HtmlFolder(), std::wstring(manager.SystemPath()->NetDir()) + L"html/");
    wchar_t name[256];
    // The expected name is asked from the machine, as it differs from one to the next.
    gGetMachineName(name);
    EXPECT_EQ(host.ManagerName(), name);
    {
      // This server ends with the block, and its destructor joins the session threads, so none of
      // them reads the settings while the redirection is written below.
      PageServer server(host);
      // The machine name goes through the same escaping as on the page, so an unusual name does
      // not break the comparison.
      EXPECT_EQ(BodyOf(Get(server.Port(), "/")), "<p>" + fc::WideToUtf8(HtmlEscape(name)) + "</p>");
    }
    std::wcscpy(manager.m_GeneralSettings.HttpRedirection, L"http://elsewhere.example.com/");
    PageServer server(host);
    EXPECT_EQ(HeaderOf(Get(server.Port(), "/"), "Location"), "http://elsewhere.example.com/");
  }
  ::unsetenv("NW_ROOT_PATH");
  ::unsetenv("NW_RES_PATH");
  // Read once more after the variables are removed, so that later tests in this process do not
  // look in the deleted folder.
  nrReadPathEnvironment();
}

}  // namespace
