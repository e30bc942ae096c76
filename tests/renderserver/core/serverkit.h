// Helpers for the render-server tests: a temporary installation, the server's log lines, a
// fake manager on loopback (UDP on the manager port, TCP client to the server port), a
// manual clock that the waits move on, and fake adapter scripts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/syspath.h"
#include "platform/clock/clock.h"
#include "tests/datamodel/servers/scratch.h"
#include "transport/bytes.h"
#include "transport/packet.h"
#include "transport/packetdata.h"
#include "tests/testports.h"

namespace serverkit {

// The real time a packet, a log line or a reply that must come may take: far past the
// slowest honest run (a sanitizer build on a busy machine, where a storm's sessions take
// seconds to end); only a server that stopped serving runs into it. Waits for something
// that must not come pass a short time of their own.
constexpr int kMustComeMs = 120000;

using Clock = std::chrono::steady_clock;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

inline std::string SourceFile(const std::string& relative) {
  const char* root = std::getenv("FC_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + relative;
}

// Whether a process with that id exists (zombies count as gone).
inline bool ProcessAlive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits (real time) until the process has ended; true when it has (or never existed).
inline bool WaitGone(pid_t pid, int ms = kMustComeMs) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  bool gone = false;
  while (!gone && Clock::now() < end) gone = ::poll(&p, 1, 50) == 1 || !ProcessAlive(pid);
  ::close(fd);
  return gone;
}

// A scratch folder, removed with its content.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fcserver.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using ::ScopedEnv;

// A temporary installation root (NW_ROOT_PATH) with the source tree's resource strings, the
// registry stand-in inside it and a fixed MAC.
class Installation {
 public:
  Installation()
      : root_("NW_ROOT_PATH", dir_.Path()),
        res_("NW_RES_PATH", SourceFile("resources")),
        machine_("FC_REGISTRY_MACHINE_ROOT", dir_.File("registry-machine")),
        user_("FC_REGISTRY_USER_ROOT", dir_.File("registry-user")),
        mac_("FC_HOST_MAC", "001A2B3C4D5E0000") {
    nrReadPathEnvironment();
  }
  ~Installation() { nrReadPathEnvironment(); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& Root() const { return dir_.Path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::wstring Program() const { return fc::Utf8ToWide(dir_.Path() + "/"); }
  std::string Net(const std::string& name) const { return dir_.File("Network/" + name); }
  std::string Work(const std::string& name) const { return dir_.File("Network/ServerJob/" + name); }

  // Writes quillstone.xml for a render server reporting to 127.0.0.1 on managerPort (or,
  // with autoSearch, searching for its manager; only inside a private network namespace).
  void WriteServerConfig(uint16_t managerPort, uint16_t serverPort, const std::string& mac = "001A2B3C4D5E0000",
                         int ackTimeout = 20000, int ackRetries = 2, bool autoSearch = false) {
    std::filesystem::create_directories(Net(""));
    WriteFile(Net("quillstone.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<SystemConfiguration>"
              "<GeneralCfg><ManagerPort>" + std::to_string(managerPort) + "</ManagerPort><ServerPort>" +
                  std::to_string(serverPort) +
                  "</ServerPort><MaxBlockSize>4096</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask>"
                  "<HttpRedirection></HttpRedirection></GeneralCfg>"
                  "<TimerCfg><AckTimeout>" + std::to_string(ackTimeout) + "</AckTimeout><AckRetries>" +
                  std::to_string(ackRetries) + "</AckRetries><FastTimeout>4000</FastTimeout></TimerCfg>"
                  "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
                  "<LogDebugex>1</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>"
                  "<AppDetails><ServerSettings><ManagerName>127.0.0.1</ManagerName><AutoSearch>" + std::string(autoSearch ? "1" : "0") +
                  "</AutoSearch><ServerName>127.0.0.1</ServerName><ServerMAC>" + mac + "</ServerMAC>"
                  "<Description>test rig</Description></ServerSettings></AppDetails></SystemConfiguration>\n");
  }

 private:
  Scratch dir_;
  ScopedEnv root_;
  ScopedEnv res_;
  ScopedEnv machine_;
  ScopedEnv user_;
  ScopedEnv mac_;
};

// The lines of the server's log, with waits for a line to arrive.
class LogLines : public nrSysLogCB {
 public:
  void Log(uint32_t level, const wchar_t* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.emplace_back(level, text);
    changed_.notify_all();
  }
  void LogComplete() override {}
  int Count(const std::wstring& part) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const auto& l : lines_) n += l.second.find(part) != std::wstring::npos;
    return n;
  }
  bool Has(const std::wstring& part) { return Count(part) > 0; }
  bool Has(uint32_t level, const std::wstring& part) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& l : lines_) {
      if (l.first == level && l.second.find(part) != std::wstring::npos) return true;
    }
    return false;
  }
  // Waits (real time) until count lines hold the text.
  bool WaitFor(const std::wstring& part, int count = 1, int ms = kMustComeMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
      int n = 0;
      for (const auto& l : lines_) n += l.second.find(part) != std::wstring::npos;
      return n >= count;
    });
  }
  std::wstring All() {
    std::lock_guard<std::mutex> hold(lock_);
    std::wstring all;
    for (const auto& l : lines_) all += std::wstring(nrSysLogBase::LevelTag(l.first)) + L" " + l.second + L"\n";
    return all;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<uint32_t, std::wstring>> lines_;
};

