// The built-in web pages: reading requests, choosing the file, rendering templates and
// answering.
#include "manager/web/webpages.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <utility>
#include <vector>

#include "foundation/archive/jobnames.h"
#include "foundation/core/globallog.h"
#include "foundation/core/sync.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/files.h"
#include "manager/joblist.h"
#include "manager/web/pagetemplate.h"
#include "manager/web/webhost.h"
#include "platform/clock/clock.h"
#include "transport/readiness.h"
#include "transport/sockerr.h"
#include "transport/socket.h"

namespace {

// Answers a browser's requests on one connection. HandleHttpRequest loops: ReadRequest cuts one
// head out of pending_, and Serve turns it into an answer and returns whether to go on. Serve gets
// the file from ParseGetPath, renders it through PageTemplate when its extension marks a template,
// and sends the header before the body. pending_ outlives each request, so bytes received early
// wait for the next round. A failed write is thrown as an int and leaves Serve at whatever point
// it had reached, to be caught in HandleHttpRequest or SendRedirect.
constexpr size_t kPathLimit = 255;
// Names a charset for the bodies built here, unlike the plain types in the table below.
constexpr const wchar_t* kErrorType = L"text/html; charset=iso8859-1";

struct ContentType {
  const wchar_t* extension;
  // Serve escapes values only when this text equals "text/html" exactly, so adding a charset to
  // the htm or html entry would turn escaping off.
  const wchar_t* type;
  // True sends the file through decoding, rendering and encoding; false sends its bytes untouched,
  // as images and archives need.
  bool isTemplate;
};

// By file extension, compared exactly; a file whose extension is not listed is sent as
// text/plain.
const ContentType kContentTypes[] = {
    {L"pdf", L"application/pdf", false},
    {L"ai", L"application/postscript", false},
    {L"eps", L"application/postscript", false},
    {L"ps", L"application/postscript", false},
    {L"gz", L"application/x-gzip", false},
    {L"class", L"application/x-java-class", false},
    {L"js", L"application/x-javascript", false},
    {L"tar", L"application/x-tar", false},
    {L"zip", L"application/zip", false},
    {L"mp3", L"audio/mpeg", false},
    {L"wav", L"audio/wav", false},
    {L"bmp", L"image/bmp", false},
    {L"gif", L"image/gif", false},
    {L"jpeg", L"image/jpeg", false},
    {L"jpg", L"image/jpeg", false},
    {L"tif", L"image/tiff", false},
    {L"tiff", L"image/tiff", false},
    {L"htm", L"text/html", true},
    {L"html", L"text/html", true},
    {L"txt", L"text/plain", true},
    {L"java", L"text/x-java-source", false},
    {L"css", L"text/css", false},
};
const ContentType kUnknownType = {L"", L"text/plain", false};

// Only the text after the last dot counts: "a.tar.gz" is looked up as "gz". A dot before the last
// slash belongs to a folder, so "v1.2/readme" has no extension. The result refers to a static
// table and stays valid for the caller.
const ContentType& TypeOf(const std::wstring& file) {
  const size_t slash = file.find_last_of(L'/');
  const size_t dot = file.find_last_of(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return kUnknownType;
  const std::wstring extension = file.substr(dot + 1);
  for (const ContentType& t : kContentTypes) {
    if (extension == t.extension) return t;
  }
  return kUnknownType;
}

// The end of the request head (just after its blank line), or npos.
size_t HeadEnd(const std::string& bytes) {
  const size_t crlf = bytes.find("\r\n\r\n");
  const size_t lf = bytes.find("\n\n");
  size_t end = std::string::npos;
  if (crlf != std::string::npos) end = crlf + 4;
  // The earlier blank line wins, whichever form it has. In "A\n\nB\r\n\r\n" the LF pair ends at 3
  // and the CR LF pair at 8, so the head is the first 3 bytes and the rest stays for the next
  // request.
  if (lf != std::string::npos && (end == std::string::npos || lf + 2 < end)) end = lf + 2;
  return end;
}

std::string RequestLine(const std::string& request) {
  // Without a line feed, find gives npos and the whole text is taken as the line.
  std::string line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t k = 0;
    // The casts matter: tolower is undefined for negative values, which a plain char above 0x7F
    // may have.
    while (k < part.size() && std::tolower(static_cast<unsigned char>(text[i + k])) ==
                                  std::tolower(static_cast<unsigned char>(part[k]))) {
      ++k;
    }
    if (k == part.size()) return true;
  }
  return false;
}

// Whether one component of a requested path may name a file or folder of the html folder.
bool ComponentAllowed(const std::wstring& part) {
  if (part.empty() || part[0] == L'.') return false;  // "", ".", ".." and hidden names
  for (wchar_t c : part) {
    if (c < 0x20 || c == 0x7F || c == L':') return false;
  }
  return true;
}

// The resolved path (links followed); false when it does not exist.
bool Resolve(const std::wstring& path, std::string& out) {
  char buffer[PATH_MAX];
  if (::realpath(fc::WideToUtf8(path).c_str(), buffer) == nullptr) return false;
  out = buffer;
  return true;
}

}  // namespace

