// The stop of a parse: a program that is stopping must not wait for the parse of a large
// document that a client sent.
//
// nrXmlParseStop is handed to a parse (nrParsePlainXml, nrParseXmlWithinDepth, and the
// document layer's parses of received text). The parse counts its steps (each node, each
// element's start) and asks the stop's question every kXmlStepsPerStopAsk steps; once the
// answer is yes the parse ends as a failure, keeping no node, and Stopped() says why. A
// parse costs a few microseconds per node, so the question comes every millisecond or so.
// The steps are nodes: the one node being read when the stop comes (a text, comment or
// attribute value, at most as long as the document) is read to its end first.
//
// nrXmlStopScope asks the question of every parse of received text on its thread while it
// lives (nrXml::Parse): the manager's client sessions and the gateway's parses of client
// documents install one with their program's stop. Files and a kept document's own text are
// never stopped: a stop must not make the program's stored state unreadable.
#pragma once

#include <functional>
#include <utility>

constexpr unsigned kXmlStepsPerStopAsk = 256;

class nrXmlParseStop {
 public:
  // A stop that is never asked for.
  nrXmlParseStop() = default;
  // asked answers whether the parse must end; it is called from the parsing thread.
  explicit nrXmlParseStop(std::function<bool()> asked) : asked_(std::move(asked)) {}

  // One step of the parse: true when the parse must end (from then on, always true).
  bool Step() {
    if (stopped_) return true;
    if (!asked_ || ++steps_ % kXmlStepsPerStopAsk != 0) return false;
    stopped_ = asked_();
    return stopped_;
  }
  // Whether a parse ended at this stop.
  bool Stopped() const { return stopped_; }

 private:
  std::function<bool()> asked_;
  unsigned steps_ = 0;
  bool stopped_ = false;
};

// While it lives, the parses of received text on the constructing thread end once asked
// answers yes. Scopes nest; the innermost one counts.
class nrXmlStopScope {
 public:
  explicit nrXmlStopScope(std::function<bool()> asked);
  ~nrXmlStopScope();
  nrXmlStopScope(const nrXmlStopScope&) = delete;
  nrXmlStopScope& operator=(const nrXmlStopScope&) = delete;

  // A stop for one parse on this thread: the innermost scope's question, or none.
  static nrXmlParseStop ForThisThread();

 private:
  std::function<bool()> asked_;
  nrXmlStopScope* outer_;
};
