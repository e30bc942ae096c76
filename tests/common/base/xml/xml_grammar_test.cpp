// The accepted XML language: one table of inputs with their validity and either the trace of
// parser callbacks or the error message logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../capturing_router.h"
#include "xml/XmlEntities.h"
#include "xml/XmlParserProtocol.h"

using namespace Conduit;

namespace {

// Records every callback as a short word, so a whole parse reads as one line.
class Trace : public XmlParserProtocol {
public:
  // Holds the words of a whole parse, joined by single blanks and never cleared, so a test needs a
  // fresh Trace for each input whose trace it compares.
  std::string out;
  bool xmlVersion(const std::string& v) override { return add("ver(" + v + ")"); }
  bool docType(const std::string& n) override { return add("doctype(" + n + ")"); }
  // The tag is left open in the trace: attributes follow as words of their own, and then either >
  // or />. So <a x="1"/> reads "<a @x=[1] />", while <a></a> reads "<a > </a>".
  bool startElement(const std::string& n) override { return add("<" + n); }
  bool endEmptyElement() override { return add("/>"); }
  bool closeStartTag() override { return add(">"); }
  bool endElement(const std::string& n) override { return add("</" + n + ">"); }
  bool attribute(const std::string& n, const std::string& v) override { return add("@" + n + "=[" + v + "]"); }
  bool appendText(const std::string& t) override { return add("text[" + t + "]"); }
  bool setCharacterData(const std::string& t) override { return add("cdata[" + t + "]"); }

private:
  // Puts a blank before each word except the first. The constant true tells the parser to go on,
  // so every recorded callback accepts; a subclass stops the parse by returning false from its own
  // override.
  bool add(const std::string& s) {
    if (!out.empty()) out += ' ';
    out += s;
    return true;
  }
};

// Wraps innermost in levels - 1 pairs of <e> and </e>, so innermost itself stands at depth levels:
// nested(3, "<e/>") gives "<e><e><e/></e></e>". This lets the table probe the depth limit exactly,
// with 64 and 65 levels differing by one pair.
std::string nested(int levels, const std::string& innermost) {
  std::string s;
  for (int i = 0; i < levels - 1; ++i) s += "<e>";
  s += innermost;
  for (int i = 0; i < levels - 1; ++i) s += "</e>";
  return s;
}

// levels elements, each opened by open (which may hold more markup after the tag), after
// before; the document is cut off there, as a parse never gets further.
std::string deep(const std::string& before, const std::string& open, int levels = 200000) {
  std::string s = before;
  // Allocates once for the final size, 600000 bytes for "<e>" at the default 200000 levels,
  // instead of growing the string again and again.
  s.reserve(before.size() + open.size() * static_cast<size_t>(levels));
  for (int i = 0; i < levels; ++i) s += open;
  return s;
}

// The flag valid decides how expect is read, as a full trace or as a part of the log. With an
// empty expect only the result of the parse is checked, which suits the deep valid inputs whose
// traces would be long.
struct Case {
  const char* what;
  std::string input;
  bool valid;
  std::string expect;  // the trace when valid, else a logged text that must appear ("" none)
};

}  // namespace

