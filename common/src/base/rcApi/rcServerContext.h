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
// Limits: before the client is admitted a request line may hold kMaxLineBeforeLogin bytes;
// after, kMaxShortLine, and only a line whose method takes a value may grow beyond, up to
// kMaxRemoteCallLine. The bytes of such long lines in progress count against one budget for
// the port (kMaxUnfinishedLineBytes), so that many clients cannot each hold a long line half
// sent; a long line's buffers are released once it is served. A line past its limit or the
// budget closes the connection, logged. An exception while serving a client closes that
// client's connection and never leaves the loop.
//
// One request of a client at a time: once a request is read, the client's further requests
// (those read with it included) wait, unparsed, until its reply has gone out whole and, for a
// method run by the worker, until the worker is done with it. While a client waits, its socket
// is not read. So a client that pipelines many requests or never reads its replies takes one
// request's work at a time, never a queue of them, and the others are served in between.
// Replies never stop the loop: each goes out as far as the socket takes it at once, and the
// rest waits in the client's output, sent as the socket becomes writable. A client whose
// waiting output would pass the output cap (a reply that finds the output empty is always
// taken; delayed replies may come behind another), or whose output made no progress for the
// reply time-out, is closed and logged, so a client that never reads holds nobody but itself.
//
// Long work off the loop: a method registered with ON_WORKER runs on the context's worker
// thread ("rc-worker"), one such request at a time, while the loop goes on serving the
// others' quick requests (built-in methods, methods on the loop). The clients take turns: the
// worker takes the waiting request whose client has had the least worker time, a client that
// comes back counting as having had as much as the request then under way, so a request waits
// for about one request of each other client at most, however many they pipeline. The worker
// sends the reply itself, as far as the socket takes it at once (the client's output is
// empty then); the rest goes back to the loop, which writes it and serves what waits behind. During the call the current client (getCurrentClient,
// getCurrentConnectionInfo, getCurrentClientId) is the requesting one on the worker thread;
// on the loop thread it is the one served there. A delayed method always runs on the loop.
//
// Connections: at most the client limit are open at once, at most half of them from one
// address; the connections from this machine count as one address: those from loopback and
// those whose peer address is the very address they reached (what a process of this machine
// has that connects to one of its addresses). A newcomer at its address's share takes the
// place of that address's connection that has waited longest without logging in. A newcomer
// at the limit takes the place of, in this order:
//  - the connection that has waited longest without logging in, of its own address or of one
//    that holds more places than its own;
//  - a logged-in connection of the address that holds the most places, when that one holds
//    at least two more than the newcomer's: of its connections without a request at the
//    worker, the one that has sent nothing for the longest time. A newcomer from this machine
//    counts as holding none here, so this machine is served whatever the others hold (its
//    share still bounds it).
// This machine's connections (the administrator's) never give way to a newcomer of another
// address, however many places this machine holds: among the other addresses the rules above
// decide, and this machine's places do not count as the most that an address holds.
// So the places are shared out among the addresses: farm machines that hold every place give
// way, one connection at a time, to an address that holds none and to this machine, and an
// address never loses its last place to one that holds as many; a logged-in client, quiet or
// not, keeps its place while there is room. When none may give way, the newcomer gets an error
// reply starting with kServerFullError and is closed at once. A connection that is not logged
// in is closed when it sent nothing for the idle time before login or did not log in within
// the login time; a logged-in client is never closed for being quiet, only to give way as
// above. Every such close is logged, one line naming the client, its address and the reason;
// a connection that its peer reset before it was taken is closed without a line.
// The lines of refusals, of give-ways and of closes for not logging in in time may come by the
// thousand in a flood: each kind gets at most one line a minute at the error level, which
// tells how many of that kind were held back since its last line (those go at the debug
// level), and those held back when the flood ends are told by one line once the minute has
// passed. The limit, by default, is kMaxClients lowered to a quarter of the process's
// open-file limit, so that the process keeps room for its other connections and its files
// however many clients try to connect.
//
// Delayed methods (rcMethod::DELAYED) answer later through returnFromDelayedCommand; the
// pending request is answered once, later calls for the same client log an error.
//
// Threads: the owner runs callIOHandlers in a loop on one thread; every callback (reading,
// processing, methods on the loop, accepting) runs there, and registering methods or objects
// or making delayed returns from another thread must not overlap a pass. The worker thread
// only runs ON_WORKER methods; it sends their replies on the client's socket (nothing else
// of the client is touched there), hands what is left to the loop under a lock of its own and
// wakes it through a pipe. A client that hangs up while its request still waits for the
// worker is closed at once and the request is dropped unrun. A client whose request the worker
// runs is never deleted or closed by the loop until the worker is done with it: one that hangs
// up meanwhile is closed when the loop takes its request back. A client whose socket fails or hangs up is closed; closed
// clients not on the worker are deleted when the next connection is accepted, at the end of a
// pass, or with the context, so every client that leaves gives back its place and descriptor.
// stopWorker (also called by the destructor) waits for the request being run and drops those
// waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loggerBase/CoLogPacer.h"
#include "rcApi/rcAppContext.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcMethod.h"
#include "tcp/CoIoTcpServerHandler.h"

