// Job alert mail: the decision, the plug-in's part, the text of the message and the
// sending thread.
#include "manager/mail/alertmail.h"

#include <chrono>
#include <cwctype>
#include <utility>

#include "clientapi/mail/mailsend.h"
#include "datamodel/config/programcfg.h"
#include "datamodel/jobs/mailnotify.h"
#include "datamodel/plugins/pluginmanager.h"
#include "foundation/core/cstr.h"
#include "foundation/core/globallog.h"
#include "foundation/core/sync.h"
#include "foundation/core/textparse.h"
#include "foundation/core/wformat.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/resmgr.h"
#include "datamodel/jobs/taskmanager.h"
#include "manager/jobmanager.h"
#include "manager/servermanager.h"

namespace {

// SendJobMail cuts a longer setting to this length before ParseMailServer reads it, rather than
// refusing it.
constexpr size_t kMailServerLimit = 255;
constexpr int kBodyReserve = 100000;

std::wstring Trimmed(const std::wstring& text) {
  size_t a = 0;
  size_t b = text.size();
  while (a < b && std::iswspace(static_cast<wint_t>(text[a]))) ++a;
  while (b > a && std::iswspace(static_cast<wint_t>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

// Five digits at most keep value at 99999 or less, so the sum cannot overflow before the range
// check: "65536" fails there, and "+25" fails at its sign. port is written only on success, so the
// caller's default survives a refusal.
bool ReadPort(const std::wstring& digits, uint16_t& port) {
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<uint32_t>(c - L'0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

std::wstring TimeText(const tag_GTIME& t) {
  return fc::WFormat(L"%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

void LogMgr(nrSysLog* log, int level, int id, std::initializer_list<fc::FmtArg> args) {
  if (log != nullptr) log->LogResArgs(level, id, args.begin(), args.size());
}

// The message text common to every alert: the job, its times and its tasks.
std::wstring JobDescription(TheJobManager& job) {
  // SendJobMail has already returned for a job without a record, so the pointer is not checked
  // again here.
  const tag_XmlJob& r = *job.Record();
  std::wstring text = L"\r\n" + FormatRes(1123, {}) + L"\r\n\r\n" + FormatRes(1124, {});
  auto line = [&text](const std::wstring& s) { text += L"\r\n\t" + s; };
  line(FormatRes(1125, {job.Name()}));
  line(FormatRes(1126, {job.Handle()}));
  line(FormatRes(1127, {r.Description}));
  line(FormatRes(1128, {r.User}));
  line(FormatRes(1129, {r.Computer}));
  line(FormatRes(1130, {r.PlugName, r.PlugVersion}));
  line(FormatRes(1131, {r.JobPriority}));
  // A year of 0 stands for a time not set, and its line is left out.
  if (r.Submitted.year != 0) line(FormatRes(1132, {TimeText(r.Submitted)}));
  if (r.Started.year != 0) line(FormatRes(1133, {TimeText(r.Started)}));
  if (r.Ended.year != 0) line(FormatRes(1134, {TimeText(r.Ended)}));
  nrTaskManager* tasks = job.Tasks();
  // The live task table comes first; the record's own counts serve only a job without one.
  const int32_t count = tasks != nullptr ? tasks->TaskCount() : r.NumberTasks;
  const int32_t done = tasks != nullptr ? tasks->CompletedCount() : r.TasksCompleted;
  text += L"\r\n" + FormatRes(1135, {});
  line(FormatRes(1136, {count}));
  line(FormatRes(1137, {done}));
  text += L"\r\n";
  return text;
}

}  // namespace

// The number of colons decides how the text is read: "mail:587" has one and gives "mail" and 587,
// while "fe80::1" has several and is taken whole as the host. On false, host may already hold a
// part of the text, so callers must not use it.
bool ParseMailServer(const std::wstring& text, std::wstring& host, uint16_t& port) {
  const std::wstring s = Trimmed(text);
  host.clear();
  port = 25;
  if (!s.empty() && s[0] == L'[') {
    const size_t close = s.find(L']');
    if (close == std::wstring::npos) return false;
    // For "[::1]:26" close is 4, so the host is the 3 characters "::1" and rest is ":26". After
    // the bracket only nothing or a colon with a valid port is accepted.
    host = s.substr(1, close - 1);
    const std::wstring rest = s.substr(close + 1);
    if (!rest.empty() && (rest[0] != L':' || !ReadPort(rest.substr(1), port))) return false;
  } else if (const size_t colon = s.find(L':'); colon != std::wstring::npos && s.find(L':', colon + 1) == std::wstring::npos) {
    host = s.substr(0, colon);
    if (!ReadPort(s.substr(colon + 1), port)) return false;
  } else {
    host = s;  // a name, an IPv4 address or an IPv6 address without a port
  }
  return !host.empty();
}

class JobAlertMailer::SendThread : public SimpleThread {
 public:
  explicit SendThread(JobAlertMailer& owner) : owner_(owner) { SetThreadName("mgr-mail"); }
  // Joined here, while the object is still a SendThread: in the base class's destructor Run would
  // no longer be this class's.
  ~SendThread() override { Join(); }
  void Run() override { owner_.SendQueued(); }

 private:
  JobAlertMailer& owner_;
};

JobAlertMailer::JobAlertMailer() = default;

// Stop has to come first: without stopping_ set, the join in SendThread's destructor would wait
// for a loop that has no reason to end.
JobAlertMailer::~JobAlertMailer() { Stop(); }

void JobAlertMailer::SendJobMail(int type, TheJobManager& job, TheServerManager* server) {
  tag_XmlJob* record = job.Record();
  if (record == nullptr) return;
  const tag_NotifyData& alerts = record->Alerts;
  // The alert types double as bits of Flags: with Flags 5, failure (1) and completion (4) pass,
  // and progress (2) ends here.
  if (alerts.Enabled == 0 || (alerts.Flags & static_cast<uint32_t>(type)) == 0) return;
  // After the completion alert no progress alert follows.
  if (type == kJobMailProgress && job.CompletionMailed()) return;

  nrSysLog* log = job.Host() != nullptr ? job.Host()->ManagerLog() : nullptr;
  std::wstring mailServer = alerts.EmailServer[0] != 0 ? std::wstring(alerts.EmailServer)
                                                        : nrXmlManagerCfg::GetDefaultMailServer();
  if (mailServer.size() > kMailServerLimit) mailServer.resize(kMailServerLimit);
  bool sending = (alerts.Flags & NOTIFY_SENDEMAIL) != 0;
  if (sending && (mailServer.empty() || alerts.EmailTo[0] == 0 || alerts.EmailFrom[0] == 0 ||
                  !IsSafeMailAddress(alerts.EmailTo) || !IsSafeMailAddress(alerts.EmailFrom))) {
    LogMgr(log, LOG_WARNING, 1118, {});
    // Only the mail is dropped, without a return: the plug-in still has to hear of the event
    // below.
    sending = false;
  }

  nrCJobManager* plugin = job.PluginJobManager();
  std::wstring body;
  std::wstring subject;
  if (sending) body = JobDescription(job);
  switch (type) {
    case kJobMailFailure:
      if (plugin != nullptr) plugin->Failure(server);
      if (!sending) break;
      subject = FormatRes(1119, {job.Name()});
      body += FormatRes(1138, {server != nullptr ? server->Name() : L"", job.Name()}) + L"\r\n";
      if (server != nullptr) {
        if (const wchar_t* error = server->LastError(job.Handle()); error != nullptr) {
          body += std::wstring(error) + L"\r\n";
        }
      }
      break;
    case kJobMailProgress: {
      if (plugin != nullptr) plugin->Progress(server);
      if (!sending) break;
      nrTaskManager* tasks = job.Tasks();
      const int32_t done = tasks != nullptr ? tasks->CompletedCount() : record->TasksCompleted;
      subject = FormatRes(1120, {job.Name(), done});
      break;
    }
    case kJobMailCompletion:
      if (plugin != nullptr) plugin->Completion();
      // Set even when no mail goes out, so that the check at the top also keeps later progress
      // alerts from the plug-in.
      job.SetCompletionMailed(true);
      if (!sending) break;
      subject = FormatRes(1121, {job.Name()});
      break;
    default:
      return;
  }
  if (!sending) return;

  CSimpleStream message;
  message.Init(kBodyReserve);
  message.Add(body.c_str());
  if (alerts.Flags & NOTIFY_INCLUDESUMMARY) job.AppendSummary(message);
  QSString::CStr subjectText(subject.c_str());
  // Asked last, once body, summary and subject are complete. The mail's fields are read from
  // message and subjectText only afterwards, so they carry the plug-in's changes.
  if (plugin != nullptr && !plugin->SendingEmail(message, subjectText, type)) {
    LogMgr(log, LOG_WARNING, 1140, {});
    return;
  }

  // The texts are copied, since the sending thread uses them after this call, when the job may be
  // gone. Only log stays a pointer and must outlive the mail.
  Mail mail;
  mail.to = alerts.EmailTo;
  mail.from = alerts.EmailFrom;
  mail.subject = subjectText.Data() != nullptr ? subjectText.Data() : L"";
  mail.body = message.Buffer() != nullptr ? std::wstring(message.Buffer(), message.Length()) : std::wstring();
  mail.log = log;
  if (!ParseMailServer(mailServer, mail.host, mail.port)) {
    LogMgr(log, LOG_ERROR, 1122, {mail.subject});
    return;
  }
  Queue(std::move(mail));
}

void JobAlertMailer::Queue(Mail mail) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the mutex that Stop sets it under, so a mail is either queued while the thread
    // will still send it or falls through to the log entry below, not yet moved from.
    if (!stopping_) {
      queue_.push_back(std::move(mail));
      if (!thread_) {
        thread_ = std::make_unique<SendThread>(*this);
        // The new thread may run at once, but it waits for mutex_ in SendQueued until this block
        // ends, and by then the mail is in the queue.
        thread_->Start();
      }
      wake_.notify_one();
      return;
    }
  }
  LogMgr(mail.log, LOG_ERROR, 1122, {mail.subject});
}

void JobAlertMailer::SendQueued() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;  // stopping, and everything was sent
    Mail mail = std::move(queue_.front());
    queue_.pop_front();
    // The mail has left the queue but is not yet handled; without this mark WaitIdle would report
    // idle in the middle of an exchange.
    sending_ = true;
    // Released for the exchange, since Queue needs the mutex while its caller holds the manager's
    // queue lock.
    lock.unlock();
    Deliver(mail);
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

void JobAlertMailer::Deliver(const Mail& mail) {
  nrCMailNotify sender;
  if (!sender.SendMail(mail.to.c_str(), mail.from.c_str(), mail.subject.c_str(), mail.host.c_str(),
                       mail.body.c_str(), static_cast<short>(mail.port))) {
    LogMgr(mail.log, LOG_ERROR, 1122, {mail.subject});
  }
}

void JobAlertMailer::Stop() {
  SendThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Only the pointer is taken under the lock. Joining with mutex_ held would deadlock, as
    // SendQueued needs it to empty the queue. The pointer stays good because thread_ is not
    // replaced once made.
    thread = thread_.get();
  }
  if (thread != nullptr) thread->Join();
}

bool JobAlertMailer::WaitIdle(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True at once when nothing was ever queued. The predicate is tested again when the time runs
  // out, so a queue that empties just then still counts as idle.
  return idle_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return queue_.empty() && !sending_; });
}
