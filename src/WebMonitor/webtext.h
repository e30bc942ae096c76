// Output encoding of the web monitor: one function per place a text can land in a response.
//
// Every value that comes from a request or from the queue (names, descriptions, hosts,
// handles as typed) goes through one of these before it is written; nothing is written with a
// bare "%s". The texts are narrow UTF-8 byte strings, as the request parser and the client
// API's conversions deliver them.
//   html   element text, attribute values (in double or single quotes) and <textarea>:
//          & < > " ' become references, every character above 127 a numeric reference
//          "&#N;", so a response stays ASCII whatever charset its header names.
//   url    a query value: everything but A-Z a-z 0-9 - . _ ~ is written %XX.
//   js     text inside a single-quoted script string in an attribute: quotes, backslash and
//          the HTML specials become \xNN, which the HTML parser leaves for the script; the
//          character references of a UI text (&eacute;, &#20316;) become \uXXXX, so a dialog
//          shows the letter and not the reference.
//   cookie a cookie value: control characters, blank, " , ; \ % and bytes above 126 are
//          written %XX; cookieDecode reverses it. Only this program reads its cookies.
#pragma once

#include <string>

namespace webmon {

std::string html(const std::string& text);
std::string url(const std::string& text);
std::string js(const std::string& text);
std::string cookieEncode(const std::string& text);
std::string cookieDecode(const std::string& text);

// True when text holds a byte below 32 or 127 (CR, LF, TAB, NUL...).
bool hasControl(const std::string& text);
// The text for a line of the error log: each such byte written "?".
std::string printable(std::string text);

// A wide text as UTF-8; a null pointer gives "".
std::string utf8(const wchar_t* text);

// Compares two wide texts ignoring case: negative, 0 or positive.
int compareWideNoCase(const wchar_t* x, const wchar_t* y);

}  // namespace webmon
