// nrCMailNotify: one plain-text mail over SMTP.
//
// The sender speaks plain SMTP over one TCP connection, without authentication or
// encryption: greeting, HELO with this computer's name, the envelope, the header lines and
// the body as base64 of its UTF-8 bytes, the end of the data and QUIT. The subject travels
// as one RFC 2047 encoded word, so any text is safe there; the addresses are written as
// they are and are therefore refused when they could end a command or a header line.
//
// Replies of several lines are read whole. Every reply line is awaited for at most
// MailReplyTimeoutMs(); the body is written with a limit of 30000 ms. The connection is
// closed before SendMail returns, whatever happened.
#include <atomic>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "clientapi/mail/base64.h"
#include "clientapi/mail/mailsend.h"
#include "datamodel/jobs/mailnotify.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/timetext.h"
#include "foundation/core/wformat.h"
#include "transport/inetaddress.h"
#include "transport/machineinfo.h"
#include "transport/sockerr.h"
#include "transport/socket.h"

namespace {

std::atomic<uint32_t> gReplyTimeoutMs{30000};

constexpr uint32_t kBodyWriteMs = 30000;

bool IsEmpty(const wchar_t* text) { return text == nullptr || text[0] == 0; }

// The recipients of a list: the non-empty pieces between blanks and commas.
std::vector<std::wstring> SplitRecipients(const wchar_t* to) {
  std::vector<std::wstring> out;
  std::wstring piece;
  for (const wchar_t* p = to;; ++p) {
    if (*p == 0 || *p == L' ' || *p == L',') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
      if (*p == 0) break;
    } else {
      piece.push_back(*p);
    }
  }
  return out;
}

// Connects to the mail server: every address the name resolves to is tried in turn. A
// name that does not resolve fails with "host not found" (the mail must not go to some
// other machine); the last connection failure is thrown otherwise.
std::unique_ptr<TCPClient> ConnectMailServer(const wchar_t* server, uint16_t port) {
  const std::vector<GInetAddress> addresses = gResolveAll(server, port);
  if (addresses.empty()) throw static_cast<int>(WSAHOST_NOT_FOUND);
  int last = WSAHOST_NOT_FOUND;
  std::unique_ptr<TCPClient> client;
  for (size_t i = 0; i < addresses.size() && !client; ++i) {
    try {
      client = std::make_unique<TCPClient>(addresses[i]);
    } catch (int code) {
      last = code;
    }
  }
  if (!client) throw last;
  return client;
}

// Limits every receive on the socket, so that a reply line that never comes ends the
// read with a failure.
void LimitReplyWait(GSocket& socket) { socket.LimitReceiveWait(MailReplyTimeoutMs()); }

// One reply of the mail server: its code, or -1 when none arrived (time-out, closed
// connection, empty line). A reply may span several lines ("250-...", then "250 ..."): the
// continuation lines are read past, so the next command meets its own reply.
int ReadReply(GSocket& socket) {
  wchar_t line[128];
  for (;;) {
    const int n = socket.ReadLine(line, 128);
    if (n <= 0) return -1;
    const bool continued = n >= 4 && line[3] == L'-' && std::iswdigit(static_cast<wint_t>(line[0])) &&
                           std::iswdigit(static_cast<wint_t>(line[1])) && std::iswdigit(static_cast<wint_t>(line[2]));
    if (!continued) return static_cast<int>(std::wcstol(line, nullptr, 10));
  }
}

}  // namespace

bool IsSafeMailAddress(const wchar_t* address) {
  if (address == nullptr) return false;
  for (const wchar_t* p = address; *p != 0; ++p) {
    if (*p == L'\r' || *p == L'\n' || *p == L'<' || *p == L'>') return false;
  }
  return true;
}

uint32_t MailReplyTimeoutMs() { return gReplyTimeoutMs.load(); }

void SetMailReplyTimeoutMs(uint32_t ms) { gReplyTimeoutMs.store(ms); }

bool nrCMailNotify::SendMail(const wchar_t* to, const wchar_t* from, const wchar_t* subject,
                             const wchar_t* mailServer, const wchar_t* body, short port) {
  SetError(FC_ERR_NONE);
  SetGError(0);
  if (IsEmpty(to) || IsEmpty(from) || IsEmpty(mailServer) || !IsSafeMailAddress(to) || !IsSafeMailAddress(from)) {
    SetError(FC_ERR_INVALID_ARGUMENT);
    return false;
  }

  wchar_t helo[256];
  gGetMachineName(helo);
  if (helo[0] == 0) std::wcscpy(helo, L"localhost");

  std::unique_ptr<TCPClient> socket;
  bool sent = false;
  try {
    socket = ConnectMailServer(mailServer, static_cast<uint16_t>(port));
    socket->SetCodePage(kCodePageUtf8);
    socket->SetWait(true);
    LimitReplyWait(*socket);

    // A reply that is not the expected one ends the exchange; no reply at all (time-out
    // or closed connection) counts as a time-out.
    bool answered = true;
    auto expect = [&](std::initializer_list<int> codes) {
      const int status = ReadReply(*socket);
      if (status < 0) answered = false;
      for (int code : codes) {
        if (status == code) return true;
      }
      return false;
    };
    auto send = [&](const std::wstring& line) { socket->Write(line.c_str()); };

    ReadReply(*socket);  // whatever the greeting says, HELO decides

    bool ok = false;
    send(fc::WFormat(L"HELO %s\r\n", helo));
    if (expect({250})) {
      send(fc::WFormat(L"mail from:<%s>\r\n", from));
      ok = expect({250});
      for (const std::wstring& rcpt : SplitRecipients(to)) {
        if (!ok) break;
        send(fc::WFormat(L"rcpt to:<%s>\r\n", rcpt.c_str()));
        ok = expect({250, 251});
      }
    }
    if (ok) {
      send(L"data\r\n");
      ok = expect({354});
    }
    if (ok) {
      tag_GTIME now{};
      gGetLocalTime(&now);
      const std::string subjectWord = Base64Text(fc::WideToUtf8(subject != nullptr ? subject : L""), 0);
      send(fc::WFormat(L"X-Sender: %s\r\n", from));
      send(L"Mime-Version: 1.0\r\n");
      send(L"Content-Type: text/plain; charset=\"utf-8\"\r\n");
      send(L"Content-Transfer-Encoding: base64\r\n");
      send(L"Content-Class: urn:content-classes:message\r\n");
      send(fc::WFormat(L"To: %s\r\n", to));
      send(fc::WFormat(L"From: %s\r\n", from));
      send(fc::WFormat(L"Subject: =?utf-8?B?%S?=\r\n", subjectWord.c_str()));
      send(fc::WFormat(L"X-Mailer: <Meridane Quillstone Mail Service (%d.%d.%d.%d)>\r\n", now.day, now.month,
                       now.year, now.millisecond));
      send(L"\r\n");
      const std::string text = Base64Text(fc::WideToUtf8(body != nullptr ? body : L""), 1);
      if (!text.empty()) socket->Write(text.data(), static_cast<uint32_t>(text.size()), kBodyWriteMs);
      send(L"\r\n");
      send(L".\r\n");
      ok = expect({250});
    }
    if (ok) {
      send(L"quit\r\n");
      ReadReply(*socket);
      sent = true;
    } else if (!answered) {
      SetError(TranslateError(FC_SOCKET_TIMEOUT));
    }
  } catch (int code) {
    SetError(TranslateError(code));
    sent = false;
  }
  if (socket) socket->EndSocket();
  return sent;
}