namespace Conduit {

// The longest request line of a client that is not logged in yet: a login record is far
// shorter; a connection that sends more before logging in is closed.
inline constexpr unsigned kMaxLineBeforeLogin = 16u * 1024u;

class rcServerContext : public rcAppContext, public CoIoTcpServerHandler {
 public:
  // Reply bytes waiting to go out, in order. A long value travels as it was handed over,
  // between its status and its newline, so that a document of tens of megabytes is never
  // copied into a line: as it is when it needs no escaping, else escaped a piece at a time as
  // it goes out.
  struct Output {
    struct Part {
      std::string text;
      bool escaped = false;  // written escaped as it goes out
    };
    std::deque<Part> parts;
    // Of the first part: the bytes gone out, or for an escaped one the bytes taken into staged.
    size_t sent = 0;
    std::string staged;     // the escaped form of the bytes taken, from stagedSent on not yet out
    size_t stagedSent = 0;
    size_t bytes = 0;       // bytes (as written) not yet gone out
    bool empty() const { return parts.empty(); }
    void push(std::string part);
    void pushEscaped(std::string value);
    // Moves the other's waiting bytes behind these.
    void append(Output&& other);
    // The next bytes to go out (some, unless empty), and that n of them went out.
    std::pair<const char*, size_t> next();
    void advance(size_t n);
    void clear();

   private:
    // The first part holds only what has not gone out, and nothing is staged.
    void restart();
  };
  // The reply line of a method's result: status, blank, the value up to its first NUL
  // escaped, newline (the bytes rcResult::toString writes), taken over by the output.
  static Output replyOutput(bool ok, std::string value);

  class Client : public CoIoHandler {
   public:
    // peer is the connection's peer address, origin the address whose places it takes (see
    // Connections above).
    Client(CoIoDescriptor* connection, rcServerContext& context, std::string peer, std::string origin);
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

    // Serves what waits unparsed, after reading the socket first when read is set and nothing
    // of the client waits; an exception closes the connection. False once it is closed.
    bool resume(bool read = false);
    // Parses and serves the requests read and not yet served, one at a time, as long as
    // nothing of the client is waiting; false when the connection was closed.
    bool serve();
    // Sends what the socket takes now; false (connection closed, logged) on a failure.
    bool flush();
    bool hasOutput() const { return !output_.empty(); }
    // The socket events the client waits for in its state.
    void updateInterest();
    // Closes the connection with one log line: the client, its address and why; with a pacer,
    // the line is paced by it (held back at the debug level), and what names the kind of
    // close in its count of those held back ("connections gave way", for instance).
    void closeFor(const char* reason, CoLogPacer* pacer = nullptr, const char* what = nullptr);
    const std::string& peer() const { return peer_; }
    const std::string& origin() const { return origin_; }
    // For each byte of the line in progress past its short limit: whether the line may take
    // it (its method takes a value, the line is within kMaxRemoteCallLine and the port's
    // unfinished lines within their budget); otherwise the connection is closed and logged.
    bool lineMayGrow();
    // Readies the parser for the next line, giving back what a long line held.
    void nextLine();

    CoIoDescriptor* connection_;
    std::string peer_;          // the peer's address, as accepted
    std::string origin_;        // the address whose places it takes: peer_, or this machine
    std::string input_;         // bytes read and not yet parsed, from parsed_ on
    size_t parsed_ = 0;
    Output output_;             // replies not yet sent
    uint64_t lastProgressMs_ = 0;
    uint64_t acceptedMs_ = 0;
    uint64_t lastInputMs_ = 0;
    uint64_t readPass_ = 0;     // the loop's pass in which input_ was read
    bool working_ = false;      // a request of the client is on the worker
    bool dropped_ = false;      // the loop dropped it (a hang-up) while it was working
    uint64_t workTurn_ = 0;     // the worker time (us) its requests have had, see Job
    size_t charged_ = 0;        // bytes of its line in progress counted in the port's budget
    rcServerContext& context_;
    std::unique_ptr<rcCommand> command_;
    rcConnectionInfo info_;
    const rcMethod* latestMethod_;
  };

