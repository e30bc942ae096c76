// nrCMailNotify: the mail sender through which the manager mails a job's alerts.
//
// Declared here for the data model, which names it; the sending itself (one plain-text
// mail over SMTP) belongs to the client programming interface, which defines SendMail.
#pragma once

#include "foundation/system/dozad.h"

class nrCMailNotify : public doZad {
 public:
  nrCMailNotify() = default;
  nrCMailNotify(const nrCMailNotify&) = default;
  nrCMailNotify& operator=(const nrCMailNotify&) = default;
  ~nrCMailNotify() override = default;

  // Sends one mail to the server and port; `to` may hold several recipients separated by
  // blanks or commas. False when to, from or the server is empty, when the server does
  // not accept the mail, or when the connection fails (the socket error is then kept as
  // this object's error).
  virtual bool SendMail(const wchar_t* to, const wchar_t* from, const wchar_t* subject,
                        const wchar_t* mailServer, const wchar_t* body, short port);
};
