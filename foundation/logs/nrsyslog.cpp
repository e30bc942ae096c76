// Log files and the writer thread (see nrsyslog.h).
//
// Process-wide state: the writer thread (one, while a global log exists), its queue of
// logs with pending entries and the pass lock it holds while writing. The queue and the
// writer pointer share one lock; both locks live for the whole process so that logs
// destroyed late (static objects) still find them.
#include "foundation/logs/nrsyslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <vector>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "foundation/system/resmgr.h"

// ---- the writer thread ----

class nrLogThread : public SimpleThread {
 public:
  nrLogThread() { SetThreadName("log-writer"); }
  void Run() override;
  void Stop() {
    stop_.store(true);
    wake_.set();
  }
  gEvent wake_{false};
  std::deque<nrSysLog*> queue_;  // guarded by QueueLock()
  std::atomic<bool> stop_{false};
};

namespace {

SimpleLock& QueueLock() {
  static auto* lock = new SimpleLock;  // lives for the whole process
  return *lock;
}

SimpleLock& PassLock() {
  static auto* lock = new SimpleLock;
  return *lock;
}

nrLogThread* g_writer = nullptr;  // guarded by QueueLock()

// ZT_MSG_ECHO_TO_SHELL (0: no echo).
uint32_t EchoLevel() { return nrSysLogBase::ShellEchoLevel(); }

std::wstring SysErrorText() {
  std::wstring text;
  gSysError(text);
  return text;
}

bool EndsWithNoCase(const std::wstring& text, const wchar_t* suffix) {
  const size_t n = std::wcslen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::towlower(text[text.size() - n + i]) != std::towlower(suffix[i])) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Moves a file without replacing an existing target.
bool MoveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from.c_str(), to.c_str()) != 0) return false;
  return unlink(from.c_str()) == 0;
}

bool WriteAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void nrLogThread::Run() {
  while (!stop_.load()) {
    wake_.wait();
    SimpleLockGuard pass(PassLock());
    std::vector<nrSysLog*> logs;
    {
      SimpleLockGuard queue(QueueLock());
      // Each log is queued once; taken now, it is queued again by its next entry.
      for (nrSysLog* log : queue_) {
        log->queued_ = false;
        logs.push_back(log);
      }
      queue_.clear();
      wake_.reset();
    }
    for (nrSysLog* log : logs) log->WritePending();
  }
}

// ---- nrLogMessage ----

nrLogMessage::nrLogMessage() : level_(8), time_{} {}

nrLogMessage::nrLogMessage(int level, const wchar_t* text) : level_(level), time_{}, text_(text ? text : L"") {
  gGetLocalTime(&time_);
}

nrLogMessage::nrLogMessage(int level, std::wstring&& text, const tag_GTIME& time)
    : level_(level), time_(time), text_(std::move(text)) {}

nrLogMessage::nrLogMessage(int level, std::shared_ptr<const nrLogLineSource> source, const tag_GTIME& time)
    : level_(level), time_(time), source_(std::move(source)) {}

nrLogMessage::nrLogMessage(const wchar_t* fileLine) : level_(8), time_{} {
  const wchar_t* line = fileLine != nullptr ? fileLine : L"";
  wchar_t tag[4] = {};
  const int fields = std::swscanf(line, L"%d/%d/%d %d:%d:%d %3ls", &time_.year, &time_.month, &time_.day,
                                  &time_.hour, &time_.minute, &time_.second, tag);
  if (fields < 7) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Error parsing log file; received %d elements.", fields < 0 ? 0 : fields);
    time_ = tag_GTIME{};
    text_ = line;
    return;
  }
  if (wcscasecmp(tag, L"ERR") == 0) {
    level_ = 1;
  } else if (wcscasecmp(tag, L"WRN") == 0) {
    level_ = 2;
  } else if (wcscasecmp(tag, L"INF") == 0) {
    level_ = 4;
  } else if (wcscasecmp(tag, L"PRG") == 0) {
    level_ = 32;
  }
  text_ = std::wcslen(line) > 24 ? line + 24 : L"";
}

