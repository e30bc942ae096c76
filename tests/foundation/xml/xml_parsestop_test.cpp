// A parse given a stop: it asks the stop's question every kXmlStepsPerStopAsk steps and ends
// at the first yes, keeping no node, in either parse (the quick one and TinyXML's); a stop
// that comes while a large document is read ends the parse long before the whole document
// would have been read; the layer's parses of received text take the stop of their thread's
// scope, and a file or a kept document is read whole under a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/xml/depthparse.h"
#include "foundation/xml/nrxml.h"
#include "foundation/xml/parsestop.h"
#include "foundation/xml/plainparse.h"
#include "tests/foundation/xml/recordinglog.h"

namespace {

using Clock = std::chrono::steady_clock;

// A document of count elements with an attribute and a text each; in TinyXML's form (a CDATA
// section at its end) the quick parse reads it all before it declines it.
std::string Large(int count, bool tinyXmlForm) {
  std::string text = "<r>";
  for (int i = 0; i < count; ++i) text += "<a b=\"" + std::to_string(i) + "\">t</a>";
  if (tinyXmlForm) text += "<![CDATA[x]]>";
  return text + "</r>";
}

// The parses a program runs on received text: the quick one, TinyXML's, and the document's.
enum class Parser { kPlain, kDepth, kDocument };

bool ParseWith(Parser parser, const std::string& text, nrXmlParseStop& stop) {
  switch (parser) {
    case Parser::kPlain: {
      TiXmlDocument document;
      const bool read = nrParsePlainXml(text.c_str(), document, kXmlNestingLimit, &stop) != nullptr;
      EXPECT_EQ(document.FirstChild() == nullptr, !read);
      return read;
    }
    case Parser::kDepth: {
      // As TinyXML's, the parse gives the position after the last node, null at the end.
      TiXmlDocument document;
      nrParseXmlWithinDepth(document, text.c_str(), TIXML_ENCODING_UTF8, kXmlNestingLimit, nullptr, &stop);
      EXPECT_EQ(document.FirstChild() == nullptr, document.Error());
      return !document.Error();
    }
    case Parser::kDocument: {
      nrXmlDocument document;
      const bool read = document.Parse(text.c_str(), stop) != nullptr;
      EXPECT_EQ(document.FirstChild() == nullptr, !read);
      EXPECT_EQ(document.Stopped(), stop.Stopped());
      return read;
    }
  }
  return false;
}

const char* Name(Parser parser) {
  return parser == Parser::kPlain ? "quick parse" : parser == Parser::kDepth ? "TinyXML's parse" : "document";
}

// A stop that says yes at its yesAt-th question ends the parse there: it is asked no more,
// and nothing of the document is kept. A stop that never says yes is asked all through the
// document, which then reads whole.
TEST(XmlParseStop, EndsAtTheFirstYesKeepingNothing) {
  constexpr int kElements = 20000;
  for (const bool tinyXmlForm : {false, true}) {
    const std::string text = Large(kElements, tinyXmlForm);
    for (const Parser parser : {Parser::kPlain, Parser::kDepth, Parser::kDocument}) {
      if (parser == Parser::kPlain && tinyXmlForm) continue;  // declined whatever the stop
      const std::string what = std::string(Name(parser)) + (tinyXmlForm ? ", TinyXML's form" : ", plain");
      int asked = 0;
      nrXmlParseStop never([&] {
        ++asked;
        return false;
      });
      EXPECT_TRUE(ParseWith(parser, text, never)) << what;
      EXPECT_FALSE(never.Stopped()) << what;
      // Each element is a step at least.
      EXPECT_GE(asked, kElements / static_cast<int>(kXmlStepsPerStopAsk)) << what;

      for (const int yesAt : {1, 3, asked / 2}) {
        int questions = 0;
        nrXmlParseStop stop([&] { return ++questions == yesAt; });
        EXPECT_FALSE(ParseWith(parser, text, stop)) << what << ", yes at " << yesAt;
        EXPECT_TRUE(stop.Stopped()) << what;
        EXPECT_EQ(questions, yesAt) << what;
      }
    }
  }
}

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// A stop asked for from another thread while a large document is read: the parse ends soon
// after, long before the time the whole document takes to read (measured first, on the same
// document), whichever parse reads it.
TEST(XmlParseStop, AStopFromAnotherThreadEndsALargeParsePromptly) {
  for (const bool tinyXmlForm : {false, true}) {
    const std::string text = Large(200000, tinyXmlForm);
    nrXmlParseStop never;
    nrXmlDocument whole;
    const auto start = Clock::now();
    ASSERT_TRUE(whole.Parse(text.c_str(), never) != nullptr);
    const double wholeSeconds = Seconds(start, Clock::now());
    whole.Clear();

    std::atomic<bool> stopping{false};
    std::promise<void> begun;
    bool told = false;
    nrXmlParseStop stop([&] {
      if (!told) {
        told = true;
        begun.set_value();
      }
      return stopping.load();
    });
    Clock::time_point asked;
    std::thread stopper([&] {
      begun.get_future().wait();
      asked = Clock::now();
      stopping = true;
    });
    nrXmlDocument document;
    EXPECT_EQ(document.Parse(text.c_str(), stop), nullptr);
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_TRUE(document.Stopped());
    EXPECT_EQ(document.FirstChild(), nullptr);
    const double afterStop = Seconds(asked, ended);
    std::printf("%s: whole parse %.3f s, ended %.4f s after the stop\n", tinyXmlForm ? "TinyXML's form" : "plain",
                wholeSeconds, afterStop);
    EXPECT_LT(afterStop, wholeSeconds / 4);
  }
}

// nrXml's parses of received text (bytes and wide text) take the stop of the innermost scope
// of their thread, and log that they stopped; other threads, a parse after the scope, a file
// and a compact document's own text are not stopped.
TEST(XmlParseStop, TheLayersParsesTakeTheirThreadsScope) {
  RecordingLog log;
  const std::string text = Large(2000, false);
  const std::wstring wide(text.begin(), text.end());
  // A name of this process's own: the same test may run in another process at the same time.
  const std::string path = ::testing::TempDir() + "parsestop." + std::to_string(::getpid()) + ".xml";
  std::ofstream(path) << text;
  const std::wstring widePath(path.begin(), path.end());
  nrXml kept;
  ASSERT_TRUE(kept.Parse(text.c_str()));
  kept.Compact();
  ASSERT_TRUE(kept.IsCompact());
  {
    nrXmlStopScope stopping([] { return true; });
    nrXml xml;
    EXPECT_FALSE(xml.Parse(text.c_str()));
    EXPECT_TRUE(xml.NoChildren());
    EXPECT_FALSE(xml.Parse(wide.c_str()));
    EXPECT_TRUE(xml.NoChildren());
    {
      nrXmlStopScope inner([] { return false; });
      EXPECT_TRUE(xml.Parse(text.c_str()));
    }
    EXPECT_FALSE(xml.Parse(text.c_str()));
    // A small document is read before the first question.
    EXPECT_TRUE(xml.Parse("<r><a/></r>"));
    bool otherThreadRead = false;
    std::thread([&] { otherThreadRead = nrXml().Parse(text.c_str()); }).join();
    EXPECT_TRUE(otherThreadRead);
    EXPECT_TRUE(xml.OpenRead(widePath.c_str()));
    xml.Close();
    EXPECT_NE(kept.FindPath(L"/r/a"), nullptr);
  }
  nrXml after;
  EXPECT_TRUE(after.Parse(text.c_str()));
  std::remove(path.c_str());
  const std::wstring stopped = L"An XML document was not read whole: the program is stopping.";
  EXPECT_EQ(log.At(LOG_INFO), std::vector<std::wstring>(3, stopped));
}

}  // namespace
