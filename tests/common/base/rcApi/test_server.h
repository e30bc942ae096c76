// A remote-call server for the tests, on a system-chosen port, with a few scripted methods.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcServerContext.h"

namespace conduit_test {

class TestServer : public Conduit::rcServerContext {
 public:
  TestServer() : rcServerContext(-1) {
    using namespace Conduit;
    registerMethod(rcMethod(*this, "echo", echo, rcParamString::TYPE, kOneText));
    registerMethod(rcMethod(*this, "count", count, rcParamInt::TYPE, rcMethod::dudParamList_));
    registerMethod(rcMethod(*this, "later", later, rcParamVoid::TYPE, rcMethod::dudParamList_, rcMethod::DELAYED));
    registerMethod(rcMethod(*this, "whoami", whoami, rcParamString::TYPE, rcMethod::dudParamList_));
    registerMethod(rcMethod(*this, "objname", objname, rcParamString::TYPE, rcMethod::dudParamList_));
    registerMethod(rcMethod(*this, "fill", fill, rcParamString::TYPE, kOneText));
    // Long work, run by the worker thread.
    registerMethod(rcMethod(*this, "gated", gated, rcParamString::TYPE, rcMethod::dudParamList_), ON_WORKER);
    registerMethod(rcMethod(*this, "listing", listing, rcParamString::TYPE, rcMethod::dudParamList_), ON_WORKER);
    registerMethod(rcMethod(*this, "quick", quick, rcParamString::TYPE, rcMethod::dudParamList_), ON_WORKER);
    registerMethod(rcMethod(*this, "document", document, rcParamString::TYPE, kOneText), ON_WORKER);
  }

  // What "document" answers for the text of its request: job entries of a list document
  // as many as the text says, then a tab ("tab"), a backslash ("backslash"), a newline
  // ("newline") or a NUL ("nul") in the middle, or nothing more ("plain").
  static std::string documentFor(const std::string& request) {
    const size_t space = request.find(' ');
    const unsigned jobs = static_cast<unsigned>(std::stoul(request.substr(0, space)));
    const std::string what = space == std::string::npos ? "plain" : request.substr(space + 1);
    std::string text = "<info>";
    for (unsigned i = 0; i < jobs; ++i) text += "<job id=\"" + std::to_string(i) + "\" name=\"list\"/>";
    text += "</info>";
    const size_t middle = text.size() / 2;
    if (what == "tab") text.insert(middle, 1, '\t');
    if (what == "backslash") text.insert(middle, 1, '\\');
    if (what == "newline") text.insert(middle, 1, '\n');
    if (what == "nul") text.insert(middle, 1, '\0');
    return text;
  }

  // "gated" waits until opened, or until passGate lets one call through; it counts the calls
  // that entered and answers who called.
  void openGate() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    gateOpen_ = true;
    gateChanged_.notify_all();
  }
  void passGate() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    ++gatePasses_;
    gateChanged_.notify_all();
  }
  std::atomic<int> gatedEntered{0};
  // The work of one "listing".
  static constexpr int kListingMs = 200;
  std::atomic<int> listingsStarted{0};
  // The "quick" calls run.
  std::atomic<int> quickRuns{0};

  bool login(const Conduit::rcConnectionInfo& info) override {
    lastLoginUser = info.getUserName();
    return !refuseLogins.load();
  }

  std::atomic<int> counter{0};
  std::atomic<bool> refuseLogins{false};
  std::atomic<unsigned> pendingClient{0};
  std::string lastLoginUser;

 private:
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  bool gateOpen_ = false;
  int gatePasses_ = 0;

  static constexpr Conduit::rcParam::Info kOneText[] = {{&Conduit::rcParamString::TYPE, "text"}, {nullptr, nullptr}};

  static TestServer& self(const Conduit::rcMethod& m) { return static_cast<TestServer&>(m.getServerContext()); }
  static bool echo(void*, const Conduit::rcMethod&, const Conduit::rcParam::Array& p, Conduit::rcParam& r) {
    r.setStringValue(p[0]->stringValue());
    return true;
  }
  static bool count(void*, const Conduit::rcMethod& m, const Conduit::rcParam::Array&, Conduit::rcParam& r) {
    r.setIntValue(++self(m).counter);
    return true;
  }
  static bool later(void*, const Conduit::rcMethod& m, const Conduit::rcParam::Array&, Conduit::rcParam&) {
    self(m).pendingClient = self(m).getCurrentClientId();
    return true;
  }
  static bool whoami(void*, const Conduit::rcMethod& m, const Conduit::rcParam::Array&, Conduit::rcParam& r) {
    const Conduit::rcConnectionInfo* info = self(m).getCurrentConnectionInfo();
    r.setStringValue(info != nullptr ? info->getUserName() + "@" + info->getIpAddr() : std::string("nobody"));
    return true;
  }
  // A reply of as many bytes as the decimal text asks for, from a request of a few bytes.
  static bool fill(void*, const Conduit::rcMethod&, const Conduit::rcParam::Array& p, Conduit::rcParam& r) {
    r.setStringValue(std::string(std::stoul(p[0]->stringValue()), 'f'));
    return true;
  }
  static bool gated(void*, const Conduit::rcMethod& m, const Conduit::rcParam::Array&, Conduit::rcParam& r) {
    TestServer& server = self(m);
    ++server.gatedEntered;
    std::unique_lock<std::mutex> lock(server.gateMutex_);
    server.gateChanged_.wait(lock, [&] { return server.gateOpen_ || server.gatePasses_ > 0; });
    if (!server.gateOpen_) --server.gatePasses_;
    const Conduit::rcConnectionInfo* info = server.getCurrentConnectionInfo();
    r.setStringValue(info != nullptr ? info->getUserName() : std::string("nobody"));
    return true;
  }
  // A job listing as long as a farm's: 200 ms of work and a reply of a mebibyte.
  static bool listing(void*, const Conduit::rcMethod& m, const Conduit::rcParam::Array&, Conduit::rcParam& r) {
    ++self(m).listingsStarted;
    std::this_thread::sleep_for(std::chrono::milliseconds(kListingMs));
    r.setStringValue(std::string(1u << 20, 'j'));
    return true;
  }
  static bool document(void*, const Conduit::rcMethod&, const Conduit::rcParam::Array& p, Conduit::rcParam& r) {
    r.setStringValue(documentFor(p[0]->stringValue()));
    return true;
  }
  // Work on the worker that takes no time.
  static bool quick(void*, const Conduit::rcMethod& m, const Conduit::rcParam::Array&, Conduit::rcParam& r) {
    ++self(m).quickRuns;
    r.setStringValue("done");
    return true;
  }
  static bool objname(void* object, const Conduit::rcMethod&, const Conduit::rcParam::Array&, Conduit::rcParam& r) {
    r.setStringValue(object != nullptr ? static_cast<const char*>(object) : "none");
    return true;
  }
};

// One request line as the client writes it.
inline std::string requestLine(bool sync, int object, const char* method, const std::string& value) {
  Conduit::rcCommand c;
  c.setMode(sync ? Conduit::rcCommand::SYNC : Conduit::rcCommand::ASYNC);
  c.setObjectId(std::to_string(object).c_str());
  c.setMethod(method);
  c.setValue(value.c_str());
  return c.toString();
}

// A valid "_login" request for this process (the address sent is the record's default).
inline std::string loginLine() {
  Conduit::rcConnectionInfo info;
  info.fillInfo(nullptr);
  return requestLine(true, 0, "_login", info.toAttrStream());
}

}  // namespace conduit_test