const wchar_t* nrLogMessage::getLevelString() const {
  return nrSysLogBase::LevelTag(static_cast<uint32_t>(level_));
}

namespace {

void AppendTime(std::wstring& out, const tag_GTIME& t) {
  fc::AppendZeroPaddedSigned(out, t.year, 2);
  out += L'/';
  fc::AppendZeroPaddedSigned(out, t.month, 2);
  out += L'/';
  fc::AppendZeroPaddedSigned(out, t.day, 2);
  out += L' ';
  fc::AppendZeroPaddedSigned(out, t.hour, 2);
  out += L':';
  fc::AppendZeroPaddedSigned(out, t.minute, 2);
  out += L':';
  fc::AppendZeroPaddedSigned(out, t.second, 2);
}

}  // namespace

std::wstring nrLogMessage::getTimeString() const {
  std::wstring out;
  AppendTime(out, time_);
  return out;
}

std::wstring nrLogMessage::toFileEntry() const {
  std::wstring out;
  out.reserve(24 + text_.size());
  AppendTime(out, time_);
  out += L' ';
  out += getLevelString();
  out += L' ';
  out += text_;
  return out;
}

// ---- nrSysLog ----

nrSysLog::nrSysLog() : path_(L"/nrlog.log") {
  // Claimed here, with every member built, so a GlobalLog call never reaches a half-built log.
  global_ = ClaimGlobal();
  if (global_) {
    auto* writer = new nrLogThread;
    {
      SimpleLockGuard queue(QueueLock());
      g_writer = writer;
    }
    writer->Start();
  }
}

nrSysLog::~nrSysLog() {
  const bool wasGlobal = ReleaseGlobal();  // no GlobalLog call reaches this log any more
  closing_.store(true);
  if (wasGlobal) Queue(LOG_INFO, L"Log Complete.");
  {
    SimpleLockGuard pass(PassLock());
    {
      SimpleLockGuard queue(QueueLock());
      if (g_writer != nullptr) {
        auto& q = g_writer->queue_;
        for (auto it = q.begin(); it != q.end();) it = *it == this ? q.erase(it) : it + 1;
      }
    }
    // What is still pending is written now rather than dropped.
    WritePending();
    NotifyComplete();
  }
  if (wasGlobal) {
    nrLogThread* writer;
    {
      SimpleLockGuard queue(QueueLock());
      writer = g_writer;
      g_writer = nullptr;
    }
    if (writer != nullptr) {
      writer->Stop();
      writer->Join();
      delete writer;
    }
  }
}

void nrSysLog::Open(const wchar_t* file, nrSysLogCB* callback) {
  const std::wstring path = file != nullptr ? file : L"";
  const bool wide = EndsWithNoCase(path, L"quillstone.log") || EndsWithNoCase(path, L"quillstoneServer.log");
  Open(file, callback, wide ? nrLogEncoding::Utf16LE : nrLogEncoding::Narrow);
}

void nrSysLog::Open(const wchar_t* file, nrSysLogCB* callback, nrLogEncoding encoding) {
  AddCallBack(callback);
  SimpleLockGuard f(fileLock_);
  path_ = file != nullptr ? file : L"";
  encoding_.store(encoding);
}

void nrSysLog::SetEncoding(nrLogEncoding encoding) {
  SimpleLockGuard f(fileLock_);
  encoding_.store(encoding);
}

void nrSysLog::AddCallBack(nrSysLogCB* callback) {
  if (callback == nullptr) return;
  SimpleLockGuard g(callbackLock_);
  callbacks_.Add(&callback, 1);
  CountCallbacks();
}

void nrSysLog::CountCallbacks() {
  uint32_t levels = 0;
  for (int i = 0; i < callbacks_.Count(); ++i) levels |= callbacks_[i]->Levels();
  callbackLevels_.store(levels);
}

