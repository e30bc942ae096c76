// PageTemplate: the page templates of the built-in web pages.
//
// A template is a text file (".htm", ".html" or ".txt") in which tags are replaced:
//   <QST>NAME</QST>          a token: a manager value, or a value of the job the request
//                            selected with "?hJob=" (nothing when none is selected or the
//                            job does not exist);
//   <QSS JOB_LIST>...</QSS>  a section: its body is repeated for every job of the queue
//                            in the collection's order, with each <QSR>NAME</QSR> in it
//                            replaced by that job's value.
// Tokens: MANAGERNAME, JOBNAME, JOBSTATUS, JOBTYPE, JOBTASKSTATUS, JOBHANDLE,
// JOBDESCRIPTION, JOBTASKCOUNT, JOBTASKCOMPLETED, JOBUSER, JOBCOMPUTER, JOBPRIORITY; the
// names JOBSUBMISSIONDATE, JOBSTARTDATE, JOBENDDATE, JOBLASTUPDATED and JOBDEPENDENTCOUNT
// are known and give nothing. Text without "<QS" is copied unchanged.
//
// Job values come from any client that submits a job, so in HTML templates every value is
// written HTML-escaped; text templates get the values as they are.
//
// A bad tag ends the rendering with a failure and an error text that names the line of
// the tag ("Bad Section Tag in line %d[: name]", "Bad Token Tag in line %d[: name]"); a
// "<QS" followed by any other letter fails without a text.
//
// Job values are read with the host's queue lock held; the object itself is used by one
// thread.
#pragma once

#include <cstdint>
#include <string>

class TheJobManager;
class WebPageHost;

// The text with & < > " ' written as HTML character references.
std::wstring HtmlEscape(const std::wstring& text);

class PageTemplate {
 public:
  // selectedJob: the job handle the request named (0xFFFFFFFF for none); html: escape
  // every value.
  PageTemplate(WebPageHost& host, uint32_t selectedJob, bool html);

  // Renders text into out (appending). False on a bad tag; Error() then says why (or is
  // empty).
  bool ParseTemplate(const std::wstring& text, std::wstring& out);
  const std::wstring& Error() const { return error_; }

  // Appends the section body once per job, under the queue lock.
  void RenderSection(const std::wstring& body, std::wstring& out);
  // Appends the token's value for the job (manager tokens need none; a job token without a
  // job gives nothing). False for an unknown name.
  bool RenderToken(const std::wstring& token, TheJobManager* job, std::wstring& out);

 private:
  WebPageHost& host_;
  uint32_t selected_;
  bool html_;
  std::wstring error_;
};
