// ServerTCPSession: one connection that the manager opened to the render server, served by
// a thread of its own.
//
// The session greets with an ACK, then reads 256-byte packets until the manager closes:
// 0x0A end of registration, 0x0C a job transfer, 0x0D the server document, 0x0E
// registration refused, 0x15 log forwarding, 0x16 the module list; anything else is
// answered with NACK. Job transfers, log requests and refusals are served only for the
// manager (ConnectionHandler::IsManager); a refusal (0x0E) is also taken on a session that
// asked for the server document before, from a peer that may register the server: that is
// the registration attempt the refusal ends, also while no manager is known yet.
//
// Log forwarding writes every cached log line as "%08d %s\n" (level, UTF-8 text) and from
// then on every new line of the server's log, until the connection closes. The log calls
// the session on its writer thread; the session only queues the line and wakes its own
// thread, which does all the writing, so the socket is used by one thread.
//
// The main loop deletes sessions whose thread has ended; the destructor ends the thread
// (the connection is shut down, which wakes it) and joins it.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/core/globallog.h"
#include "transport/inetaddress.h"
#include "transport/readiness.h"
#include "transport/socket.h"

class TheNetworkServer;

class ServerTCPSession : public TCPSession, public nrSysLogCB {
 public:
  ServerTCPSession(int socket, TheNetworkServer* server, const GInetAddress& peer);
  ~ServerTCPSession() override;

  void Run() override;
  // Ends the connection from another thread (the session thread then ends).
  void Stop();

  // nrSysLogCB: a line of the server's log while the session forwards it.
  void Log(uint32_t level, const wchar_t* text) override;
  void LogComplete() override {}

  const GInetAddress& Peer() const { return peer_; }

 private:
  // Serves the connection; returns when it ends.
  void Serve();
  // Waits until a packet can be read (true) or the connection closed or failed (false),
  // writing forwarded log lines meanwhile.
  bool WaitForPacket();
  void FlushForwarded();
  void StartForwarding();
  void SendServerDocument();
  void SendModuleList();

  TheNetworkServer* server_;
  GInetAddress peer_;
  std::atomic<bool> forwarding_{false};
  GWakeEvent wake_;  // set when forwarded lines are waiting, or by Stop
  std::mutex forwardLock_;
  std::deque<std::string> forwarded_;  // guarded by forwardLock_
  std::atomic<bool> stopping_{false};
  bool registered_ = false;  // this session ended a registration (0x0A); session thread only
};