void nrSysLog::RemoveCallBack(nrSysLogCB* callback) {
  if (callback == nullptr) return;
  SimpleLockGuard g(callbackLock_);
  for (int i = callbacks_.Count() - 1; i >= 0; --i) {
    if (callbacks_[i] == callback) callbacks_.Delete(i, 1);
  }
  CountCallbacks();
}

bool nrSysLog::Wants(int level) const {
  const auto l = static_cast<uint32_t>(level);
  if (((mask_.load() | callbackLevels_.load()) & l) != 0) return true;
  const uint32_t echo = EchoLevel();
  return echo != 0 && l <= echo;
}

void nrSysLog::SetConfig(const LogSettings* settings) {
  if (settings == nullptr) {
    mask_.store(0xFFFFFFFFu);
    return;
  }
  uint32_t mask = 0;
  if (settings->LogError != 0) mask |= LOG_ERROR;
  if (settings->LogWarning != 0) mask |= LOG_WARNING;
  if (settings->LogInfo != 0) mask |= LOG_INFO;
  if (settings->LogDebug != 0) mask |= LOG_DEBUG;
  if (settings->LogDebugex != 0) mask |= LOG_DEBUGEX;
  mask_.store(mask);
  maxSize_.store(settings->LogMaxFileSize > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(settings->LogMaxFileSize));
}

void nrSysLog::Queue(int level, const wchar_t* text) {
  std::wstring message = text != nullptr ? text : L"";
  if (message.empty()) message = L"#??#";
  if (message.size() > static_cast<size_t>(kGlobalLogMaxText)) message.resize(kGlobalLogMaxText);
  {
    SimpleLockGuard g(entriesLock_);
    pending_.emplace_back(level, message.c_str());
  }
  WakeWriter();
}

void nrSysLog::QueueLines(int level, std::vector<std::wstring>& texts) {
  if (texts.empty()) return;
  tag_GTIME now;
  gGetLocalTime(&now);
  for (std::wstring& text : texts) {
    if (text.empty()) text = L"#??#";
    if (text.size() > static_cast<size_t>(kGlobalLogMaxText)) text.resize(kGlobalLogMaxText);
  }
  {
    SimpleLockGuard g(entriesLock_);
    for (std::wstring& text : texts) pending_.emplace_back(level, std::move(text), now);
  }
  WakeWriter();
}

void nrSysLog::QueueLineSource(int level, std::shared_ptr<const nrLogLineSource> source) {
  if (source == nullptr || source->count == 0 || !source->text) return;
  tag_GTIME now;
  gGetLocalTime(&now);
  {
    SimpleLockGuard g(entriesLock_);
    pending_.emplace_back(level, std::move(source), now);
  }
  WakeWriter();
}

namespace {

// The i-th entry of a run, kept as Queue keeps a text.
nrLogMessage RunEntry(const nrLogMessage& run, size_t i, std::wstring& text) {
  text.clear();
  run.source()->text(i, text);
  if (text.empty()) text = L"#??#";
  if (text.size() > static_cast<size_t>(kGlobalLogMaxText)) text.resize(kGlobalLogMaxText);
  return nrLogMessage(run.getLevel(), std::move(text), run.getTime());
}

}  // namespace

void nrSysLog::WakeWriter() {
  SimpleLockGuard queue(QueueLock());
  if (g_writer != nullptr && !queued_) {
    queued_ = true;
    g_writer->queue_.push_back(this);
    g_writer->wake_.set();
  }
}

void nrSysLog::QueueGlobalEntry(uint32_t level, const wchar_t* text) { Queue(static_cast<int>(level), text); }

void nrSysLog::Log(int level, const wchar_t* format, ...) {
  if (!Wants(level)) return;  // nobody would see it: not even formatted
  if (format == nullptr) {
    Queue(level, nullptr);
    return;
  }
  va_list ap;
  va_start(ap, format);
  const std::wstring text = fc::WFormatV(format, ap);
  va_end(ap);
  Queue(level, text.c_str());
}

