// loopsend: what a new process pays to send its first megabytes over loopback, without the
// manager.
//
//   loopsend BYTES
//
// Listens on 127.0.0.1 at a free port and prints "port N" once it listens. It takes one
// connection; for each byte it receives there, it sends BYTES bytes back, in writes of
// 256 KB as the manager writes a job list. It ends when the connection closes.
//
// On some virtual machines the kernel memory a process's socket sends go through costs a fault
// the first time that process touches it, so a new process's first send of some megabytes
// takes several times its later ones. The benchmark times this program's first answer
// against its later ones beside the manager's first job list after a start, which pays the
// same once. It judges nothing; exit code 1 when the socket cannot be set up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kWriteBytes = 256 * 1024;

bool SendAll(int fd, const char* bytes, size_t size) {
  for (size_t at = 0; at < size;) {
    const ssize_t sent = ::write(fd, bytes + at, std::min(size - at, kWriteBytes));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the benchmark that started it, however that ends (it may wait in accept()).
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;
  const long long asked = argc == 2 ? std::atoll(argv[1]) : 0;
  if (asked <= 0) {
    std::fprintf(stderr, "usage: loopsend BYTES\n");
    return 1;
  }
  // Every page of the answer is written before it is sent, so that the first send does not
  // also pay this process's first touch of its own buffer.
  const std::vector<char> answer(static_cast<size_t>(asked), 'x');
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("loopsend: listening socket");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  const int peer = ::accept(listener, nullptr, nullptr);
  if (peer < 0) {
    std::perror("loopsend: accept");
    return 1;
  }
  const int on = 1;
  ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char request = 0;
  while (::read(peer, &request, 1) == 1) {
    if (!SendAll(peer, answer.data(), answer.size())) break;
  }
  ::close(peer);
  ::close(listener);
  return 0;
}
