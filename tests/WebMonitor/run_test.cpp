// farmview run as the web server runs it (farmviewrun.h): a clean environment (env -i), the
// request in the CGI variables and on standard input, the response on standard output, the
// exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/WebMonitor/farmviewrun.h"

namespace {

namespace fs = std::filesystem;
using webmon_test::FarmviewResult;
using webmon_test::runFarmview;

class FarmviewRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("farmview_run_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    // Port 1 on loopback: nothing listens there, so the manager and its Conduit gateway are
    // unreachable at once (and the gateway is never looked for by discovery).
    std::ofstream(folder_ / "farmview.cfg") << "<WebMonitor><Manager>127.0.0.1</Manager><Port>1</Port>"
                                               "<ConduitPort>1</ConduitPort><Secret>run-test-secret</Secret></WebMonitor>";
    fs::copy_file(FARMVIEW_PATH, folder_ / "farmview");
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

}  // namespace

TEST_F(FarmviewRun, DirectRunsTable) {
  const std::string en = "Content-Language: en\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n";
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string body;
    int exit;
    std::string starts;
    std::string holds;
  } cases[] = {
      {"no variables", {}, "", 0, en + "<html><head><title>Meridane Quillstone 2016</title>", "Login procedure"},
      {"connection variables only",
       {"REQUEST_METHOD=GET", "QUERY_STRING=LANG=DE&MGR=127.0.0.1&MGRPORT=1", "REMOTE_USER=alice"},
       "", 0, "Content-Language: de\r\nContent-Type: text/html; charset=ISO-8859-2\r\n\r\n<html>", "Servergruppen"},
      {"accept-language", {"HTTP_ACCEPT_LANGUAGE=fr-CH, fr;q=0.9, en;q=0.8"}, "", 0,
       "Content-Language: fr\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n", "</html>"},
      {"plain-text post", {"REQUEST_METHOD=POST", "CONTENT_TYPE=text/plain", "CONTENT_LENGTH=3"}, "a=1", 1,
       "Status: 415 Unsupported Media Type\nContent-Type: text/plain\n\ngetcgivars(): Unsupported Content-Type.\n", ""},
      {"unsupported method", {"REQUEST_METHOD=DELETE"}, "", 1,
       "Status: 405 Method Not Allowed\nAllow: GET, HEAD, POST\nContent-Type: text/plain\n\n"
       "getcgivars(): Unsupported REQUEST_METHOD.\n",
       ""},
      {"post in capitals reaches the manager",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=APPLICATION/X-WWW-FORM-URLENCODED", "CONTENT_LENGTH=12"}, "GETALLJOBS=1", 0,
       "Set-Cookie: CONTEXT-OP=GETALLJOBS\nSet-Cookie: CONTEXT-PAGE=1\n" + en, "<h2>Cannot connect to manager 127.0.0.1</h2>"},
      {"header injection in a form body",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=48"},
       "GETSERVERGROUP=a%0D%0ASet-Cookie:+evil%3D1%0D%0A", 0,
       "Set-Cookie: CONTEXT-OP=GETSERVERGROUP\nSet-Cookie: CONTEXT-VALUE=a%0D%0ASet-Cookie:%20evil=1%0D%0A\n" + en, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FarmviewResult r = runFarmview(folder_, c.env, c.body);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out.substr(0, 300);
    EXPECT_NE(r.out.find(c.holds), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nSet-Cookie: evil"), std::string::npos);
  }
  // The failure page comes once, and the core library wrote nothing into the response.
  const FarmviewResult down = runFarmview(folder_, {"REQUEST_METHOD=GET", "QUERY_STRING=GETALLJOBS=1&GETALLSERVERS=1"});
  EXPECT_EQ(down.out.find("Cannot connect to manager 127.0.0.1</h2>"), down.out.rfind("Cannot connect to manager 127.0.0.1</h2>"));
  EXPECT_EQ(down.out.rfind("</html>"), down.out.size() - 7);
}

// farmview reads farmview.cfg and keeps farmview.secret beside itself, whatever folder the web
// server runs it in; a configuration it cannot take is named in the web server's error log
// (standard error) and on the page that fails to reach the default manager.
TEST_F(FarmviewRun, ReadsItsConfigurationBesideItselfAndSaysWhenItCannot) {
  const fs::path cgi = folder_ / "cgi-bin";
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directories(cgi);
  fs::create_directories(elsewhere);
  fs::copy_file(FARMVIEW_PATH, cgi / "farmview");
  // What the current folder holds must not count.
  std::ofstream(elsewhere / "farmview.cfg") << "<WebMonitor><Manager>127.0.0.2</Manager><Port>1</Port></WebMonitor>";
  const std::vector<std::string> request{"REQUEST_METHOD=GET", "QUERY_STRING=GETALLJOBS=1"};

  std::ofstream(cgi / "farmview.cfg") << "<WebMonitor><Manager>127.0.0.1</Manager><Port>1</Port>"
                                         "<ConduitPort>1</ConduitPort></WebMonitor>";
  FarmviewResult good = runFarmview(elsewhere, request, "", cgi / "farmview");
  EXPECT_NE(good.out.find("<h2>Cannot connect to manager 127.0.0.1</h2>"), std::string::npos) << good.out;
  EXPECT_EQ(good.err.find("farmview.cfg"), std::string::npos) << good.err;
  EXPECT_TRUE(fs::exists(cgi / "farmview.secret"));
  EXPECT_FALSE(fs::exists(elsewhere / "farmview.secret"));

  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    std::string said;
  } cases[] = {
      {"missing", nullptr, (cgi / "farmview.cfg").string() + " could not be opened: No such file or directory"},
      {"malformed", "<WebMonitor><Manager>127.0.0.1</Manager>", (cgi / "farmview.cfg").string() +
                                                                 " is not well-formed XML ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cgi / "farmview.cfg");
    if (c.text != nullptr) std::ofstream(cgi / "farmview.cfg") << c.text;
    const FarmviewResult r = runFarmview(elsewhere, request, "", cgi / "farmview");
    EXPECT_NE(r.err.find("farmview: " + c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the default manager localhost, port 3234, is used."), std::string::npos) << r.err;
    // A manager may answer on this machine's default port; when none does, the page says why
    // the default was tried.
    if (r.out.find("Cannot connect to manager localhost") != std::string::npos) {
      EXPECT_NE(r.out.find("<p>The configuration file could not be used (" + c.said), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("the default manager localhost, port 3234, was tried.</p>"), std::string::npos) << r.out;
    }
  }
}
