// ManagerTCPSession: one accepted connection on the manager port, served by a thread of
// its own.
//
// The session registers itself with the manager when it is made (the manager's purge
// deletes it once its thread has ended). It serves the text command protocol; until a
// connection has a protocol to speak, the session ends it at once.
//
// Its SessionMark tells the manager's accept loop what the session is doing, so that at the
// connection limit the accept loop can choose which connection gives way to a newcomer
// (TheNetworkManager::MakeRoomForClient) and close it from its own thread (GiveWay).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "transport/inetaddress.h"
#include "transport/socket.h"

class TheNetworkManager;

// What one session is doing, as far as giving way goes. The session's thread writes it,
// the accept loop reads it and may end the session; one mutex makes giving way and the
// start of a command exclusive: a session that has begun a command is never shut by
// giving way, and one that gave way starts no command.
class SessionMark {
 public:
  // Which connections give way first (the lower first); kBusy never gives way.
  enum class Rank { kNeverCommanded = 0, kHalfLine = 1, kIdle = 2, kBusy = 3 };
  struct State {
    Rank rank = Rank::kBusy;
    uint64_t since = 0;      // monotonic ms: waiting since (kNeverCommanded, kIdle), line begun (kHalfLine)
    uint32_t clientId = 0;   // the session's client in the registry, 0 before it has one
  };

  SessionMark();

  // ---- The session's thread ----
  // Waits for the next command line from now on; clientId is its registry entry.
  void Waiting(uint32_t clientId);
  // The first bytes of the awaited line have arrived.
  void LineBegun();
  // The line is whole and its command starts: false when the session has given way (it
  // ends without running the command).
  bool CommandBegins();
  // The session ends: it never gives way from now on.
  void Ended();

  // ---- The accept loop ----
  State Look() const;
  // Marks the session as gone when it still waits (true); the caller then shuts its
  // socket. False when it has begun a command or ended.
  bool GiveWay();
  bool Gone() const;

  // A test seam: called on the session's thread as a command is about to start (started
  // false, before the mark is taken) and once it has started (started true). Null: none.
  using CommandHook = void (*)(SessionMark& mark, bool started);
  static void SetCommandHook(CommandHook hook);

 private:
  mutable std::mutex mutex_;
  bool waiting_ = true;
  bool commanded_ = false;  // a command line was read whole
  bool gone_ = false;       // gave way or ended
  uint64_t waitingSince_;
  uint64_t lineSince_ = 0;  // 0: no part of a line yet
  uint32_t clientId_ = 0;
};

class ManagerTCPSession : public TCPSession {
 public:
  ManagerTCPSession(int socket, TheNetworkManager* manager, const GInetAddress& peer);
  ~ManagerTCPSession() override;

  void Run() override;

  const GInetAddress& Peer() const { return peer_; }
  SessionMark& Mark() { return mark_; }
  // Closes the connection when the session still waits for a command (true); a session
  // that has begun to work on one is left alone (false).
  bool GiveWay();

 protected:
  TheNetworkManager* manager_;
  GInetAddress peer_;
  SessionMark mark_;
};