TEST(CobaseXmlGrammar, FixtureTable) {
  // The rows on depth show that the limit depends on the form of the innermost element: 65 levels
  // pass with <e/> inside, but fail with <e></e> or with an attribute on the empty element. The
  // rows on text show where runs are split: "x]]>y" arrives as "x]]" and ">y", whereas the same
  // ]]> at the start of a run is a syntax error.
  const Case cases[] = {
      {"empty-element root", "<a/>", true, "<a />"},
      {"start and end tag", "<a></a>", true, "<a > </a>"},
      {"empty input", "", false, "Syntax error : syntax error"},
      {"declaration, double quotes", "<?xml version=\"1.0\"?><a/>", true, "ver(1.0) <a />"},
      {"declaration, single quotes and blanks", "<?xml version = '1.0' \n?>\n<a/>", true, "ver(1.0) <a />"},
      {"declaration after a blank line", "\n<?xml version=\"1.0\"?><a/>", false, "Syntax error : syntax error"},
      {"declaration with encoding", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", false,
       "Syntax error : syntax error"},
      {"declaration with empty version", "<?xml version=\"\"?><a/>", false, "Syntax error : syntax error"},
      {"comment before the declaration", "<!-- c --><?xml version=\"1.0\"?><a/>", true, "ver(1.0) <a />"},
      {"comments everywhere", "<!--x-->\n<a><!-- in --></a>\n<!-- after -->", true, "<a > </a>"},
      {"comment containing --", "<a><!-- x -- y --></a>", false, "Syntax error : syntax error"},
      {"comment with a third dash", "<a><!-- x ---></a>", false, "Syntax error : syntax error"},
      {"doctype with a name", "<!DOCTYPE r>\n<r/>", true, "doctype(r) <r />"},
      {"doctype with an external id", "<!DOCTYPE r SYSTEM \"r.dtd\"><r/>", false, "Syntax error : syntax error"},
      {"doctype with a subset", "<!DOCTYPE r [<!ELEMENT r ANY>]><r/>", false, "Syntax error : syntax error"},
      {"attributes with blanks", "<a x = \"1\" y='2' />", true, "<a @x=[1] @y=[2] />"},
      {"blank before >", "<a x=\"1\" ></a>", true, "<a @x=[1] > </a>"},
      {"attributes without whitespace", "<a x=\"1\"y=\"2\"/>", false, "Syntax error : syntax error"},
      {"blank between / and >", "<a/ >", false, "Syntax error : syntax error"},
      {"two equal attribute names", "<a x=\"1\" x=\"2\"/>", true, "<a @x=[1] @x=[2] />"},
      {"references in a value", "<a v='&lt;&#65;&#x42;\"&quot;'/>", true, "<a @v=[<AB\"\"] />"},
      {"< and > in a value are dropped", "<a v=\"1<2>3\"/>", true, "<a @v=[123] />"},
      {"line ends stay in a value", "<a v=\"1\r\n2\"/>", true, "<a @v=[1\r\n2] />"},
      {"reference between words: three pieces", "<a>x &amp; y</a>", true,
       "<a > text[x ] text[&] text[ y] </a>"},
      {"reference between blanks only", "<a> &amp; </a>", true, "<a > text[&] </a>"},
      {"unknown entity: & dropped", "<a>&nbsp;</a>", true, "<a > text[nbsp;] </a>"},
      {"numeric reference 255", "<a>&#255;</a>", true, "<a > text[\xff] </a>"},
      {"numeric reference 256", "<a>&#256;</a>", false, "Lexical error &#256"},
      {"numeric reference 256 in a value", "<a v='&#256;'/>", false, "Lexical error &#256"},
      {"upper-case X reference", "<a>&#X41;</a>", true, "<a > text[#X41;] </a>"},
      {"]]> after other text", "<a>x]]>y</a>", true, "<a > text[x]]] text[>y] </a>"},
      {"]]> beginning a run", "<a>]]>y</a>", false, "Syntax error : syntax error"},
      {"CDATA p/c/q", "<a>p<![CDATA[c]]>q</a>", true, "<a > text[p] cdata[c] text[q] </a>"},
      {"CDATA holding ]", "<a><![CDATA[]]]></a>", true, "<a > cdata[]] </a>"},
      {"empty CDATA", "<a><![CDATA[]]></a>", true, "<a > cdata[] </a>"},
      {"CDATA without end", "<a><![CDATA[x</a>", false, "Syntax error : syntax error"},
      {"processing instruction in content", "<a><?pi x?></a>", false, "Syntax error : syntax error"},
      {"stray text after root", "<a/>x", false, "Syntax error : syntax error"},
      {"whitespace after root", "<a/>\n\t ", true, "<a />"},
      {"digit before a tag name is dropped", "<1a/>", true, "<a />"},
      {"Latin-1 and 0xB7 in names", "<\xe9t\xb7-.1/>", true, "<\xe9t\xb7-.1 />"},
      {"nested siblings", "<r><a/><b>t</b></r>", true, "<r > <a /> <b > text[t] </b> </r>"},
      {"64 nested levels", nested(64, "<e></e>"), true, ""},
      {"65 nested levels", nested(65, "<e></e>"), false, "Syntax error : parser stack overflow"},
      {"65 levels, innermost empty", nested(65, "<e/>"), true, ""},
      {"65 levels, innermost empty with attribute", nested(65, "<e a='1'/>"), false,
       "Syntax error : parser stack overflow"},
      {"undefined token", "<a><</a>", false, "Syntax error : syntax error"},
      // Nested far past any thread's stack: the depth is counted inside the parse, whatever
      // other markup stands before or between the levels.
      {"200000 levels", deep("", "<e>"), false, "Syntax error : parser stack overflow"},
      {"200000 levels after a comment holding tags", deep("<!-- <e><e> -->", "<e>"), false,
       "Syntax error : parser stack overflow"},
      {"200000 levels after a doctype", deep("<!DOCTYPE e>", "<e>"), false, "Syntax error : parser stack overflow"},
      {"200000 levels after a declaration", deep("<?xml version=\"1.0\" ?>", "<e>"), false,
       "Syntax error : parser stack overflow"},
      {"a comment on each of 200000 levels", deep("", "<e><!-- </e> -->"), false,
       "Syntax error : parser stack overflow"},
      {"a CDATA section on each of 200000 levels", deep("", "<e><![CDATA[</e>]]>"), false,
       "Syntax error : parser stack overflow"},
      {"attributes holding > and /> on each of 200000 levels", deep("", "<e a='/>' b=\">\">"), false,
       "Syntax error : parser stack overflow"},
      // The scanner drops the '?' of an instruction, which then reads as one more element.
      {"200000 levels after a processing instruction", deep("<?x>", "<e>"), false,
       "Syntax error : parser stack overflow"},
      {"200000 levels after an instruction in the root", deep("<r><?pi>", "<e>"), false,
       "Syntax error : parser stack overflow"},
  };
  // Each input three ways: a stream, a text parsed where it lies, and a reader that hands
  // over one byte at a time, so every token also meets the end of what has been read.
  const std::vector<std::pair<const char*, std::function<bool(Trace&, const std::string&)>>> sources = {
      {"stream", [](Trace& t, const std::string& input) {
         std::istringstream in(input);
         return xmlParseStream(t, in);
       }},
      {"text", [](Trace& t, const std::string& input) { return xmlParseText(t, input); }},
      {"byte by byte", [](Trace& t, const std::string& input) {
         // Position of the next byte to hand over. It is local to one parse and captured by
         // reference, so it advances across the reader's calls and starts at zero again for the
         // next input.
         size_t at = 0;
         return xmlParseReader(t, [&](char* into, size_t max) -> size_t {
           // A return of 0 marks the end of the input. The test on max keeps the reader from
           // writing into a block without room.
           if (at >= input.size() || max == 0) return 0;
           *into = input[at++];
           return 1;
         });
       }},
  };
  // Each source runs the whole table with the same expectations, so a result that depended on how
  // the bytes arrive would fail under one source and pass under another.
  for (const auto& [how, parse] : sources) {
    for (const Case& c : cases) {
      // Adds the source and the row to every failure below, for example "byte by byte: empty
      // CDATA"; without it a failed check would only show the shared line in the loop.
      SCOPED_TRACE(std::string(how) + ": " + c.what);
      // Both the router and the trace are made anew for each row and before its parse, so a
      // message or callback from an earlier row cannot satisfy this one.
      CapturingRouter log;
      Trace trace;
      EXPECT_EQ(parse(trace, c.input), c.valid);
      // The trace is compared only for valid input. An invalid one may have produced callbacks
      // before its error, and those are left unchecked here.
      if (c.valid && !c.expect.empty()) {
        EXPECT_EQ(trace.out, c.expect);
      }
      if (!c.valid && !c.expect.empty()) {
        // The expected text only has to appear somewhere in the log, so a row can name the telling
        // part, such as "&#256". When it is absent, all captured messages are printed.
        EXPECT_TRUE(log.contains(c.expect)) << log.all();
      }
    }
  }
}