inline sockaddr_in LoopbackAddress(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A port free for the type (and the other) just now (testports.h).
inline uint16_t FreePort(int /*type*/) { return testports::FreePort(); }

// A job file as the manager sends it to a render server, with the fields the tests vary; the
// others are fixed (priority 50, submitted by anna on ws, active, no alerts, every server).
struct JobFile {
  std::string name = "Shot 12";
  std::string plugin = "Scripted";
  uint32_t archiveKb = 0;  // the archive's size; none named when 0
  std::string jobShare;    // the folder of the job share; none named when empty
  uint32_t handle = 77;
  int tasks = 10;
  std::string encoding = "utf-8";
  uint32_t plugVersion = 300;
  std::string details = "<cmdData/>";  // what the adapter reads from <JobDetails>
};

inline std::string JobDocument(const JobFile& j) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job><JobInfo><Version>2010</Version>"
         "<JobHandle>" + std::to_string(j.handle) + "</JobHandle><Name>" + j.name +
         "</Name><Description>d</Description><JobPriority>50</JobPriority><User>anna</User><Computer>ws</Computer>" +
         (j.jobShare.empty() ? std::string() : "<JobShare>" + j.jobShare + "</JobShare>") +
         "<LastUpdated>2014/03/05-07:08:09:0010-03</LastUpdated>"
         "<Submitted>2014/03/04-09:30:00:0250-02</Submitted><Started>0000/00/00-00:00:00:0000-00</Started>"
         "<Ended>0000/00/00-00:00:00:0000-00</Ended><NumberTasks>" + std::to_string(j.tasks) +
         "</NumberTasks><TasksCompleted>0</TasksCompleted>"
         "<Encoding>" + j.encoding + "</Encoding></JobInfo><JobFlags><Active>Yes</Active><Complete>No</Complete>"
         "<NonConcurrent>No</NonConcurrent><NonStoppable>No</NonStoppable><IgnoreJobShare>No</IgnoreJobShare>"
         "<JobHasDependencies>No</JobHasDependencies><ZipArchive>No</ZipArchive><LeaveInQueue>No</LeaveInQueue>"
         "<ArchiveWhenDone>No</ArchiveWhenDone><DeleteWhenDone>No</DeleteWhenDone>"
         "<OverrideBlockingTasks>No</OverrideBlockingTasks><EnableBlockingTasks>No</EnableBlockingTasks></JobFlags>"
         "<Archive>" +
         (j.archiveKb != 0 ? "<ArchiveSize>" + std::to_string(j.archiveKb) + "</ArchiveSize><ExtractedSize>1</ExtractedSize>"
                           : std::string()) +
         "</Archive><Plugin><PlugName>" + j.plugin + "</PlugName><PlugVersion>" + std::to_string(j.plugVersion) +
         "</PlugVersion></Plugin><Alerts><Enabled>0</Enabled><Failure>No</Failure><Progress>No</Progress>"
         "<Completion>No</Completion><NthTask>0</NthTask><SendEmail>No</SendEmail><IncludeSummary>No</IncludeSummary>"
         "<EmailFrom></EmailFrom><EmailTo></EmailTo><EmailServer></EmailServer></Alerts><Servers All=\"Yes\" />"
         "<JobDetails>" + j.details + "</JobDetails></Job>\n";
}

