// A long children listing through the server API on a loopback server: the ids and names an
// implementation writes into the packed list arrive sorted and byte for byte, and listing
// again costs the worker thread next to no new memory. Every allocation through
// operator new on the thread that serves the listing is counted while gCounting is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "ConduitClipFormat.h"
#include "ConduitServerAPI.h"
#include "rcApi/rcAPI.h"
#include "server_harness.h"

using conduit_test::ServerHarness;

namespace {
std::atomic<bool> gCounting{false};
std::atomic<size_t> gCounted{0};
thread_local bool tServing = false;  // set on the thread that lists the children
}  // namespace

void* operator new(size_t size) {
  if (tServing && gCounting.load(std::memory_order_relaxed)) gCounted.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int kChildren = 30000;

// Child i: id "i" and a name of 60 bytes that sorts child kChildren - 1 first; written
// into text without an allocation, its length answered.
size_t writeChildName(int i, char (&text)[96]) {
  return static_cast<size_t>(std::snprintf(text, sizeof text,
                                           "Job %05d of a long queue, its name as long as most are....",
                                           kChildren - 1 - i));
}

std::string childName(int i) {
  char text[96];
  return std::string(text, writeChildName(i, text));
}

// "/jobs" has kChildren children, listed by listChildren straight into the packed list.
class LongListServer : public ConduitServerAPI {
 public:
  void getServerInfo(ConduitServerInfo&) override {}
  void getRootNode(ConduitStr& root) override { root = "/"; }
  void getParentNode(const char*, ConduitStr& parent) override { parent = "/"; }
  void createNode(const char*, const char*, int, ConduitStr&) override {}
  void createClipNode(const char*, const char*, int, const ConduitClipFormat&, ConduitStr&) override {}
  void destroyNode(const char*) override {}
  void getChildren(const char*, ConduitStrList& ids, ConduitStrList& names) override {
    tServing = true;
    for (int i = 0; i < kChildren; ++i) {
      ids.push_back(std::to_string(i).c_str());
      names.push_back(childName(i).c_str());
    }
  }
  void listChildren(const char*, ConduitChildList& children) override {
    tServing = true;
    for (int i = 0; i < kChildren; ++i) {
      char id[16];
      const int n = std::snprintf(id, sizeof id, "%d", i);
      children.addWritten(std::string_view(id, static_cast<size_t>(n)), [i](std::string& out) {
        char name[96];
        out.append(name, writeChildName(i, name));
      });
    }
  }
  void getNodeType(const char*, int& type) override { type = 0; }
  void getNodeTypeStr(const char*, ConduitStr& type) override { type = "T"; }
  void strToNodeType(const char*, int& type) override { type = 0; }
  bool isClipNode(const char*) override { return false; }
  void getDisplayName(const char*, ConduitStr& name) override { name = "n"; }
  void setFramePaths(const char*, const ConduitStrList&, const ConduitClipFormat&) override {}
  void getClipFormat(const char*, ConduitClipFormat&) override {}
  void getMetaData(const char*, const char*, const char*, ConduitStr&) override {}
  void setMetaData(const char*, const char*, const char*) override {}
  void getAvailableMetaDataStreams(const char*, ConduitStrList&) override {}
};

}  // namespace

TEST(ChildrenListing, ALongListIsSortedAndListedAgainWithoutMemoryPerChild) {
  ASSERT_TRUE(ConduitClientInit());
  {
    LongListServer impl;
    ServerHarness server(ConduitNodeServerAPI::instance());
    Conduit::rcAPI raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port(), 5000));
    std::string expected;
    for (int i = kChildren - 1; i >= 0; --i) {
      expected += (i == kChildren - 1 ? "" : ",") + std::to_string(i) + "," + childName(i);
    }
    std::string first;
    ASSERT_TRUE(raw.call(0, "GetChildren", "/jobs", true, first, 30000)) << first;
    EXPECT_TRUE(first == expected) << first.substr(0, 200);

    gCounted = 0;
    gCounting = true;
    std::string again;
    const bool answered = raw.call(0, "GetChildren", "/jobs", true, again, 30000);
    gCounting = false;
    ASSERT_TRUE(answered) << again;
    EXPECT_TRUE(again == expected);
    // Little: the reply is written into the room the first went out of, and the ids and
    // names into the list kept from the first listing. A text apiece for them, handed on as
    // pairs, took seven times the reply, and the reply's fresh room once more.
    EXPECT_LT(gCounted.load(), expected.size() / 4) << "a reply of " << expected.size() << " bytes";
  }
  ConduitClientUninit();
}
