// A scripted remote-call server for the client tests: it listens on a free loopback port,
// admits every "_login", records every other request (method and value, exactly as received)
// and answers from a script (method -> status and value; "ok" with an empty value otherwise).
// A method can be made to hang (no reply) so that clients time out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rcApi/rcCommand.h"

namespace conduit_test {

// One background thread does all the socket work and owns clients_ without a lock. The test's
// thread scripts and inspects through the public methods, which share the script and the recorded
// requests with it under mutex_; the flags and the login count are atomic.
class ScriptedServer {
 public:
  struct Request {
    int object;
    std::string method;
    std::string value;
  };

  explicit ScriptedServer(const char* address = "127.0.0.1") {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, so bind picks a free one, and getsockname below writes the chosen port
    // back into a.
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener_, 16);
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    // Started last, because run() uses the listener and the pipe at once.
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    // Set before the wake byte is written, so that the woken loop sees it. The sockets are closed
    // only after the join, when the thread can no longer use them.
    stop_ = true;
    char b = 1;
    if (::write(wake_[1], &b, 1) < 0) {
    }
    thread_.join();
    for (auto& c : clients_) ::close(c.first);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  int port() const { return port_; }
  // A later reply for the same method replaces the earlier one, also while clients are connected.
  // With ok false the value goes out with status 1, as an error.
  void reply(const std::string& method, const std::string& value, bool ok = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[method] = {ok, value};
  }
  // A reply for one method and request value, ahead of the method's general reply.
  void replyFor(const std::string& method, const std::string& value, const std::string& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The newline joins method and value into one key; handle() has to build its lookup key in the
    // same way.
    exact_[method + '\n' + value] = answer;
  }
  // The request is still recorded and counted by waitFor(); only its answer is held back, for the
  // rest of the server's life.
  void hang(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex_);
    hanging_.insert(method);
  }
  // Returns a copy, so the caller can walk it while the server thread goes on recording.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<Request> requests(const std::string& method) {
    std::vector<Request> out;
    // requests() takes the lock itself. Holding mutex_ here as well would deadlock, since it is
    // not recursive.
    for (auto& r : requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  Request last() {
    auto all = requests();
    // With nothing recorded, the object is -1 and the texts are empty.
    return all.empty() ? Request{-1, "", ""} : all.back();
  }
  // Forgets the recorded requests only; the script, the hanging methods and the login count stay.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }
  int logins() const { return logins_.load(); }
  // Waits until n requests of method arrived.
  bool waitFor(const std::string& method, size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The whole list is counted at each wake-up, so requests that came before the call count too.
    // The result is false if the time runs out first.
    return arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      size_t c = 0;
      for (auto& r : requests_) c += r.method == method;
      return c >= n;
    });
  }
  // Closes every client connection from the server side.
  void dropClients() { dropAll_ = true; }

 private:
  void run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      // Rebuilt on every turn: entry 0 is the listener, entry 1 the wake pipe, and clients start
      // at 2. The wake byte is never read, as it is sent only when the loop is to end.
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& c : clients_) fds.push_back({c.first, POLLIN, 0});
      // dropClients() does not write to the pipe, so this timeout bounds its delay to about 100 ms
      // on an idle server.
      if (::poll(fds.data(), fds.size(), 100) < 0) continue;
      if (dropAll_.exchange(false)) {
        for (auto& c : clients_) ::close(c.first);
        clients_.clear();
        // fds still names the sockets just closed, so the turn must start afresh.
        continue;
      }
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Each connection has its own parser, because a command may arrive split over several
        // reads. The new socket is polled from the next turn on.
        if (fd >= 0) clients_[fd] = std::make_unique<Conduit::rcCommand>();
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        int fd = fds[i].fd;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::close(fd);
          clients_.erase(fd);
          continue;
        }
        // One read may hold several commands, so each is handled as soon as it is complete and the
        // parser is reset for the next byte.
        for (ssize_t k = 0; k < n; ++k) {
          Conduit::rcCommand& cmd = *clients_[fd];
          if (!cmd.parseChar(buf[k])) continue;
          handle(fd, cmd);
          cmd.reset();
        }
      }
    }
  }

  // Picks the answer in order: the exact reply for method and value, then the method's general
  // reply, then a plain "ok". Logins skip the script and are only counted.
  void handle(int fd, Conduit::rcCommand& cmd) {
    std::string method = cmd.method();
    std::string answer = "ok \n";
    bool silent = false;
    if (method == "_login") {
      ++logins_;
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer is sent, so a test whose call has returned finds its request in
      // the list.
      requests_.push_back({std::atoi(cmd.objectId()), method, cmd.value()});
      arrived_.notify_all();
      // Asynchronous commands are recorded like the others but get no answer.
      silent = hanging_.count(method) != 0 || cmd.isAsync();
      auto it = script_.find(method);
      auto exact = exact_.find(method + '\n' + cmd.value());
      if (exact != exact_.end()) {
        Conduit::rcResult r;
        r.setStatus(0);
        r.setValue(exact->second.c_str());
        answer = r.toString();
      } else if (it != script_.end()) {
        Conduit::rcResult r;
        r.setStatus(it->second.first ? 0 : 1);
        r.setValue(it->second.second.c_str());
        answer = r.toString();
      }
    }
    if (!silent) {
      // MSG_NOSIGNAL turns a client that has already gone into a failed send instead of a signal
      // that would end the test program.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropAll_{false};
  std::atomic<int> logins_{0};
  std::thread thread_;
  std::map<int, std::unique_ptr<Conduit::rcCommand>> clients_;  // server thread only
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, std::pair<bool, std::string>> script_;
  std::set<std::string> hanging_;
  std::map<std::string, std::string> exact_;
  std::vector<Request> requests_;
};

}  // namespace conduit_test
