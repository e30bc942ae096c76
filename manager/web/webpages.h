// WebRequestHandler: the manager's built-in web pages, served on its command port.
//
// The manager's session recognises a browser by the first bytes of a connection and hands
// the connection to a handler (HandleHttpRequest). The handler reads each request head
// (at most 10240 bytes, within 30 seconds), answers it and, when the browser asked for
// "Connection: Keep-Alive", goes on with the next request on the same connection.
//
// Only GET is served; another method is answered "501 Not Implemented". The path names a
// file below the host's html folder ("/" is "index.html"); its components are separated by
// "/" or "\". A path with an empty, "." or ".." component (or any component beginning with
// "."), a colon or a control character, or one that resolves (through links) to a place
// outside the folder, is refused with "400 Bad Request" (a path over 255 characters with
// "414 URI Too Long"), so no request reaches a file outside the folder. A
// missing, unreadable or empty file gives "404 Resource not found". ".htm", ".html" and
// ".txt" files are page templates (PageTemplate), rendered for the job named by "?hJob="
// in the request target; a template with a bad tag gives "501 Bad Template" with the error
// text. Other files are sent byte for byte with the content type of their extension.
// After an error answer the connection ends.
//
// With a redirection address set on the host, every connection gets "302 Found" with a
// Location header instead.
//
// Read failures and time-outs end the connection without an answer; a request head over
// the limit is answered "414 URI Too Long" when its request line alone does not end within
// it, else "431 Request Header Fields Too Large", and the connection ends.
// The handler runs on the session's thread and uses the connection alone; it takes the
// host's queue lock only while it reads job values.
#pragma once

#include <cstdint>
#include <string>

class GSocket;
class WebPageHost;

class WebRequestHandler {
 public:
  static constexpr size_t kRequestLimit = 10240;     // bytes of one request head
  static constexpr uint32_t kRequestWaitMs = 30000;  // for one whole request head
  static constexpr uint32_t kWriteWaitMs = 30000;
  static constexpr size_t kDrainLimit = 1 << 20;  // request bytes dropped after a refusal

  // peer: the peer address text for the log.
  WebRequestHandler(WebPageHost& host, GSocket& connection, std::wstring peer);
  WebRequestHandler(const WebRequestHandler&) = delete;
  WebRequestHandler& operator=(const WebRequestHandler&) = delete;

  // Serves requests until the connection is not kept alive, fails or times out.
  void HandleHttpRequest();

  // The status line and headers: Content-Length, Content-Type, Date (now, UTC), Server,
  // the extra lines (each ending with CR LF) when given, and the blank line. Throws the
  // socket error (int) when the write fails.
  void SendHttpHeader(const wchar_t* status, const wchar_t* contentType, const wchar_t* extra, uint32_t length);
  // Reads the request, then answers "302 Found" with the redirection address.
  void SendRedirect();
  // The file the request head names: false (refused) when there is no GET request line or
  // the path may not be served; otherwise file is the path below the html folder (the
  // resolved path when the file exists).
  bool ParseGetPath(const std::string& request, std::wstring& file);

 private:
  // One request head into request; false when the connection ended, failed, timed out or
  // sent more than kRequestLimit bytes without ending the head (overLong_ then set). Bytes
  // after the head stay for the next request.
  bool ReadRequest(std::string& request);
  // Answers one request; true when the connection goes on (keep-alive).
  bool Serve(const std::string& request);
  void SendEmpty(const wchar_t* status);
  // Ends our side after an answer that ends the connection, dropping the request bytes
  // that have already arrived.
  void EndAfterAnswer();
  // Whether the queue holds the job (under the queue lock).
  bool JobExists(uint32_t handle);
  // 404 with a short page naming the job asked for.
  void SendNoSuchJob(const std::wstring& asked);
  void Send(const std::string& bytes);
  void LogText(int level, const std::wstring& text);

  WebPageHost& host_;
  GSocket& connection_;
  std::wstring peer_;
  std::string pending_;  // received bytes not yet part of a request
  bool pathTooLong_ = false;  // the last path ParseGetPath refused was over its limit
  bool overLong_ = false;     // ReadRequest ended on a head over kRequestLimit
};

// The "Date" header value of a wall-clock time (ms since 1970 UTC):
// "Wed, 05 Mar 2014 07:08:09 GMT".
std::wstring HttpDate(int64_t wallMs);