// A stream is read in blocks of at most 8 KiB as the parse needs them: the root element is
// reported long before the end of a large input is read, and the input is never held whole.
TEST(CobaseXmlGrammar, AStreamIsReadInBlocksAsTheParseGoes) {
  // A stream buffer that makes its document up piece by piece while it is read and keeps count of
  // what was asked for and handed out. Only one piece is held at a time, so the test itself never
  // holds the large input either.
  class Counting : public std::streambuf {
  public:
    explicit Counting(size_t items) : items_(items) {}
    size_t delivered = 0;
    // Records the size asked for, not the size delivered, so a request for too large a block is
    // seen even if the document ends before filling it.
    size_t largestRead = 0;

  protected:
    // Fills the request across as many pieces as it takes. A count below n is returned only when
    // the document has ended, which istream::read turns into the end-of-file state.
    std::streamsize xsgetn(char* into, std::streamsize n) override {
      largestRead = std::max(largestRead, static_cast<size_t>(n));
      std::streamsize done = 0;
      while (done < n) {
        // At the first call chunk_ is empty and at_ is 0, so the two are equal and the first piece
        // is made here, with no separate start-up step.
        if (at_ == chunk_.size() && !next()) break;
        // Takes the smaller of what the caller still wants and what is left of the piece; a piece
        // cut by the end of a block is continued from at_ in the next call.
        const size_t take = std::min(static_cast<size_t>(n - done), chunk_.size() - at_);
        std::memcpy(into + done, chunk_.data() + at_, take);
        at_ += take;
        done += static_cast<std::streamsize>(take);
      }
      delivered += static_cast<size_t>(done);
      return done;
    }
    // No get area is ever set up, so reading single characters would meet the end of input at
    // once. The document can only be read through xsgetn, that is, in blocks.
    int_type underflow() override { return traits_type::eof(); }

  private:
    // Steps through items_ + 2 pieces: number 0 is the opening tag, 1 to items_ are the items and
    // items_ + 1 is the closing tag. With items_ = 2 that makes four pieces, and the fifth call
    // returns false.
    bool next() {
      if (item_ > items_ + 1) return false;
      chunk_ = item_ == 0 ? "<doc>" : item_ <= items_ ? "<item n=\"" + std::to_string(item_) + "\">text</item>" : "</doc>";
      ++item_;
      at_ = 0;
      return true;
    }
    size_t items_, item_ = 0, at_ = 0;
    std::string chunk_;
  };
  // Notes how much of the source had been read when the first element was reported. Start tags are
  // counted but not added to the trace; the other callbacks still go to Trace.
  class FirstElement : public Trace {
  public:
    explicit FirstElement(const Counting& source) : source_(source) {}
    size_t deliveredAtRoot = 0;
    size_t elements = 0;
    bool startElement(const std::string&) override {
      if (elements++ == 0) deliveredAtRoot = source_.delivered;
      return true;
    }

  private:
    // Only a reference, so the source must be declared before the protocol and outlive it, as it
    // does below.
    const Counting& source_;
  };
  Counting source(200000);  // about 6 MB
  std::istream in(&source);
  FirstElement protocol(source);
  ASSERT_TRUE(xmlParseStream(protocol, in));
  // The 200000 items plus the doc element around them.
  EXPECT_EQ(protocol.elements, 200001u);
  // Shows that the whole document was read. An item takes 22 bytes plus the digits of its number,
  // which comes to about 5.49 million bytes for 200000 items.
  EXPECT_GT(source.delivered, 5000000u);
  // The root was reported while at most one full block had been taken from the source, so the
  // callback did not wait for the rest.
  EXPECT_LE(protocol.deliveredAtRoot, 8192u);
  EXPECT_LE(source.largestRead, 8192u);
}