void nrSysLog::LogResArgs(int level, int id, const fc::FmtArg* args, size_t count) {
  if (!Wants(level)) return;  // nobody would see it: not even formatted
  const wchar_t* format = nrResManager() != nullptr ? nrResManager()->GetString(id) : nullptr;
  if (format == nullptr) {
    Queue(level, FormatRes(id, {}).c_str());
    return;
  }
  Queue(level, fc::WFormatChecked(format, args, count).c_str());
}

void nrSysLog::LogSysError() { Queue(LOG_ERROR, SysErrorText().c_str()); }

void nrSysLog::NotifyComplete() {
  SimpleLockGuard g(callbackLock_);
  for (int i = 0; i < callbacks_.Count(); ++i) callbacks_[i]->LogComplete();
}

void nrSysLog::DeleteFile() {
  // The entries queued before go to the file that is deleted (and to the callbacks), and the
  // lines a failed write kept go with it: none of them may open the new file.
  SimpleLockGuard writing(writeLock_);
  WritePending();
  unwritten_.clear();
  dropped_ = false;
  SimpleLockGuard e(entriesLock_);
  SimpleLockGuard f(fileLock_);
  const std::string path = gNativePath(path_.c_str());
  if (Exists(path)) unlink(path.c_str());
  marked_ = MarkedFile();
}

const wchar_t* nrSysLog::FileName() { return path_.c_str(); }

void nrSysLog::SetMaxSize(int bytes) { maxSize_.store(bytes); }

int nrSysLog::GetMaxSize() { return maxSize_.load(); }

void nrSysLog::ReloadEchoSettingForTests() { nrSysLogBase::ReloadShellEchoForTests(); }

bool nrSysLog::Flush() {
  // The write lock alone: a write of this log under way ends first, and the writer's work
  // on other logs is not waited for.
  SimpleLockGuard writing(writeLock_);
  const bool written = WritePending();
  // Lines an earlier write (the writer's) dropped were queued before this call too.
  const bool all = written && !dropped_;
  dropped_ = false;
  return all;
}

void nrSysLog::FlushForTests() { Flush(); }

// ---- writing ----