std::wstring HttpDate(int64_t wallMs) {
  static const wchar_t* const kDays[] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
  static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                           L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  // Whole seconds only: 1999 ms becomes 1 s.
  const time_t seconds = static_cast<time_t>(wallMs / 1000);
  struct tm t {};
  gmtime_r(&seconds, &t);
  // The names come from the tables above, so the process locale cannot change them. tm_year counts
  // from 1900 (114 prints as 2014), and the remainders keep both indexes inside their tables.
  return fc::WFormat(L"%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday, kMonths[t.tm_mon % 12],
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// Host and connection are held by reference and must outlive the handler.
WebRequestHandler::WebRequestHandler(WebPageHost& host, GSocket& connection, std::wstring peer)
    : host_(host), connection_(connection), peer_(std::move(peer)) {}

void WebRequestHandler::LogText(int level, const std::wstring& text) {
  nrSysLog* log = host_.Log();
  // The text is passed as an argument, never as the format, because it can contain percent signs
  // taken from a request.
  if (log != nullptr) log->Log(level, L"%s", text.c_str());
}

void WebRequestHandler::HandleHttpRequest() {
  // Tested once, before the loop: a connection that has started serving pages is not redirected
  // later.
  if (!host_.RedirectAddress().empty()) {
    SendRedirect();
    return;
  }
  LogText(LOG_DEBUG, fc::WFormat(L"HTTP Request from %s", peer_.c_str()));
  try {
    for (;;) {
      std::string request;
      if (!ReadRequest(request)) {
        // Too long to be one of our requests: the browser learns which part was too long
        // (the request line, or the header lines after it) before the connection ends.
        if (overLong_) {
          // ReadRequest leaves pending_ untouched when it refuses a head, so a missing line feed
          // here means that the request line itself never ended.
          SendEmpty(pending_.find('\n') == std::string::npos ? L"414 URI Too Long"
                                                              : L"431 Request Header Fields Too Large");
          EndAfterAnswer();
        }
        return;
      }
      if (!Serve(request)) return;
    }
  } catch (int) {
    // The connection failed while answering: it ends here.
  }
}

bool WebRequestHandler::ReadRequest(std::string& request) {
  // One deadline covers the whole head; a browser sending a byte at a time does not extend it.
  const uint64_t deadline = fc::clock::MonotonicMs() + kRequestWaitMs;
  for (;;) {
    // Looked for before any read, so a request that arrived together with the previous one is
    // answered without waiting on the socket.
    const size_t end = HeadEnd(pending_);
    if (end != std::string::npos && end <= kRequestLimit) {
      request = pending_.substr(0, end);
      pending_.erase(0, end);
      return true;
    }
    // Also catches a complete head that is too long. Reads add at most 256 bytes, so pending_
    // stops growing at 10496 bytes or less.
    if (pending_.size() > kRequestLimit) {
      overLong_ = true;
      return false;
    }
    const uint64_t now = fc::clock::MonotonicMs();
    if (now >= deadline || !connection_.Valid()) return false;
    const int slice = static_cast<int>(fc::clock::RealWaitSliceMs(deadline - now));
    const int ready = gWaitReadable(connection_.Socket(), nullptr, slice);
    if (ready < 0 && errno != EINTR) return false;
    // Neither an elapsed slice nor an interrupted wait is a time-out; the check against the
    // deadline above decides that.
    if (ready <= 0) continue;
    char buffer[256];
    const int n = connection_.Read(buffer, sizeof buffer);
    // Zero bytes from a readable socket means that the other side has closed.
    if (n == 0) return false;
    if (n < 0) {
      const int32_t code = gGetLastSocketError();
      if (code == WSAEWOULDBLOCK || code == WSAEINTR) continue;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void WebRequestHandler::EndAfterAnswer() {
  // Our side ends after the answer; the request bytes that have already arrived are read
  // and dropped, so that closing does not reset the connection before the browser has
  // read the answer.
  ::shutdown(connection_.Socket(), SHUT_WR);
  char buffer[4096];
  // The zero wait takes only what is already there. The limit stops a browser that keeps sending;
  // the last read may pass it by up to 4095 bytes.
  for (size_t dropped = 0; dropped < kDrainLimit && gWaitReadable(connection_.Socket(), nullptr, 0) > 0;) {
    const int n = connection_.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

bool WebRequestHandler::ParseGetPath(const std::string& request, std::wstring& file) {
  file.clear();
  const std::string line = RequestLine(request);
  if (line.compare(0, 4, "GET ") != 0) return false;
  // The search starts after "GET ", so "GET /a/b.htm?hJob=5 HTTP/1.1" yields "/a/b.htm".
  const size_t stop = line.find_first_of(" ?", 4);
  std::wstring path;
  fc::CodePageToWide(static_cast<uint32_t>(connection_.CodePage()), line.data() + 4,
                     (stop == std::string::npos ? line.size() : stop) - 4, path);
  // Only one slash is removed: "//x" keeps an empty first component and is refused below.
  if (!path.empty() && path[0] == L'/') path.erase(0, 1);
  // Counted in decoded characters without the leading slash. Assigned on both outcomes, so an
  // earlier refusal on this connection does not linger.
  pathTooLong_ = path.size() > kPathLimit;
  if (pathTooLong_) return false;
  if (path.empty()) path = L"index.html";

  std::wstring relative;
  size_t at = 0;
  for (;;) {
    const size_t cut = path.find_first_of(L"/\\", at);
    // Each component is checked before it is joined with "/": "docs\a.htm" becomes "docs/a.htm",
    // while "docs/" ends in an empty component and is refused.
    const std::wstring part = path.substr(at, cut == std::wstring::npos ? std::wstring::npos : cut - at);
    if (!ComponentAllowed(part)) return false;
    relative += (relative.empty() ? L"" : L"/") + part;
    if (cut == std::wstring::npos) break;
    at = cut + 1;
  }

  const std::wstring folder = host_.HtmlFolder();
  file = folder + relative;  // plain concatenation: nothing in the request replaces the folder
  std::string base;
  std::string resolved;
  // When the file does not exist it cannot be resolved; the joined path is kept and Serve's read
  // then gives the 404.
  if (Resolve(folder, base) && Resolve(file, resolved)) {
    // The added "/" makes the match end at a folder boundary: with base "/srv/html",
    // "/srv/html2/x" does not pass.
    if (resolved.compare(0, base.size() + 1, base + "/") != 0) {
      file.clear();
      return false;  // a link leads out of the folder
    }
    // Serve reads the path that was checked, and the content type follows the link's target rather
    // than the link's name.
    file = fc::Utf8ToWide(resolved);
  }
  return true;
}

void WebRequestHandler::Send(const std::string& bytes) {
  if (!bytes.empty()) connection_.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), kWriteWaitMs);
}

void WebRequestHandler::SendHttpHeader(const wchar_t* status, const wchar_t* contentType, const wchar_t* extra,
                                       uint32_t length) {
  // The length counts bytes, so callers encode the body before they send the header.
  std::wstring head = fc::WFormat(L"HTTP/1.1 %s\r\nContent-Length: %u\r\nContent-Type: %s\r\nDate: %s\r\nServer: %s\r\n",
                                  status, length, contentType, HttpDate(fc::clock::WallMs()).c_str(),
                                  L"quillstoneHttp/2.2");
  if (extra != nullptr) head += extra;
  head += L"\r\n";
  std::string bytes;
  fc::WideToCodePage(static_cast<uint32_t>(connection_.CodePage()), head.data(), head.size(), bytes);
  Send(bytes);
}

void WebRequestHandler::SendEmpty(const wchar_t* status) { SendHttpHeader(status, kErrorType, nullptr, 0); }

bool WebRequestHandler::JobExists(uint32_t handle) {
  if (handle == 0xFFFFFFFFu) return false;
  SimpleLockGuard lock(host_.QueueLock());
  // The pointer is only compared while the lock is held and never leaves. The job may still go
  // before the page is rendered; its tokens then give nothing.
  return host_.JobList().FindJob(handle) != nullptr;
}

void WebRequestHandler::SendNoSuchJob(const std::wstring& asked) {
  LogText(LOG_DEBUG, fc::WFormat(L"HTTP request for job %s, which is not in the queue.", asked.c_str()));
  // The asked text comes straight from the request line, hence the escaping.
  const std::wstring page = L"<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>\r\n<p>No job " +
                            HtmlEscape(asked) + L" in the queue.</p></body></html>\r\n";
  std::string body;
  fc::WideToCodePage(static_cast<uint32_t>(connection_.CodePage()), page.data(), page.size(), body);
  SendHttpHeader(L"404 Not Found", kErrorType, L"Connection: close\r\n", static_cast<uint32_t>(body.size()));
  Send(body);
}

void WebRequestHandler::SendRedirect() {
  try {
    std::string request;
    ReadRequest(request);  // what the browser sent is not needed
    std::wstring address = host_.RedirectAddress();
    // The address goes into a header line: it ends at the first control character.
    for (size_t i = 0; i < address.size(); ++i) {
      if (address[i] < 0x20 || address[i] == 0x7F) {
        // A CR LF left in the address would end the Location line, and the rest would be read as
        // further headers.
        address.resize(i);
        break;
      }
    }
    nrSysLog* log = host_.Log();
    if (log != nullptr) log->LogRes(LOG_DEBUG, 1216, address);
    // The escaped form is for the page only; the Location header needs the address as it is.
    const std::wstring shown = HtmlEscape(address);
    const std::wstring page = L"<html><head><title>302 Found</title></head><body><h1>Found</h1>\r\n<p>quillstone 1.0: "
                              L"Redirecting to: <a href=\"" + shown + L"\">" + shown + L"</a></p></body></html>\r\n";
    std::string body;
    const uint32_t codePage = static_cast<uint32_t>(connection_.CodePage());
    fc::WideToCodePage(codePage, page.data(), page.size(), body);
    // The formatted temporary lives until the call returns, so passing its c_str() is valid.
    SendHttpHeader(L"302 Found", kErrorType, fc::WFormat(L"Location: %s\r\n", address.c_str()).c_str(),
                   static_cast<uint32_t>(body.size()));
    Send(body);
  } catch (int) {
  }
}

bool WebRequestHandler::Serve(const std::string& request) {
  const std::string line = RequestLine(request);
  uint32_t selected = 0xFFFFFFFFu;
  std::wstring askedJob;
  const size_t query = line.find("?hJob=");
  if (query != std::string::npos) {
    const std::string rest = line.substr(query + 6);
    // The value ends at a space, "&" or "#": "?hJob=12&x=1 HTTP/1.1" gives "12".
    askedJob = fc::Utf8ToWide(rest.substr(0, rest.find_first_of(" &#")));
    selected = nrStringToJob(askedJob.c_str(), false);
  }
  // Searches the whole head, so neither the header's position nor its letter case matters.
  const bool keepAlive = ContainsNoCase(request, "connection: keep-alive");

  std::wstring file;
  if (!ParseGetPath(request, file)) {
    // Only GET is implemented; a path that may not be served is a bad request (one that
    // is too long to be any of ours: a URI too long).
    if (line.compare(0, 4, "GET ") != 0) {
      SendEmpty(L"501 Not Implemented");
    } else {
      SendEmpty(pathTooLong_ ? L"414 URI Too Long" : L"400 Bad Request");
    }
    return false;
  }
  LogText(LOG_DEBUGEX, fc::WFormat(L"HTTP Get %s", file.c_str()));
  std::string content;
  // Read before the job is looked up: when both are missing, the browser is told about the file.
  if (!gReadRegularFile(file.c_str(), content)) {
    SendEmpty(L"404 Resource not found");
    return false;
  }
  // A page asked for one job whose handle names no job in the queue is not shown with
  // empty fields: the browser learns that the job is not there.
  if (query != std::string::npos && !JobExists(selected)) {
    SendNoSuchJob(askedJob);
    return false;
  }
  const ContentType& type = TypeOf(file);
  if (type.isTemplate) {
    const uint32_t codePage = static_cast<uint32_t>(connection_.CodePage());
    std::wstring text;
    fc::CodePageToWide(codePage, content.data(), content.size(), text);
    PageTemplate page(host_, selected, std::wcscmp(type.type, L"text/html") == 0);
    std::wstring rendered;
    // Nothing has been sent yet, so a bad tag found late in the page can still change the status
    // line.
    if (!page.ParseTemplate(text, rendered)) {
      const std::string error = fc::WideToUtf8(page.Error());
      SendHttpHeader(L"501 Bad Template", kErrorType, nullptr, static_cast<uint32_t>(error.size()));
      Send(error);
      return false;
    }
    content.clear();
    fc::WideToCodePage(codePage, rendered.data(), rendered.size(), content);
  }
  // The Connection header must agree with the value returned below, which decides whether the loop
  // reads another request.
  SendHttpHeader(L"200 OK", type.type, keepAlive ? L"Connection: Keep-Alive\r\n" : L"Connection: close\r\n",
                 static_cast<uint32_t>(content.size()));
  Send(content);
  return keepAlive;
}