TEST(CobaseXmlGrammar, CallbacksComeBeforeTheNextTokenIsRead) {
  // The start of <b> is reported although what follows it is broken.
  CapturingRouter log;
  Trace trace;
  std::istringstream in("<a><b &#256;");
  EXPECT_FALSE(xmlParseStream(trace, in));
  // The trace ends at the open "<b" with neither > nor />, since the reference after the name
  // stops the parse.
  EXPECT_EQ(trace.out, "<a > <b");
}

TEST(CobaseXmlGrammar, ARefusingCallbackEndsTheParseWithoutSyntaxError) {
  // Accepts <a> and refuses <b>, and records neither, as Trace::startElement is not called.
  struct Refuse : Trace {
    bool startElement(const std::string& n) override { return n != "b"; }
  } refuse;
  CapturingRouter log;
  std::istringstream in("<a><b/></a>");
  EXPECT_FALSE(xmlParseStream(refuse, in));
  // A refusal shows in the result alone: the input is well formed, so no syntax error may be
  // logged for it.
  EXPECT_FALSE(log.contains("Syntax error"));
}

TEST(CobaseXmlGrammar, NestedAndConcurrentParsesKeepTheirOwnState) {
  // A parse started from inside a callback of another one.
  struct Outer : Trace {
    std::string inner;
    // Runs a complete second parse, with its own trace and stream, while the outer parse waits
    // inside this callback. If the inner one fails, returning false ends the outer one too, and
    // the check on its result fails.
    bool startElement(const std::string& n) override {
      if (n == "b") {
        Trace t;
        std::istringstream in("<x y='1'>z</x>");
        if (!xmlParseStream(t, in)) return false;
        inner = t.out;
      }
      return Trace::startElement(n);
    }
  } outer;
  std::istringstream in("<a v='1'><b/>text</a>");
  EXPECT_TRUE(xmlParseStream(outer, in));
  EXPECT_EQ(outer.inner, "<x @y=[1] > text[z] </x>");
  // The attribute read before the inner parse and the text read after it are both intact, and
  // nothing of <x> has slipped in.
  EXPECT_EQ(outer.out, "<a @v=[1] > <b /> text[text] </a>");

  std::vector<std::thread> threads;
  // One counter per thread. Each thread writes only its own element and the vector is not resized
  // while they run, so no lock is needed; the packed elements of a vector<bool> would not allow
  // this.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &ok] {
      for (int n = 0; n < 200; ++n) {
        Trace t;
        // The thread number and the round go into the input and the expected trace, so a value
        // leaking over from another thread's parse would break the comparison.
        std::istringstream in("<r a='" + std::to_string(i) + "'><c>" + std::to_string(n) + "</c></r>");
        if (xmlParseStream(t, in) &&
            t.out == "<r @a=[" + std::to_string(i) + "] > <c > text[" + std::to_string(n) + "] </c> </r>")
          ++ok[i];
      }
    });
  // The counters may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 200);
}

