// The frame client against a fake frame server on loopback: request bytes, acknowledgements
// and in-band errors, streams, file transfers both ways, and read-ahead redirections keyed by
// address and port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConduitClient.h"
#include "ConduitFrameClient.h"
#include "osal/CoException.h"
#include "rcApi/rcAttrStream.h"

namespace {

// Serves the frame protocol for the tests. Frames hold their id repeated; files live in a map.
class FakeFrameServer {
 public:
  explicit FakeFrameServer(const char* address = "127.0.0.1", int port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::listen(listener_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    name_ = address;
    thread_ = std::thread([this] { run(); });
  }
  ~FakeFrameServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  bool bound() const { return bound_; }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mutex_);
    return requests_;
  }
  std::string rawHeader() {
    std::lock_guard<std::mutex> l(mutex_);
    return firstRaw_;
  }
  int connections() const { return accepted_.load(); }
  std::string files(const std::string& name) {
    std::lock_guard<std::mutex> l(mutex_);
    return files_[name];
  }
  void putFile(const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> l(mutex_);
    files_[name] = data;
  }
  std::string redirectTo;  // daemon-info stream answered to ReadAheadRedirect (empty: n = 0)

 private:
  bool readAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool token(int fd, std::string& out) {
    out.clear();
    for (;;) {
      char c;
      if (!readAll(fd, &c, 1)) return false;
      raw_ += c;
      if (c == '\0') return true;
      out += c;
    }
  }
  void sendAll(int fd, const std::string& s) {
    if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) < 0) {
    }
  }
  static std::string z(const std::string& s) { return s + '\0'; }

  void serve(int fd) {
    std::string cmd, id, num;
    while (!stop_ && token(fd, cmd)) {
      if (cmd == "NoOp" || cmd == "InvalidateCache") {
        id.clear(), num.clear();
      } else if (!token(fd, id) || !token(fd, num)) {
        break;
      }
      long n = std::atol(num.c_str());
      {
        std::lock_guard<std::mutex> l(mutex_);
        requests_.push_back(cmd + " " + id + " " + num);
        if (firstRaw_.empty()) firstRaw_ = raw_;
      }
      raw_.clear();
      std::string data(static_cast<size_t>(n > 0 && n < (1 << 24) ? n : 0), '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = id.empty() ? 'x' : id[i % id.size()];
      if (cmd == "ReadFrame" || cmd == "ReadFrameParams") {
        if (cmd == "ReadFrameParams") {
          std::string ps;
          token(fd, ps);
          std::string params(static_cast<size_t>(std::atol(ps.c_str())), '\0');
          readAll(fd, &params[0], params.size());
        }
        if (id == "missing") {
          sendAll(fd, z("No such frame"));
          continue;
        }
        sendAll(fd, z("") + data);
      } else if (cmd == "ReadFrameNoAck") {
        if (id == "missing") {
          std::string err = std::string(ConduitFrameErrorPrefix) + "No such frame";
          err.resize(data.size(), '\0');
          sendAll(fd, err);
        } else {
          sendAll(fd, data);
        }
      } else if (cmd == "ReadAheadRedirect") {
        std::string ps;
        token(fd, ps);
        sendAll(fd, z(std::to_string(redirectTo.size())) + redirectTo);
      } else if (cmd == "ReadAheadParams") {
        std::string ps;
        token(fd, ps);
        std::string params(static_cast<size_t>(std::atol(ps.c_str())), '\0');
        if (!params.empty()) readAll(fd, &params[0], params.size());
      } else if (cmd == "ReadStream") {
        std::string off, item, count;
        token(fd, off), token(fd, item), token(fd, count);
        long items = std::atol(count.c_str()), size = std::atol(item.c_str());
        sendAll(fd, z("") + z(std::to_string(items)) + std::string(static_cast<size_t>(items * size), 's'));
      } else if (cmd == "WriteFrame") {
        readAll(fd, &data[0], data.size());
        sendAll(fd, z(""));
      } else if (cmd == "PushFile") {
        sendAll(fd, z(""));
        std::string body(data.size(), '\0');
        if (!body.empty()) readAll(fd, &body[0], body.size());
        putFile(id, body);
        sendAll(fd, z(""));
      } else if (cmd == "PullFile") {
        std::string body;
        bool present;
        {
          std::lock_guard<std::mutex> l(mutex_);
          present = files_.count(id) != 0;
          body = files_[id];
        }
        if (!present) {
          sendAll(fd, z("0") + z("No such file"));
        } else {
          sendAll(fd, z(std::to_string(body.size())) + body + z(""));
        }
      } else if (cmd == "InvalidateCache") {
        sendAll(fd, z(""));
      }
    }
    ::close(fd);
  }
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& w : workers_) w.join();
  }

  int listener_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string raw_;
  std::string firstRaw_;
  std::map<std::string, std::string> files_;
};