  static constexpr size_t kMaxPendingOutput = 16u * 1024u * 1024u;
  static constexpr unsigned kReplyTimeoutMs = 15000;
  static constexpr size_t kMaxClients = 256;
  static constexpr unsigned kLoginTimeoutMs = 30000;
  static constexpr unsigned kIdleBeforeLoginMs = 10000;
  // The bytes past kMaxShortLine that the lines in progress of all clients may hold together.
  static constexpr size_t kMaxUnfinishedLineBytes = kMaxRemoteCallLine;
  // Where a method runs: on the loop's thread or on the worker thread.
  enum Place { ON_LOOP = 0, ON_WORKER = 1 };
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
  // The client limit (0: the default described above), the login time and the idle time
  // before login.
  void setConnectionLimits(size_t maxClients, unsigned loginTimeoutMs, unsigned idleBeforeLoginMs);
  size_t clientLimit() const { return maxClients_; }
  // The budget of the unfinished long lines (default kMaxUnfinishedLineBytes).
  void setLineBudget(size_t bytes) { maxUnfinishedLineBytes_ = bytes; }
  // Waits for the worker's request in progress, drops the waiting ones and ends the worker;
  // requests of ON_WORKER methods read afterwards are answered with an error.
  void stopWorker();

  bool registerMethod(const rcMethod& method, Place place = ON_LOOP);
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
  Client* getCurrentClient() const;

 private:
  friend bool rcLoginHandler(void*, const rcMethod&, const rcParam::Array&, rcParam&);

  // The admission of "_login" for the current client: admits the received record, then asks
  // login(); on refusal the client's previous (not admitted) record is put back. Returns
  // whether the client is admitted.
  bool admitCurrentClient(const rcConnectionInfo& received);

  struct Job;
  struct Done;
  class Wake;

  void initSC();
  Client* findClient(unsigned clientId) const;
  // Serves one parsed request of the client on the loop; true when it went to the worker.
  bool processCommand(rcCommand& command, Client* client);
  void runWorker();
  // On the worker: sends what the client's socket takes of its reply now; line keeps the rest.
  void sendFromWorker(Client& client, Output& line);
  // On the loop: writes the replies the worker finished and serves the clients on.
  void takeFinishedWork();
  // On the loop: takes the client's request out of the worker's queue; false when the worker
  // has begun it (or finished it already).
  bool dropWaitingRequest(const Client* client);
  // Makes room for a newcomer (its peer address and its origin, see Connections above) at the
  // limit or at its address's share; false, with the reason in refusal, when no connection
  // may give way.
  bool makeRoom(const std::string& newcomer, const std::string& origin, std::string& refusal);
  // The origin of a connection from peer: peer, or this machine's for its own connections.
  static std::string originOf(const CoIoDescriptor& connection, const std::string& peer);
  // The count of the paced log events of a kind (what) held back since its last line; and the
  // same as the end of a line that is due ("; " and the count), empty when none was.
  static std::string heldBackText(uint64_t heldBack, uint64_t sinceMs, const char* what);
  static std::string heldBackSuffix(uint64_t heldBack, uint64_t sinceMs, const char* what);
  const rcMethod* findMethod(const char* name) const;
  void waitForReturnValue(rcResult& out) const;
  void deleteClosedClients();
  void writeReply(Client* client);
  // Queues a reply line for the client and sends what the socket takes (the output cap applies).
  void writeLine(Client* client, Output line);
  int maxWaitMs() const override;
  void afterPass() override;

  std::vector<Client*> clients_;
  std::map<std::string, rcMethod> methods_;
  std::set<std::string> workerMethods_;
  std::map<int, void*> objects_;
  rcResult reply_;
  Client* currentClient_;
  bool valid_;
  size_t maxPendingOutput_ = kMaxPendingOutput;
  unsigned replyTimeoutMs_ = kReplyTimeoutMs;
  size_t maxClients_;
  unsigned loginTimeoutMs_ = kLoginTimeoutMs;
  unsigned idleBeforeLoginMs_ = kIdleBeforeLoginMs;
  size_t maxUnfinishedLineBytes_ = kMaxUnfinishedLineBytes;
  size_t unfinishedLineBytes_ = 0;  // charged by the clients' long lines in progress
  Clock clock_;
  // The lines of refused newcomers, of connections that gave way and of those closed for not
  // logging in in time: one a minute of each kind (loop thread only).
  CoLogPacer refusalLog_;
  CoLogPacer giveWayLog_;
  CoLogPacer loginLog_;

  // The worker: jobs_, done_ and workClock_ under workMutex_.
  std::mutex workMutex_;
  std::condition_variable workReady_;
  std::deque<Job> jobs_;       // in the order of their turns
  uint64_t workClock_ = 0;     // the turn of the request the worker took last
  std::vector<Done> done_;
  bool stopping_ = false;
  bool workerStopped_ = false;
  std::thread worker_;
  std::unique_ptr<Wake> wake_;
};

}  // namespace Conduit
