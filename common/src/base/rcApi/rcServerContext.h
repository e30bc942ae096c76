// rcServerContext: the server end of the remote-call protocol.
//
// The context listens on a TCP port (its listening handler is part of its own I/O loop),
// gives each accepted connection a Client with a login record, reads request lines, looks up
// the named method and the addressed object, calls the method and writes the reply line.
// Every context carries two built-in methods: "_ping" (answers ok) and "_login" (admits the
// client by its login record, see rcConnectionInfo).
//
// Admission: until a client's record is valid, only "_login" and "_ping" are carried out; any
// other request is refused with an error reply (when synchronous) and not executed. After each
// request the connection of a client that is still not admitted is closed, so a first request
// other than a successful "_login" ends the connection. The virtual login() decides whether an
// admitted record may stay: when it refuses, the client is not admitted, gets the error
// "Authentication failed" and its connection is closed.
//
// Limits: a request line longer than kMaxRemoteCallLine closes the connection; an exception
// while serving a client closes that client's connection and never leaves the loop.
//
// Replies never stop the loop: each goes out as far as the socket takes it at once, and the
// rest waits in the client's output, sent as the socket becomes writable. While a client has
// output waiting, its socket is not read again; requests that arrived in the same read as the
// one answered are still served, their replies queued behind. A client whose waiting output would
// pass the output cap (a reply that finds the output empty is always taken), or whose output
// made no progress for the reply time-out, is closed and logged, so a client that never
// reads holds nobody but itself.
//
// Delayed methods (rcMethod::DELAYED) answer later through returnFromDelayedCommand; the
// pending request is answered once, later calls for the same client log an error.
//
// Threads: no lock of its own. The owner runs callIOHandlers in a loop on one thread; every
// callback (reading, processing, method handlers, accepting) runs there, and registering
// methods or objects or making delayed returns from another thread must not overlap a pass.
// Closed clients are deleted when the next connection is accepted or with the context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rcApi/rcAppContext.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcMethod.h"
#include "tcp/CoIoTcpServerHandler.h"

namespace Conduit {

class rcServerContext : public rcAppContext, public CoIoTcpServerHandler {
 public:
  class Client : public CoIoHandler {
   public:
    Client(CoIoDescriptor* connection, rcServerContext& context);
    ~Client() override;

    CoIoDescriptor* descriptor() override { return connection_; }
    const CoIoDescriptor* descriptor() const override { return connection_; }
    bool handleRead() override;
    bool handleWrite() override;
    bool handleException() override;

    const rcConnectionInfo& connectionInfo() const { return info_; }
    unsigned id() const { return info_.getSerial(); }

   private:
    friend class rcServerContext;

    bool serve();
    // Sends what the socket takes now; false (connection closed, logged) on a failure.
    bool flush();
    bool hasOutput() const { return sent_ < output_.size(); }

    CoIoDescriptor* connection_;
    std::string output_;        // replies not yet sent, from sent_ on
    size_t sent_ = 0;
    uint64_t lastProgressMs_ = 0;
    rcServerContext& context_;
    rcCommand command_;
    rcConnectionInfo info_;
    const rcMethod* latestMethod_;
  };

  static constexpr size_t kMaxPendingOutput = 16u * 1024u * 1024u;
  static constexpr unsigned kReplyTimeoutMs = 15000;
  // A monotonic clock in milliseconds.
  using Clock = std::function<uint64_t()>;

  explicit rcServerContext(int port);
  rcServerContext(int firstPort, int lastPort);
  ~rcServerContext() override;

  // Decides whether an admitted login record may use the server; true here.
  virtual bool login(const rcConnectionInfo& info);

  // The listening handler's part.
  bool handleException() override { return true; }
  bool handleConnection(CoIoTcpDescriptor* connection) override;

  bool isValid() const { return valid_; }
  int getPort() const { return CoIoTcpServerHandler::getPort(); }

  // The output cap and the reply time-out (defaults above), and the clock of the time-out.
  void setOutputLimits(size_t maxPendingOutput, unsigned replyTimeoutMs);
  void setClock(Clock clock);

  bool registerMethod(const rcMethod& method);
  bool registerObject(int id, void* object);
  bool unregisterObject(int id);

  void returnFromDelayedCommand(unsigned clientId, bool success, const char* value);
  bool isIdValid(unsigned clientId) const;
  unsigned getCurrentClientId() const;
  const rcConnectionInfo* getCurrentConnectionInfo() const;
  // Admits a record for the current client: timestamp now, the received identity with the
  // connection's peer address; logged.
  void setCurrentConnectionInfo(const rcConnectionInfo& info);

 protected:
  Client* getCurrentClient() const { return currentClient_; }

 private:
  friend bool rcLoginHandler(void*, const rcMethod&, const rcParam::Array&, rcParam&);

  // The admission of "_login" for the current client: admits the received record, then asks
  // login(); on refusal the client's previous (not admitted) record is put back. Returns
  // whether the client is admitted.
  bool admitCurrentClient(const rcConnectionInfo& received);

  void initSC();
  Client* findClient(unsigned clientId) const;
  void processCommand(rcCommand& command, Client* client);
  void waitForReturnValue(rcResult& out) const;
  void deleteClosedClients();
  void writeReply(Client* client);
  int maxWaitMs() const override;
  void afterPass() override;

  std::vector<Client*> clients_;
  std::map<std::string, rcMethod> methods_;
  std::map<int, void*> objects_;
  rcResult reply_;
  Client* currentClient_;
  bool valid_;
  size_t maxPendingOutput_ = kMaxPendingOutput;
  unsigned replyTimeoutMs_ = kReplyTimeoutMs;
  Clock clock_;
};

}  // namespace Conduit