struct Received {
  GPacket packet;
  sockaddr_in from{};
  uint32_t Code() const { return packet.Command() - kPacketCommandBase; }
};

// The manager's side of the link, for tests: a UDP socket on the manager port and TCP
// connections to the server. Its waits run on real time; while it waits for a packet it can
// move a manual clock forward, so the server's timers run without real waiting.
class FakeManager {
 public:
  explicit FakeManager(const char* ip = "127.0.0.1", uint16_t port = 0) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(port, ip);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    mac_.b[0] = 0x02;
    mac_.b[5] = 0x99;
  }
  ~FakeManager() { ::close(udp_); }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  uint16_t Port() const { return port_; }
  const tag_GMAC& Mac() const { return mac_; }
  // The server's UDP address (learnt from its announcement).
  const sockaddr_in& Server() const { return server_; }

  // Receives one datagram within ms of real time; with a clock, moves it by step each
  // 20 ms that pass without one.
  bool Receive(Received& out, int ms, fc::clock::ManualClock* clock = nullptr, uint64_t step = 0) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      pollfd p{udp_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        uint8_t bytes[512];
        socklen_t len = sizeof out.from;
        const ssize_t n =
            ::recvfrom(udp_, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&out.from), &len);
        if (n != kPacketLength) continue;
        tagPACKET raw;
        std::memcpy(raw.bytes, bytes, kPacketLength);
        out.packet = raw;
        if (out.Code() == static_cast<uint32_t>(GPacketCode::Announce)) server_ = out.from;
        return true;
      }
      if (clock != nullptr) {
        clock->AdvanceMs(step);
        KeepAlive(*clock);
      }
    }
    return false;
  }
  // While the clock is moved, a manager pings its server now and then (every 30 s of the
  // clock here) so that the server's watchdog does not take it as gone.
  void SetKeepAlive(bool on) { keepAlive_ = on; }
  void KeepAlive(fc::clock::ManualClock& clock) {
    if (!keepAlive_ || server_.sin_port == 0) return;
    if (clock.MonotonicMs() - lastPing_ < 30000) return;
    lastPing_ = clock.MonotonicMs();
    Send(GPacketCode::Ping);
  }
  // Takes a packet of the code that arrived earlier (while waiting for another), or receives
  // until one arrives; the others are kept for later waits.
  bool WaitFor(GPacketCode code, Received& out, int ms = kMustComeMs, fc::clock::ManualClock* clock = nullptr,
               uint64_t step = 0) {
    if (TakeKept(code, out)) return true;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (!Receive(out, left > 0 ? left : 1, clock, step)) return false;
      if (out.Code() == static_cast<uint32_t>(code)) return true;
      skipped_.push_back(out);
    }
    return false;
  }
  // Waits for a digit packet with that digit (other digits are dropped).
  bool WaitDigit(char digit, int ms = kMustComeMs, fc::clock::ManualClock* clock = nullptr, uint64_t step = 0) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    Received r;
    while (Clock::now() < end) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (!WaitFor(GPacketCode::Digit, r, left > 0 ? left : 1, clock, step)) return false;
      if (gReadDigit(r.packet) == digit) return true;
    }
    return false;
  }
  // Takes a packet of the code kept from an earlier wait; false when none is kept.
  bool TakeKept(GPacketCode code, Received& out) {
    for (size_t i = 0; i < skipped_.size(); ++i) {
      if (skipped_[i].Code() == static_cast<uint32_t>(code)) {
        out = skipped_[i];
        skipped_.erase(skipped_.begin() + static_cast<long>(i));
        return true;
      }
    }
    return false;
  }
  // Moves the clock by step, then pings the server and waits for its '0', keeping every
  // other packet for later waits. The server answers a ping on its main loop and checks its
  // job's timers right after, in the same turn: once the answer to the next step's ping is
  // here, the checks at this step's time are done and what they sent has arrived before it,
  // however slow the machine. False when no answer comes within kMustComeMs.
  bool Step(fc::clock::ManualClock& clock, uint64_t step) {
    clock.AdvanceMs(step);
    Send(GPacketCode::Ping);
    Received r;
    while (Receive(r, kMustComeMs)) {
      if (r.Code() == static_cast<uint32_t>(GPacketCode::Digit) && gReadDigit(r.packet) == '0') return true;
      skipped_.push_back(r);
    }
    return false;
  }
  // Forgets the packets kept so far.
  void Forget() { skipped_.clear(); }
  std::vector<Received>& Skipped() { return skipped_; }

  void SendUdp(const GPacket& packet) {
    ::sendto(udp_, packet.Packet()->bytes, kPacketLength, 0, reinterpret_cast<const sockaddr*>(&server_),
             sizeof server_);
  }
  void SendDigit(char digit) { SendUdp(gMakeDigitPacket(&mac_, digit)); }
  void Send(GPacketCode code) { SendUdp(GPacket(gPacketCommand(code), &mac_, nullptr, 0)); }
  void SendBlock(std::vector<uint32_t> tasks) {
    SendUdp(gMakeTaskBlockPacket(GPacketCode::TaskBlock, &mac_, static_cast<int32_t>(tasks.size()), tasks.data()));
  }

 private:
  int udp_ = -1;
  uint16_t port_ = 0;
  tag_GMAC mac_{};
  sockaddr_in server_{};
  std::vector<Received> skipped_;
  bool keepAlive_ = false;
  uint64_t lastPing_ = 0;
};

