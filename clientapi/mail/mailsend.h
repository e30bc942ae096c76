// Helpers of the mail sender nrCMailNotify (datamodel/jobs/mailnotify.h): which address
// texts may reach SMTP commands and headers, and how long the sender waits for a reply.
#pragma once

#include <cstdint>

// Whether an address text (one address, or a list separated by blanks and commas) can be
// written into "mail from:<...>", "rcpt to:<...>" and the header lines: it holds no CR,
// LF, '<' or '>'. Such characters would end the command or the header line and let the
// text add commands, recipients or headers of its own. Null is not safe.
bool IsSafeMailAddress(const wchar_t* address);

// The longest wait for one reply line of the mail server (ms; 30000 unless set). A server
// that stops answering ends the exchange with a time-out instead of holding the sender.
uint32_t MailReplyTimeoutMs();
void SetMailReplyTimeoutMs(uint32_t ms);