struct Owner : ConduitDaemonInfoMgr {
  Owner(const char* ip, int port, int major) {
    info.setFrameIP(0, ip);
    info.setFramePort(port);
    info.setVersion(major, 0, 0, 0);
  }
  void invalidate() override { ++invalidations; }
  ConduitDaemonInfo* getDaemonInfo() override { return &info; }
  const char* lastError() override { return ""; }
  ConduitDaemonInfo info;
  int invalidations = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(FrameClient, FramesAcknowledgementsAndInBandErrors) {
  FakeFrameServer server;
  Owner owner("127.0.0.1", server.port(), 2009);
  ConduitFrameConnection connection(&owner, 0, 0);
  ConduitFrameClientAPI client(&connection, owner.info);
  std::vector<char> buffer(8192);
  client.readFrame("f1", buffer.data(), 100, nullptr, 0, nullptr, nullptr, true);
  EXPECT_EQ(std::string("ReadFrame\0f1\0" "100\0", 17), server.rawHeader());
  EXPECT_EQ("f1f1", std::string(buffer.data(), 4));
  client.readFrame("f2", buffer.data(), 4095, nullptr, 0, nullptr, nullptr, true);
  client.readFrame("f3", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, true);
  client.readFrame("f4", buffer.data(), 4096, "p", 1, "a1", nullptr, false);
  auto r = server.requests();
  ASSERT_EQ(5u, r.size());
  EXPECT_EQ("ReadFrame f2 4095", r[1]);
  EXPECT_EQ("ReadFrameNoAck f3 4096", r[2]);
  EXPECT_EQ("ReadAheadParams a1 4096", r[3]);
  EXPECT_EQ("ReadFrameParams f4 4096", r[4]);
  try {
    client.readFrame("missing", buffer.data(), 4096, nullptr, 0, nullptr, nullptr, true);
    FAIL();
  } catch (const Conduit::CoException& e) {
    EXPECT_STREQ("No such frame", e.what());
  }
  try {
    client.readFrame("missing", buffer.data(), 10, nullptr, 0, nullptr, nullptr, true);
    FAIL();
  } catch (const Conduit::CoException& e) {
    EXPECT_STREQ("No such frame", e.what());
  }
  client.writeFrame("w1", buffer.data(), 64);
  int count = 3;
  EXPECT_THROW(client.readStream("s", buffer.data(), 10, 0, 4, count), Conduit::CoException);
  count = 2;
  client.readStream("s", buffer.data(), 10, 0, 4, count);  // a fresh connection, no stale bytes
  EXPECT_EQ(2, count);
  EXPECT_EQ("ssssssss", std::string(buffer.data(), 8));
  EXPECT_EQ(2, server.connections());
}

TEST(FrameClient, FilesTravelWholeAndAFailedPullKeepsTheLocalFile) {
  FakeFrameServer server;
  Owner owner("127.0.0.1", server.port(), 2015);
  ConduitFrameConnection connection(&owner, 0, 0);
  ConduitFrameClientAPI client(&connection, owner.info);
  std::string dir = ::testing::TempDir();
  for (size_t size : {size_t(0), size_t(262144), size_t(300000)}) {
    std::string local = dir + "/push_" + std::to_string(size);
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7);
    std::ofstream(local, std::ios::binary) << body;
    client.pushFile(("r" + std::to_string(size)).c_str(), local.c_str());
    EXPECT_EQ(body, server.files("r" + std::to_string(size)));
    std::string back = dir + "/pull_" + std::to_string(size);
    client.pullFile(("r" + std::to_string(size)).c_str(), back.c_str());
    EXPECT_EQ(body, readFile(back));
  }
  std::string keep = dir + "/keep.txt";
  std::ofstream(keep) << "precious";
  try {
    client.pullFile("nothing", keep.c_str());
    FAIL();
  } catch (const Conduit::CoException& e) {
    EXPECT_STREQ("No such file", e.what());
  }
  EXPECT_EQ("precious", readFile(keep));
}

TEST(FrameClient, RedirectionsAreKeyedByAddressAndPort) {
  FakeFrameServer home;
  FakeFrameServer b("127.0.0.2");
  FakeFrameServer c("127.0.0.3", b.port());  // same port, another machine
  if (!c.bound()) GTEST_SKIP() << "port " << b.port() << " is taken on 127.0.0.3";
  auto target = [](const char* ip, int port) {
    ConduitDaemonInfo d;
    d.setIP(0, ip);
    d.setFrameIP(0, ip);
    d.setFramePort(port);
    return std::string(d.toAttrStream().getStream());
  };
  Owner owner("127.0.0.1", home.port(), 2011);
  ConduitFrameConnection connection(&owner, 0, 0);
  ConduitFrameClientAPI client(&connection, owner.info);
  EXPECT_TRUE(ConduitFrameClientAPI::isExtended(owner.info));
  bool redirected = false;
  ConduitDaemonInfo where;
  home.redirectTo = target("127.0.0.2", b.port());
  client.readAhead(ConduitFrameId("fb"), nullptr, 0, 64, redirected, where);
  EXPECT_TRUE(redirected);
  home.redirectTo = target("127.0.0.3", c.port());
  client.readAhead(ConduitFrameId("fc"), nullptr, 0, 64, redirected, where);
  home.redirectTo.clear();
  client.readAhead(ConduitFrameId("fh"), nullptr, 0, 64, redirected, where);
  EXPECT_FALSE(redirected);
  std::vector<char> buffer(64);
  client.readFrame("fb", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false);
  client.readFrame("fc", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false);
  client.readFrame("fh", buffer.data(), 64, nullptr, 0, nullptr, nullptr, false);
  ASSERT_EQ(1u, b.requests().size());
  EXPECT_EQ("ReadFrame fb 64", b.requests()[0]);
  ASSERT_EQ(1u, c.requests().size());
  EXPECT_EQ("ReadFrame fc 64", c.requests()[0]);
  EXPECT_EQ("ReadFrame fh 64", home.requests().back());
  ConduitDaemonInfo old;
  old.setVersion(2010, 1, 2, 0);
  EXPECT_FALSE(ConduitFrameClientAPI::isExtended(old));
  old.setVersion(2010, 1, 1, 0);
  EXPECT_TRUE(ConduitFrameClientAPI::isExtended(old));
  EXPECT_EQ(FRAME_UNKNOWN, ConduitFrameCommandFromStr("readframe"));
  EXPECT_EQ(FRAME_READ_AHEAD_REDIRECT, ConduitFrameCommandFromStr("ReadAheadRedirect"));
}