bool nrSysLog::WritePending() {
  SimpleLockGuard writing(writeLock_);
  std::vector<nrLogMessage> taken;
  {
    SimpleLockGuard g(entriesLock_);
    taken.swap(pending_);
  }
  if (taken.empty() && unwritten_.empty()) return true;
  const uint32_t echo = EchoLevel();
  const uint32_t mask = mask_.load();
  const bool utf16 = encoding_.load() == nrLogEncoding::Utf16LE;
  // The file's bytes go out in pieces of about a megabyte: a long run of lines (a job's
  // status block) is never held whole in a second form.
  constexpr size_t kPieceBytes = 1 << 20;
  // Lines kept from a failed write go first: the file keeps the order they were queued in.
  std::string encoded;
  encoded.swap(unwritten_);
  bool ok = true;
  const bool keep = keepUnwritten_.load();
  // After a failed piece the later ones are not written before it: they are kept with it
  // (or dropped with it).
  auto put = [&]() {
    if (ok && WriteToFile(encoded)) {
      encoded.clear();
      return;
    }
    ok = false;
    if (keep) {
      unwritten_ += encoded;
    } else {
      dropped_ = true;
    }
    encoded.clear();
  };
  std::wstring line;
  SimpleLockGuard g(callbackLock_);
  auto write = [&](const nrLogMessage& entry) {
    const auto level = static_cast<uint32_t>(entry.getLevel());
    const bool echoed = echo != 0 && level <= echo;
    const bool filed = (mask & level) != 0;
    for (int i = 0; i < callbacks_.Count(); ++i) callbacks_[i]->Log(level, entry.getMessage());
    if (!echoed && !filed) return;
    line = entry.toFileEntry();
    if (echoed) {
      const std::string out = fc::WideToUtf8(line) + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
    if (!filed) return;
    line += L"\r\n";
    encoded += utf16 ? fc::WideToUtf16LE(line) : fc::WideToUtf8(line);
    if (encoded.size() >= kPieceBytes) put();
  };
  std::wstring text;
  for (const nrLogMessage& entry : taken) {
    if (entry.source() == nullptr) {
      write(entry);
      continue;
    }
    for (size_t i = 0; i < entry.source()->count; ++i) write(RunEntry(entry, i, text));
  }
  if (!encoded.empty()) put();
  return ok;
}

bool nrSysLog::WriteToFile(const std::string& encoded) {
  SimpleLockGuard f(fileLock_);
  const std::wstring path = path_;
  const std::string native = gNativePath(path.c_str());
  bool fresh = false;
  const int maxSize = maxSize_.load();
  struct stat st {};
  const bool exists = stat(native.c_str(), &st) == 0;
  if (maxSize != 0 && !closing_.load() && exists && st.st_size > maxSize) {
    Rotate();
    fresh = true;
  }
  const bool written = AppendLines(path, encoded, fresh || !exists ? nullptr : &st, fresh);
  // A failure is told once, not at every retry of the lines it kept.
  const bool tell = !written && !writeFailed_;
  writeFailed_ = !written;
  if (tell) {
    if (global_ || !nrSysLogBase::HasGlobalLog()) {
      std::fprintf(stdout, "Error: Unable to process log entries to file %s.\n", fc::WideToUtf8(path).c_str());
      std::fflush(stdout);
    } else {
      nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to process log entries to %s.", path.c_str());
    }
  }
  return written;
}

namespace {

int64_t ModifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool nrSysLog::AppendLines(const std::wstring& path, const std::string& encoded, const struct stat* found, bool fresh) {
  const std::string native = gNativePath(path.c_str());
  const bool utf16 = encoding_.load() == nrLogEncoding::Utf16LE;
  // The file as this log left it after its last write (same file, size and time): its mark
  // and its last line end are known.
  const bool known = found != nullptr && marked_.inode != 0 &&
                     static_cast<uint64_t>(found->st_dev) == marked_.device &&
                     static_cast<uint64_t>(found->st_ino) == marked_.inode &&
                     static_cast<int64_t>(found->st_size) == marked_.size && ModifiedNs(*found) == marked_.modifiedNs;
  marked_ = MarkedFile();
  if (utf16 && !fresh && found != nullptr && !known) {
    // A UTF-16 log must begin with FF FE; any other file there is kept aside as ".bak".
    bool marked = false;
    const int in = open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
      unsigned char head[2] = {};
      marked = read(in, head, 2) == 2 && head[0] == 0xFF && head[1] == 0xFE;
      close(in);
    }
    if (!marked) {
      std::string bak = native + ".bak";
      for (int n = 1; !MoveNoReplace(native, bak); ++n) {
        if (errno != EEXIST || n > 99) return false;
        bak = native + ".bak" + std::to_string(n);
      }
    }
  }
  const int flags = O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : O_APPEND);
  // Read as well, for the end of its last line; a file this process may only write is
  // written without that look.
  bool readable = true;
  int fd = open(native.c_str(), O_RDWR | flags, 0644);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = open(native.c_str(), O_WRONLY | flags, 0644);
  }
  if (fd < 0) return false;
  struct stat before {};
  const bool sized = fstat(fd, &before) == 0;
  std::string head;
  if (utf16 && sized && before.st_size == 0) head = "\xFF\xFE";
  if (readable && sized && !known && before.st_size > (utf16 ? 2 : 0)) {
    // A file this log does not know may end in a line that a write cut off (a full disk, a
    // crash): the new lines start on a line of their own (a UTF-16 file cut inside a unit
    // gets that unit completed first).
    char tail[2] = {};
    const bool odd = utf16 && (before.st_size % 2) != 0;
    const off_t at = before.st_size - (utf16 && !odd ? 2 : 1);
    const ssize_t got = pread(fd, tail, static_cast<size_t>(before.st_size - at), at);
    const bool ended = !odd && got == before.st_size - at && tail[0] == '\n' && (!utf16 || tail[1] == '\0');
    if (!ended) {
      if (odd) head += '\0';
      head += utf16 ? fc::WideToUtf16LE(L"\r\n") : std::string("\r\n");
    }
  }
  const bool ok = head.empty() ? WriteAll(fd, encoded) : WriteAll(fd, head + encoded);
  // A write cut off (a full disk, the file-size limit) takes its part back, so that the next
  // write does not join its lines to a torn one; when that fails too, the file stays
  // unknown (marked_ clear) and the next write starts on a new line.
  if (!ok && sized && ftruncate(fd, before.st_size) != 0) marked_ = MarkedFile();
  struct stat written {};
  if (ok && fstat(fd, &written) == 0) {
    // Known now: begun with the mark here (UTF-16), or checked for it above; every line ended.
    marked_.device = static_cast<uint64_t>(written.st_dev);
    marked_.inode = static_cast<uint64_t>(written.st_ino);
    marked_.size = static_cast<int64_t>(written.st_size);
    marked_.modifiedNs = ModifiedNs(written);
  }
  const bool closed = close(fd) == 0;
  if (!closed) marked_ = MarkedFile();
  return closed && ok;
}