// The writers' escaping and its reverse: what one writes, the other reads back byte for byte.
TEST(CobaseXmlEntities, EscapeAndUnescapeAreEachOthersReverse) {
  // The field characters picks which characters are escaped; the others pass through. Row two
  // leaves both quotes alone because it names only <, > and &.
  struct Row {
    const char* text;
    const char* characters;
    const char* escaped;
  };
  const Row rows[] = {
      {"a<b>c&d\"e'f", kXmlMarkupCharacters, "a&lt;b&gt;c&amp;d&quot;e&apos;f"},
      {"a<b>c&d\"e'f", "<>&", "a&lt;b&gt;c&amp;d\"e'f"},
      {"x\"y", "\"<>&", "x&quot;y"},
      {"plain \xC3\xA9 text\n", kXmlMarkupCharacters, "plain \xC3\xA9 text\n"},
      {"&&", "&", "&amp;&amp;"},
      {"", kXmlMarkupCharacters, ""},
  };
  for (const Row& r : rows) {
    // Starts with text already in place, which shows that the function appends and neither clears
    // nor escapes what the string held before.
    std::string out = "<kept>";
    appendXmlEscaped(out, r.text, r.characters);
    EXPECT_EQ(std::string("<kept>") + r.escaped, out) << r.text;
    // Reading back needs no set of characters: the same function undoes every row, whichever
    // characters were escaped in it.
    EXPECT_EQ(r.text, unescapeXml(r.escaped)) << r.escaped;
  }
  // A '&' that starts no predefined entity, and a cut entity at the end, stay as they are.
  EXPECT_EQ("&#38; &nbsp; &am", unescapeXml("&#38; &nbsp; &am"));
  EXPECT_EQ("&<", unescapeXml("&amp;&lt;"));
}
