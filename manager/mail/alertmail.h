// JobAlertMailer: the manager's job alert mail.
//
// A job may ask for alerts when a server fails on it, every n completed tasks, and when it
// completes (its tag_NotifyData). For each such event the job controller calls SendJobMail
// with the manager's queue lock held: the mailer tells the job's plug-in, and when the job
// asks for e-mail and its mail server, sender and recipients are complete and safe, it
// composes a plain-text message, lets the plug-in see and change it, and queues it. The SMTP
// exchange itself runs on the mailer's own thread, off the queue lock, so a slow or silent
// mail server never holds up the manager. Outcomes are logged in the manager's log:
// warning 1118 (incomplete or unsafe addresses, no mail), warning 1140 (the plug-in
// cancelled the mail), error 1122 (the mail server did not take it).
//
// The mail server is the job's own or the manager's default, as "host" or "host:port"
// ("[v6 address]:port" for IPv6 with a port); without a port, 25.
//
// Lifetime: the owner calls Stop (which still sends what is queued) before the logs the
// queued mails name go away; the destructor stops too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class TheJobManager;
class TheServerManager;
class nrSysLog;

// Alert types (the job's alert flag of each).
constexpr int kJobMailFailure = 1;
constexpr int kJobMailProgress = 2;
constexpr int kJobMailCompletion = 4;

// Splits a mail server setting into host and port (25 when none is given). False for an
// empty host or a port that is not a number from 1 to 65535.
bool ParseMailServer(const std::wstring& text, std::wstring& host, uint16_t& port);

class JobAlertMailer {
 public:
  JobAlertMailer();
  ~JobAlertMailer();
  JobAlertMailer(const JobAlertMailer&) = delete;
  JobAlertMailer& operator=(const JobAlertMailer&) = delete;

  // An alert of the job (kJobMail*); server is the failing server for a failure and the
  // server that completed a block for progress (may be null). Called with the queue lock
  // held; returns without waiting for the mail server.
  void SendJobMail(int type, TheJobManager& job, TheServerManager* server);

  // Sends what is queued, then ends the sending thread. Later alerts still tell the
  // plug-in; their mails are logged as not sent.
  void Stop();

  // Waits (real time) until every queued mail was handled; false when ms ran out.
  bool WaitIdle(uint32_t ms);

 private:
  struct Mail {
    std::wstring to, from, subject, body, host;
    uint16_t port = 25;
    nrSysLog* log = nullptr;
  };
  class SendThread;

  void Queue(Mail mail);
  void SendQueued();
  static void Deliver(const Mail& mail);

  std::mutex mutex_;
  std::condition_variable wake_;   // a mail was queued, or stop
  std::condition_variable idle_;   // the queue ran empty
  std::deque<Mail> queue_;         // guarded by mutex_
  bool sending_ = false;           // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::unique_ptr<SendThread> thread_;  // made with the first mail; guarded by mutex_
};