void nrSysLog::Rotate() {
  marked_ = MarkedFile();
  const std::string base = gNativePath(path_.c_str());
  const std::string last = base + "." + std::to_string(rotations_ - 1);
  if (Exists(last) && unlink(last.c_str()) != 0) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Error removing %S: %s.", last.c_str(), SysErrorText().c_str());
  }
  for (int n = rotations_ - 1; n >= 0; --n) {
    const std::string from = n == 0 ? base : base + "." + std::to_string(n);
    const std::string to = base + "." + std::to_string(n + 1);
    if (!Exists(from)) continue;
    if (!MoveNoReplace(from, to)) {
      nrSysLogBase::GlobalLog(LOG_ERROR, L"Error renaming %S to %S: %s.", from.c_str(), to.c_str(),
                              SysErrorText().c_str());
    }
  }
}

void nrSysLog::GetMessages(std::deque<nrLogMessage>& out) {
  // A write under way has taken its entries from the pending ones: it ends first.
  SimpleLockGuard writing(writeLock_);
  SimpleLockGuard e(entriesLock_);
  {
    SimpleLockGuard f(fileLock_);
    const std::string native = gNativePath(path_.c_str());
    const int in = open(native.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes;
    if (in >= 0) {
      char piece[65536];
      ssize_t n;
      while ((n = read(in, piece, sizeof(piece))) > 0) bytes.append(piece, static_cast<size_t>(n));
      close(in);
    }
    if (in >= 0 || !unwritten_.empty()) {
      const bool utf16 = encoding_.load() == nrLogEncoding::Utf16LE;
      const size_t skip = utf16 && bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                                  static_cast<unsigned char>(bytes[1]) == 0xFE
                              ? 2
                              : 0;
      // The lines a failed write kept follow the file's.
      bytes += unwritten_;
      std::wstring text;
      if (utf16) {
        text = fc::Utf16LEToWide(bytes.data() + skip, bytes.size() - skip);
      } else {
        text = fc::Utf8ToWide(bytes);
      }
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == L'\r' || line.back() == L'\n')) line.pop_back();
        out.emplace_back(line.c_str());
        start = end + 1;
      }
    }
  }
  std::wstring text;
  for (const nrLogMessage& entry : pending_) {
    if (entry.source() == nullptr) {
      out.push_back(entry);
      continue;
    }
    for (size_t i = 0; i < entry.source()->count; ++i) out.push_back(RunEntry(entry, i, text));
  }
}
