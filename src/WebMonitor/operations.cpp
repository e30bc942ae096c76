// The job and server operations of the web monitor, with the checks every change passes:
// a web user, the request token, no foreign Origin or Referer, and the user's right.
#include <cstring>
#include <string>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "foundation/core/textcodec.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/uitexts.h"
#include "src/WebMonitor/valuelists.h"
#include "src/WebMonitor/webtext.h"

namespace webmon {

namespace {

constexpr int kInvalidJob = txt::kInvalidJob;
constexpr int kInvalidServer = txt::kInvalidServer;
constexpr int kNotAllowed = txt::kAuthenticationNeeded;
constexpr int kNoQueueControl = txt::kQueueControlNeeded;

// The host part of an Origin or Referer ("scheme://host[:port]/..."), lower-case.
std::string hostOf(const std::string& address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string::npos) return "";
  const size_t start = scheme + 3;
  const size_t end = address.find_first_of("/?#", start);
  std::string host = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

bool sameText(const std::string& a, const std::string& b) {
  // Compared in full, whatever the lengths, so the time does not tell where they differ.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // The differing bits gather in diff, and the loop does not leave at the first difference.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Returns 0 when the change may go on, else the text number the caller hands back before it asks
// the manager for a change. The refusals share one text; a foreign address and a wrong token can
// be told apart only in the error log.
int monitorApp::checkChangeRequest(int code, const std::string& value) {
  if (remoteUser_.empty()) return kNotAllowed;
  std::string expectedHost;
  if (const char* host = env_("HTTP_HOST")) {
    expectedHost = host;
    for (char& c : expectedHost) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const char* header : {"HTTP_ORIGIN", "HTTP_REFERER"}) {
    const char* text = env_(header);
    // An absent or empty header is passed over, since a browser need not send either one; the
    // token below is still asked for. One foreign header is enough to refuse.
    if (text == nullptr || *text == '\0') continue;
    // Browsers send the word "null" as Origin when they withhold the real one, so it counts as
    // foreign.
    if (std::strcmp(text, "null") == 0 || hostOf(text) != expectedHost) {
      std::fprintf(stderr, "farmview: %s refused for %s: request from another site (%s)\n", opcodeName(code),
                   remoteUser_.c_str(), text);
      return kNotAllowed;
    }
  }
  const auto token = requestVariables_.find("t");
  // The token is computed again from this opcode and the value exactly as received, so a token
  // made for one job or one operation does not serve another. An empty expected token refuses too,
  // else an empty "t" would match it.
  const std::string expected = requestToken(code, value);
  if (expected.empty() || token == requestVariables_.end() || !sameText(token->second, expected)) {
    std::fprintf(stderr, "farmview: %s refused for %s: missing or wrong request token\n", opcodeName(code),
                 remoteUser_.c_str());
    return kNotAllowed;
  }
  return 0;
}

// The first answer is kept for the whole request, a failed read counting as "no". The server list
// asks once per row, so without this the administrator list would be read for each server.
bool monitorApp::isUserAdministratorCached() {
  if (administrator_) return *administrator_;
  if (env_("REMOTE_USER") == nullptr || remoteUser_.empty()) {
    administrator_ = false;
    return false;
  }
  std::string info;
  std::string error;
  if (admins_ == nullptr || !admins_->readInfo(managerHost_, info, error)) {
    std::fprintf(stderr, "Unable to get CD administrator list on %s: %s\n",
                 managerHost_.empty() ? "(no host)" : managerHost_.c_str(), error.c_str());
    administrator_ = false;
    return false;
  }
  const char* remoteAddress = env_("REMOTE_ADDR");
  administrator_ = infoNamesAdministrator(info, remoteUser_, remoteAddress != nullptr ? remoteAddress : "");
  return *administrator_;
}

bool monitorApp::isOwnerOrAdministrator(const std::string& owner) {
  // An owner that could not be read arrives as an empty text; the test for an empty user keeps the
  // two from matching.
  if (!remoteUser_.empty() && owner == remoteUser_) return true;
  return isUserAdministratorCached();
}

int monitorApp::runJobOperation(const std::string& value, int code) {
  const auto handle = parseJobHandle(value);
  if (!handle) return kInvalidJob;
  if (const int refusal = checkChangeRequest(code, value)) return refusal;
  {
    // Every change of a job is for its owner and the administrators, as the gateway rules
    // for a job's state: another user's job is not suspended, activated, restarted, cloned,
    // archived or deleted.
    std::string owner;
    // The split rests on the order of the opcodes: up to OP_JOB_CLONE the handle names a job of
    // the queue, above it an archive, whose owner stands in the archive list. When the owner
    // cannot be read it stays empty, and only an administrator passes.
    if (code <= OP_JOB_CLONE) {
      nrCJob job;
      if (api_->GetJob(*handle, job)) owner = fc::WideToUtf8(job.User());
    } else {
      nrCArchJobList archives;
      if (api_->GetArchivedJobList(archives)) {
        for (int i = 0; i < archives.Count(); ++i) {
          if (archives[i].Handle == *handle) owner = fc::WideToUtf8(archives[i].User);
        }
      }
    }
    if (!isOwnerOrAdministrator(owner)) {
      std::fprintf(stderr, "farmview: %s of job %08X refused for %s: not its owner nor an administrator\n",
                   opcodeName(code), *handle, remoteUser_.c_str());
      return kNotAllowed;
    }
  }
  // The manager call is the argument, so it has already run when this turns its result into a text
  // number and, on failure, notes the reason.
  const auto simple = [&](bool done, int failure) {
    if (done) return 0;
    noteManagerRefusal(code, value);
    return failure;
  };
  switch (code) {
    case OP_JOB_ACTIVATE: return simple(api_->SetJobState(*handle, false), txt::kActivateFailed);
    case OP_JOB_SUSPEND: return simple(api_->SetJobState(*handle, true), txt::kSuspendFailed);
    case OP_JOB_RESTART: return simple(api_->RestartJob(*handle), txt::kRestartFailed);
    default: break;
  }
  // The remaining operations run under queue control, which is requested first and then locked.
  // The three state changes above have returned by now and do without it.
  if (!api_->RequestQueueControl(false) || !api_->LockQueueControl(true)) return kNoQueueControl;
  bool done = false;
  int failure = 0;
  switch (code) {
    case OP_JOB_ARCHIVE: done = api_->ArchiveJob(*handle); failure = txt::kArchiveFailed; break;
    case OP_JOB_DELETE: done = api_->DeleteJob(*handle); failure = txt::kDeleteFailed; break;
    // CloneJob answers with a number instead of a bool; -1 is its failure.
    case OP_JOB_CLONE: done = api_->CloneJob(*handle) != -1; failure = txt::kCloneFailed; break;
    case OP_ACTARCH: done = api_->RestoreArchivedJob(*handle); failure = txt::kRestoreArchiveFailed; break;
    case OP_DELARCH: done = api_->DeleteArchivedJob(*handle); failure = txt::kDeleteArchiveFailed; break;
    default: break;
  }
  // The reason is fetched before the lock is released, so that it belongs to the failed operation
  // and not to the release.
  if (!done) noteManagerRefusal(code, value);
  api_->LockQueueControl(false);
  if (code <= OP_JOB_CLONE) forgetQueue();
  return done ? 0 : failure;
}

void monitorApp::noteManagerRefusal(int code, const std::string& value) {
  const wchar_t* reason = api_->GetResponseText();
  managerReason_ = fc::WideToUtf8(reason != nullptr ? reason : L"");
  // The value as typed goes into the error log only without its control characters.
  std::fprintf(stderr, "farmview: %s of %s failed: %s\n", opcodeName(code), printable(value).c_str(),
               managerReason_.c_str());
}

int monitorApp::runServerOperation(const std::string& value, int code) {
  // The request is checked first, then the right, and the key last, so a user without the right
  // gets the same refusal for a good key and a bad one.
  if (const int refusal = checkChangeRequest(code, value)) return refusal;
  if (!isUserAdministratorCached()) return kNotAllowed;
  tag_GMAC mac{};
  if (!parseServerKeyStrict(value, mac)) return kInvalidServer;
  if (!api_->RequestQueueControl(false) || !api_->LockQueueControl(true)) return kNoQueueControl;
  int message = 0;
  if (code == OP_RESETINDEX) message = api_->ResetServerIndex(mac) ? 0 : txt::kResetIndexFailed;
  if (code == OP_DELSERVER) message = api_->DeleteServer(mac) ? 0 : txt::kDeleteServerFailed;
  if (message != 0) noteManagerRefusal(code, value);
  api_->LockQueueControl(false);
  return message;
}

}  // namespace webmon
