#!/usr/bin/python3
# A real SMTP server on a free loopback port, for the mail tests.
#
# Prints "PORT <n>" once it listens, then one line per accepted message with six fields
# separated by blanks, each the hexadecimal form of its UTF-8 text: the HELO name, the
# envelope sender, the accepted recipients joined by ",", the message as received, and
# the subject and body as a mail reader decodes them. Recipients named on the command
# line are refused with 550. Ends when its standard input is closed.
import asyncio
import email
import email.header
import email.policy
import sys

from aiosmtpd.smtp import SMTP


def hexed(text):
    return text.encode("utf-8").hex() or "-"


class Sink:
    def __init__(self, refused):
        self.refused = refused

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or b""
        message = email.message_from_bytes(raw, policy=email.policy.default)
        subject = str(message.get("Subject", ""))
        body = message.get_content() if not message.is_multipart() else ""
        fields = [session.host_name or "", envelope.mail_from or "", ",".join(envelope.rcpt_tos),
                  raw.decode("utf-8", "replace"), subject, body]
        print(" ".join(hexed(f) for f in fields), flush=True)
        return "250 OK"


async def main():
    loop = asyncio.get_running_loop()
    sink = Sink(set(sys.argv[1:]))
    server = await loop.create_server(lambda: SMTP(sink, hostname="sink.test"), "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
