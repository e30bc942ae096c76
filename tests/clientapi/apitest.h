// Shared pieces of the client interface's tests: the English resource strings, reply
// builders, documents as the manager sends them, and UDP notifications.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "clientapi/managerapiimp.h"
#include "foundation/archive/compress.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/textparse.h"
#include "foundation/system/resmgr.h"
#include "foundation/xml/nrxml.h"
#include "tests/clientapi/fakemanager.h"

namespace apitest {

// Loads the English resource strings for the life of the object.
class Resources {
 public:
  Resources() {
    const char* root = std::getenv("FC_SOURCE_DIR");
    std::string file = std::string(root != nullptr ? root : ".") + "/resources/lan/ENG/nrres_ENG.dat";
    manager_.Init(fc::Utf8ToWide(file).c_str(), 0);
    previous_ = nrSetResManager(&manager_);
  }
  ~Resources() { nrSetResManager(previous_); }

 private:
  nrResourceMgr manager_;
  nrResourceMgr* previous_ = nullptr;
};

inline std::wstring Text(int id) { return FormatRes(id, {}); }

// What GetResponseText gives, as a text ("" for null).
inline std::wstring Response(nrManagerApi& api) {
  const wchar_t* text = api.GetResponseText();
  return text != nullptr ? text : L"";
}

// A data reply: code, the size as its text, the bytes.
inline std::string Data(int code, const std::string& bytes) {
  return std::to_string(code) + " " + std::to_string(bytes.size()) + "\r\n" + bytes;
}

// A document as the manager sends it: UTF-8 with its terminating zero byte.
inline std::string Document(nrXml& document) {
  CSimpleStream stream;
  stream.Init(4096);
  document.WriteBuffer(stream);
  std::string bytes = fc::WideToUtf8(stream.Buffer() != nullptr ? stream.Buffer() : L"");
  bytes.push_back('\0');
  return bytes;
}

inline std::string Compressed(const std::string& bytes) {
  g_Comp block;
  block.Compress(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return std::string(block.Data(), block.Length());
}

inline std::string Expanded(const std::string& block) {
  g_Comp c;
  if (!c.Decompress(block.data(), static_cast<uint32_t>(block.size()))) return "<not a block>";
  return std::string(c.Data(), c.Length());
}

inline tag_GMAC Mac(uint8_t first) {
  tag_GMAC mac{};
  for (int i = 0; i < 8; ++i) mac.b[i] = static_cast<uint8_t>(first + 0x11 * i);
  return mac;
}

// A client connected to a fresh fake manager, without notifications.
struct Connected {
  Connected() : api(new nrManagerApiImp()) {
    api->SetReconnectPause(0);
    connected = api->Connect(manager.Port(), 0, 0, L"127.0.0.1", false);
  }
  fake::FakeManager manager;
  std::unique_ptr<nrManagerApiImp> api;
  bool connected = false;
};

// Sends a datagram to 127.0.0.1:port from an address of the loopback network.
inline bool SendDatagram(uint16_t port, const void* bytes, size_t length, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t n = ::sendto(fd, bytes, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  return n == static_cast<ssize_t>(length);
}

// The commands of the notification packets: manager down, queue control taken, update,
// control asked for, granted, denied.
constexpr uint32_t kDown = 0x47757309;
constexpr uint32_t kTaken = 0x47757310;
constexpr uint32_t kUpdate = 0x47757311;
constexpr uint32_t kQuery = 0x47757312;
constexpr uint32_t kGrant = 0x47757313;
constexpr uint32_t kDeny = 0x47757314;

// A notification packet: command, then data; the checksum over all 256 bytes.
inline std::string Notification(uint32_t command, const std::string& data) {
  std::string p(256, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(command >> (8 * i));
  std::memcpy(p.data() + 16, data.data(), data.size() < 240 ? data.size() : 240);
  uint32_t sum = 0;
  for (unsigned char c : p) sum += c;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(sum >> (8 * i));
  return p;
}

// The data of an update: the type big-endian, then the text and its zero byte.
inline std::string UpdateData(uint32_t type, const std::string& text) {
  std::string d;
  for (int i = 3; i >= 0; --i) d.push_back(static_cast<char>(type >> (8 * i)));
  d += text;
  d.push_back('\0');
  return d;
}

}  // namespace apitest