// A TCP connection of the fake manager to the server.
class Link {
 public:
  Link(uint16_t serverPort, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = LoopbackAddress(0, from);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a = LoopbackAddress(serverPort);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Link() { Close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Exactly n bytes within ms of real time (shorter when the server closes).
  std::string Read(size_t n, int ms = kMustComeMs) {
    std::string out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char buffer[65536];
      const size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
      const ssize_t got = ::recv(fd_, buffer, want, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }
  // Whether the server closed the connection within ms (nothing more arrives).
  bool ClosedByPeer(int ms = kMustComeMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char c;
      const ssize_t got = ::recv(fd_, &c, 1, 0);
      if (got <= 0) return true;
    }
    return false;
  }
  uint8_t Byte(int ms = kMustComeMs) {
    const std::string b = Read(1, ms);
    return b.empty() ? 0xEE : static_cast<uint8_t>(b[0]);
  }
  uint32_t LE32() {
    const std::string b = Read(4);
    return b.size() == 4 ? fcbytes::GetLE32(reinterpret_cast<const uint8_t*>(b.data())) : 0xFFFFFFFFu;
  }
  void Write(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void Ack() { Write(std::string(1, '\x01')); }
  void Packet(GPacketCode code, const tag_GMAC* mac = nullptr) {
    const GPacket p(gPacketCommand(code), mac, nullptr, 0);
    Write(std::string(reinterpret_cast<const char*>(p.Packet()->bytes), kPacketLength));
  }
  // Sends a file the way gSendFile frames it: size, wait for the answer byte, bytes, wait.
  bool SendFile(const std::string& bytes) {
    uint8_t size[4];
    fcbytes::PutLE32(size, static_cast<uint32_t>(bytes.size()));
    Write(std::string(reinterpret_cast<char*>(size), 4));
    if (Byte() != 1) return false;
    Write(bytes);
    return Byte() == 1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace serverkit
