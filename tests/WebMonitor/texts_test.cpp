// Pure text operations of the web monitor: output escaping, cookies, colon lists, server
// keys and job handles, request parsing, MD5 and its HMAC, languages and headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "src/WebMonitor/cells.h"
#include "src/WebMonitor/cgirequest.h"
#include "src/WebMonitor/htmlwriter.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/valuelists.h"
#include "src/WebMonitor/webtext.h"

using namespace webmon;

// Four escapers are held to literal results here, and they are not interchangeable: the same UTF-8
// letter becomes a numeric reference in html() but passes through js() byte for byte, and a quote
// becomes "&#39;" in one and "\x27" in the other.
TEST(WebText, EachPlaceHasItsEscaping) {
  EXPECT_EQ(html("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
  EXPECT_EQ(html("\xC3\xA9t\xC3\xA9 \xE4\xBD\x9C"), "&#233;t&#233; &#20316;");  // UTF-8 to references
  EXPECT_EQ(html("</textarea><script>"), "&lt;/textarea&gt;&lt;script&gt;");
  // Letters, digits and "-", ".", "_", "~" stay; a space becomes "%20", not "+", and the line
  // break is encoded too, so a value cannot end a header line.
  EXPECT_EQ(url("a b&c=d/\r\n"), "a%20b%26c%3Dd%2F%0D%0A");
  EXPECT_EQ(url("localhost-1.x_y~"), "localhost-1.x_y~");
  EXPECT_EQ(js("l'\xC3\xA9t\xC3\xA9 \"x\"\\"), "l\\x27\xC3\xA9t\xC3\xA9 \\x22x\\x22\\x5C");
  // A UI text's character references reach the script as the letters they stand for; what is
  // no reference keeps its ampersand escaped.
  EXPECT_EQ(js("R&eacute;initialiser l'indice ?"), "R\\u00E9initialiser l\\x27indice ?");
  // Decimal, hexadecimal and named references are all decoded. U+1F600 (128512) lies above 16
  // bits, so it needs two escapes: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give D83D and
  // lower ten DE00.
  EXPECT_EQ(js("&#12472;&#x4F5C;&szlig;&#128512;"), "\\u30B8\\u4F5C\\u00DF\\uD83D\\uDE00");
  EXPECT_EQ(js("a & b &bogus; &#xZZ; &#55296; &#; &amp;&lt;"),
            "a \\x26 b \\x26bogus; \\x26#xZZ; \\x26#55296; \\x26#; \\u0026\\u003C");
  EXPECT_EQ(cookieEncode("a b;c\r\nSet-Cookie: x=1%"), "a%20b%3Bc%0D%0ASet-Cookie:%20x=1%25");
  // The "%41" in the input is plain text: unless the encoder turned its "%" into "%25", decoding
  // would give "A" and the round trip would lose data.
  EXPECT_EQ(cookieDecode(cookieEncode("a b;c\r\n,\"\\%41")), "a b;c\r\n,\"\\%41");
  EXPECT_EQ(cookieDecode("%4"), "%4");
}

// What the page writer writes: a text escaped wherever it lands, UI texts and assembled markup
// as they stand, numbers in the conversion written, and a "?" (never a crash or another
// argument's bytes) for an argument that does not suit its conversion.
// A page that settles its status and sends the rest as it is written gives the bytes that
// holding it whole gives: the status line first, then the page, however many megabyte parts
// it spans. A status set after that is not sent into the middle of the page.
TEST(HtmlWriter, AStreamedPageHasTheBytesOfAHeldOne) {
  const std::string row(1000, 'r');
  // Builds the same page with two switches: streamed sends it on while it is being written,
  // lateStatus sets a second status once the rows are out.
  const auto page = [&](bool streamed, bool lateStatus) {
    // open_memstream allocates the buffer, and buf and size are only reliable after a flush or
    // close. So the writer's block ends first, then the stream is closed, then the text is copied
    // out, and the buffer is released with free().
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    {
      HtmlWriter writer(out);
      // The header goes in before the status on purpose of order: the expected bytes still begin
      // with the status line, so the writer has to place it in front of header lines it already
      // holds.
      writer.headerLines("Content-Type: text/html\r\n\r\n");
      writer.setStatus("409 Conflict");
      // This must follow setStatus(): once streaming starts, the status line has gone out and a
      // later one has no place left.
      if (streamed) writer.streamFromHere();
      for (int i = 0; i < 3000; ++i) writer.text(row);  // about three parts
      if (lateStatus) writer.setStatus("403 Forbidden");
      writer.rawMarkup("</html>");
    }
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    return text;
  };
  const std::string held = page(false, false);
  EXPECT_EQ(held.rfind("Status: 409 Conflict\r\nContent-Type: text/html\r\n\r\nrrr", 0), 0u) << held.substr(0, 80);
  EXPECT_EQ(held.size(), std::string("Status: 409 Conflict\r\nContent-Type: text/html\r\n\r\n</html>").size() +
                             3000 * row.size());
  // The held page is the reference, so both streamed forms must match it byte for byte; in the
  // second, the late "403 Forbidden" leaves no trace.
  EXPECT_EQ(page(true, false), held);
  EXPECT_EQ(page(true, true), held);
}

TEST(HtmlWriter, TextIsEscapedMarkupOnlyWhenNamed) {
  // Runs one piece of writing against a fresh writer and returns the bytes. Nothing calls a flush,
  // so whatever the writer still holds has to go out when its block ends, before the stream is
  // closed.
  const auto written = [](const auto& write) {
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    {
      HtmlWriter writer(out);
      write(writer);
    }
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    return text;
  };
  const std::string name = "<script>\"x\" & 'y' \xC3\xA9";
  EXPECT_EQ(written([&](HtmlWriter& w) { w.text(name); }), "&lt;script&gt;&quot;x&quot; &amp; &#39;y&#39; &#233;");
  // A std::string and a C string are both accepted for "%s" and both escaped, in an attribute as
  // in an element's content.
  EXPECT_EQ(written([&](HtmlWriter& w) { w.markup("<td title=\"%s\">%s</td>", name, name.c_str()); }),
            "<td title=\"&lt;script&gt;&quot;x&quot; &amp; &#39;y&#39; &#233;\">&lt;script&gt;&quot;x&quot; &amp; "
            "&#39;y&#39; &#233;</td>");
  // Only the argument's type lifts the escaping: UiText keeps its character references and
  // asMarkup() its tags, while a plain string in the same place would be escaped.
  EXPECT_EQ(written([&](HtmlWriter& w) { w.markup("<p>%s%s</p>", UiText{"&Eacute;tat"}, asMarkup("<b>x</b>")); }),
            "<p>&Eacute;tat<b>x</b></p>");
  // 1.25 is exact in binary, so "%.1f" meets a tie and rounds to the even digit, 1.2. 4000000000
  // does not fit a signed 32-bit integer and shows that "%u" keeps the value unsigned.
  EXPECT_EQ(written([&](HtmlWriter& w) {
              w.markup("%d|%u|%lu|%02u|%.1f|%f|%g|%X|100%%", -7, 4000000000u, 12ul, 5u, 1.25, 0.5, 0.1f, 255u);
            }),
            "-7|4000000000|12|05|1.2|0.500000|0.1|FF|100%");
  // A text for "%d" and a number for "%s" each give "?", but a null pointer for "%s" gives
  // nothing, hence the space before the closing tag. The next check covers an argument that is not
  // there at all.
  EXPECT_EQ(written([&](HtmlWriter& w) { w.markup("<b>%d %s %s</b>", "text", 3, nullptr); }), "<b>? ? </b>");
  EXPECT_EQ(written([&](HtmlWriter& w) { w.markup("<b>%s</b>"); }), "<b>?</b>");
  EXPECT_EQ(written([&](HtmlWriter& w) { w.rawMarkup("<br>"); }), "<br>");

  // A response of many megabytes (a long queue's edit page) goes out whole and in order, by
  // every call, with a status set at its end before it.
  std::string expected;
  // The three ways of writing take turns, so a part boundary may fall inside any of them. The raw
  // piece has i % 97 bytes and is sometimes empty, as at i = 194.
  const std::string page = written([&](HtmlWriter& w) {
    for (int i = 0; i < 200000; ++i) {
      switch (i % 3) {
        case 0: w.markup("<option value=\"%08X\">%s</option>", static_cast<unsigned>(i), name); break;
        case 1: w.text(name); break;
        default: w.rawMarkup(std::string(static_cast<size_t>(i % 97), 'x'));
      }
    }
    w.setStatus("409 Conflict");
  });
  for (int i = 0; i < 200000; ++i) {
    // The escaped name is spelled out instead of being made with html(), so an error in the
    // escaping cannot cancel itself out in the comparison.
    const std::string escaped = "&lt;script&gt;&quot;x&quot; &amp; &#39;y&#39; &#233;";
    char value[16];
    std::snprintf(value, sizeof value, "%08X", static_cast<unsigned>(i));
    switch (i % 3) {
      case 0: expected += "<option value=\"" + std::string(value) + "\">" + escaped + "</option>"; break;
      case 1: expected += escaped; break;
      default: expected += std::string(static_cast<size_t>(i % 97), 'x');
    }
  }
  // Makes sure the page is large enough to mean something: if the loop or the texts are shortened
  // below 8 MiB, the test stops here instead of passing on a small page.
  ASSERT_GT(expected.size(), size_t{8} << 20);
  EXPECT_EQ(page.size(), std::strlen("Status: 409 Conflict\r\n") + expected.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of many megabytes; the
  // size check above gives the first hint instead.
  EXPECT_TRUE(page == "Status: 409 Conflict\r\n" + expected);
}

TEST(Cookies, ReadByExactName) {
  std::string v;
  // The longer name comes first, so a search that only matched the beginning of a name would
  // return "bob" for PREDICATE. "XPREDICATE" below covers a match at the end of a name.
  const char* header = "PREDICATE-PARAMS=bob; PREDICATE=user";
  ASSERT_TRUE(readCookie(header, "PREDICATE", v));
  EXPECT_EQ(v, "user");
  ASSERT_TRUE(readCookie(header, "PREDICATE-PARAMS", v));
  EXPECT_EQ(v, "bob");
  // A cookie with an empty value is present: the call succeeds and clears v, unlike a missing
  // cookie or a null header, which return false.
  ASSERT_TRUE(readCookie("PREDICATE=", "PREDICATE", v));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(readCookie(nullptr, "PREDICATE", v));
  EXPECT_FALSE(readCookie("XPREDICATE=1", "PREDICATE", v));
  ASSERT_TRUE(readCookie("CONTEXT-VALUE=a%0D%0Ab", "CONTEXT-VALUE", v));
  EXPECT_EQ(v, "a\r\nb");
}

TEST(ColonList, SplitAddRemove) {
  // Empty fields are dropped, between two colons as well as at the end, so "user" has index 1 and
  // not 2 in the lookups below.
  EXPECT_EQ(splitValueList("jobName::user:", ':'), (std::vector<std::string>{"jobName", "user"}));
  EXPECT_TRUE(splitValueList("", ':').empty());
  std::string item = "keep";
  EXPECT_TRUE(listItemAt("jobName::user:", 1, item));
  EXPECT_EQ(item, "user");
  // A failed lookup leaves the caller's item untouched, so a value set beforehand works as a
  // default.
  EXPECT_FALSE(listItemAt("jobName::user:", 2, item));
  EXPECT_EQ(item, "user");

  // The list starts out of order (2B before 1F); adding 42, which is 2A, sorts the whole list and
  // does not merely insert the new item.
  std::string list = formatHexNumber(43) + ":" + formatHexNumber(31) + ":";
  addListItem(list, formatHexNumber(42));
  EXPECT_EQ(list, "0000001F:0000002A:0000002B:");
  addListItem(list, formatHexNumber(42));
  EXPECT_EQ(list, "0000001F:0000002A:0000002B:");
  list = "9_1:";
  // The order is that of text, not of numbers: "10_5" comes before "9_1" because "1" sorts before
  // "9".
  addListItem(list, "10_5");
  EXPECT_EQ(list, "10_5:9_1:");
  list = "a:b:c:b";
  // Every equal item goes, not just the first. Removing an absent item, as below, still rewrites
  // the list with its closing colon.
  removeListItem(list, "b");
  EXPECT_EQ(list, "a:c:");
  list = "a";
  removeListItem(list, "x");
  EXPECT_EQ(list, "a:");

  // Many items at once give what one at a time gives: sorted, unique, the removed ones gone.
  list = "d:b:";
  addListItems(list, {"c", "a", "b", "c"});
  EXPECT_EQ(list, "a:b:c:d:");
  removeListItems(list, {"d", "a", "x"});
  EXPECT_EQ(list, "b:c:");
  addListItems(list, {});
  EXPECT_EQ(list, "b:c:");

  // A list of job handles is the list that adding their texts to an empty list makes.
  const std::vector<std::vector<uint32_t>> handleLists{
      {}, {1}, {0xFFFFFFFFu, 0x10u, 0xAu, 0x10u, 0x9u}, {0x0000000Fu, 0xF0000000u, 0x1000000Au, 0xA0000001u}};
  // Handles are written as eight upper-case hex digits, so text order equals numeric order: 9, A,
  // 10, FFFFFFFF. The repeated 0x10 must appear once.
  for (const std::vector<uint32_t>& handles : handleLists) {
    std::string expected;
    std::vector<std::string> texts;
    for (const uint32_t h : handles) texts.push_back(formatHexNumber(h));
    addListItems(expected, texts);
    EXPECT_EQ(jobHandleList(handles), expected);
  }
}

TEST(ServerKey, ParseFormatAndStrictForm) {
  tag_GMAC mac{};
  ASSERT_TRUE(parseServerKey("123_456", mac));
  EXPECT_EQ(formatServerKey(mac), "123_456");
  EXPECT_FALSE(parseServerKey("123", mac));
  // The lenient form needs the underscore but reads a missing number as 0 and stops at the first
  // character that is no digit, so the text after "1_2" is dropped.
  ASSERT_TRUE(parseServerKey("_7", mac));
  EXPECT_EQ(formatServerKey(mac), "0_7");
  ASSERT_TRUE(parseServerKey("1_2\"><script>", mac));
  EXPECT_EQ(formatServerKey(mac), "1_2");
  // The strict form that operations use: digits on both sides, nothing else.
  EXPECT_FALSE(parseServerKeyStrict("1_2\"><script>", mac));
  EXPECT_FALSE(parseServerKeyStrict("_7", mac));
  // 4294967296 is 2^32, one more than a 32-bit half can hold; it is refused instead of wrapping to
  // 0.
  EXPECT_FALSE(parseServerKeyStrict("4294967296_1", mac));
  ASSERT_TRUE(parseServerKeyStrict("4294967295_1", mac));
  EXPECT_EQ(formatServerKey(mac), "4294967295_1");  // unsigned, no sign
  // The key is two 32-bit halves stored lowest byte first: 4294967295 fills the first four bytes
  // with FF, and the 1 of the second half lands in byte 4.
  EXPECT_EQ(mac.b[0], 0xFF);
  EXPECT_EQ(mac.b[4], 0x01);
}

TEST(JobHandle, WholeHexOnly) {
  EXPECT_EQ(parseJobHandle("1F"), 31u);
  EXPECT_EQ(parseJobHandle("0000002a"), 42u);
  // Handle 0 is refused like malformed text, so callers have one failure to test for. Nine digits,
  // as in the last check, exceed 32 bits.
  EXPECT_FALSE(parseJobHandle("0"));
  EXPECT_FALSE(parseJobHandle(""));
  EXPECT_FALSE(parseJobHandle("xyz"));
  EXPECT_FALSE(parseJobHandle("0000002A\"><script>"));
  EXPECT_FALSE(parseJobHandle("123456789"));
}

namespace {
// Parses a query string through an invented environment, so the variables of the test process play
// no part. The check inside is an EXPECT because an ASSERT cannot be used in a function that
// returns a value.
RequestVariables query(const std::string& q) {
  RequestVariables vars;
  std::string failure;
  const std::map<std::string, std::string> env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", q}};
  EXPECT_TRUE(getcgivars(
      vars, [&](const char* n) -> const char* { auto it = env.find(n); return it == env.end() ? nullptr : it->second.c_str(); },
      stdin, failure));
  return vars;
}
}  // namespace

TEST(Request, QueryEdges) {
  // Repeated names are joined into a colon list. The colon is added only when a value is already
  // there, so an empty first value leaves "2", while an empty second one leaves "1:".
  EXPECT_EQ(query("a=1&a=2")["a"], "1:2");
  EXPECT_EQ(query("a=&a=2")["a"], "2");
  EXPECT_EQ(query("a=1&a=")["a"], "1:");
  EXPECT_EQ(query("a=1;b=2").size(), 2u);
  EXPECT_EQ(query("novalue&a=1").size(), 1u);
  const auto plus = query("x+y=%41+b%2B");
  ASSERT_EQ(plus.count("x y"), 1u);
  EXPECT_EQ(plus.at("x y"), "A b+");
  // Values are decoded once: "%25" gives "%", and the "41" behind it is not read again to make
  // "A".
  EXPECT_EQ(query("a=%2541")["a"], "%41");
  // In names "+" becomes a space, as above, but percent escapes stay as sent, so this one is not
  // "aB".
  EXPECT_EQ(query("a%42=1").count("a%42"), 1u);
  // A "%" without two hex digits after it stays as it is, also at the end.
  EXPECT_EQ(query("a=50%")["a"], "50%");
  EXPECT_EQ(query("a=%4")["a"], "%4");
  EXPECT_EQ(query("a=%zz")["a"], "%zz");
  // A decoded zero byte ends the value; what follows it is lost.
  EXPECT_EQ(query("a=x%00y")["a"], "x");
  // Byte-wise order: upper-case opcodes first.
  const auto order = query("predicate=user&GETALLJOBS=2&getalljobs=3");
  EXPECT_EQ(order.begin()->first, "GETALLJOBS");
}

TEST(Request, ArgumentsComeFirst) {
  RequestVariables vars;
  char a0[] = "/usr/lib/cgi-bin/farmview";
  char a1[] = "GETALLJOBS=2";
  char* argv[] = {a0, a1};
  // The arguments must be read before the request: values of one name are joined in order of
  // arrival, so "2" comes ahead of "3". The program's own path in argv[0] makes no variable, as
  // the count of one below shows.
  readArgvVariables(vars, 2, argv);
  std::string failure;
  const std::map<std::string, std::string> env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "GETALLJOBS=3"}};
  ASSERT_TRUE(getcgivars(
      vars, [&](const char* n) -> const char* { auto it = env.find(n); return it == env.end() ? nullptr : it->second.c_str(); },
      stdin, failure));
  EXPECT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars["GETALLJOBS"], "2:3");
}

TEST(Request, PostAndItsFailures) {
  struct Case {
    const char* method;
    const char* type;
    const char* length;
    std::string body;
    const char* status;   // the HTTP status line of the refusal
    const char* message;  // null: accepted
  };
  const char* kType = "415 Unsupported Media Type";
  const char* kLength = "411 Length Required";
  const char* kMethod = "405 Method Not Allowed\nAllow: GET, HEAD, POST";
  // The type is compared without regard to case but as a whole, so a charset parameter is refused;
  // the method is case-sensitive, so "get" fails. The 2000000 case has a body of three bytes: the
  // declared length alone decides. A length of 10 with three bytes to read is a failed read, not a
  // shorter form.
  const Case cases[] = {
      {"POST", "APPLICATION/X-WWW-FORM-URLENCODED", "6", "a=1&b=", nullptr, nullptr},
      {"POST", "text/plain", "3", "a=1", kType, "getcgivars(): Unsupported Content-Type.\n"},
      {"POST", "multipart/form-data; boundary=x", "3", "a=1", kType, "getcgivars(): Unsupported Content-Type.\n"},
      {"POST", "application/x-www-form-urlencoded; charset=UTF-8", "3", "a=1", kType, "getcgivars(): Unsupported Content-Type.\n"},
      {"POST", nullptr, "3", "a=1", kType, "getcgivars(): Unsupported Content-Type.\n"},
      {"POST", "application/x-www-form-urlencoded", nullptr, "a=1", kLength, "getcgivars(): No Content-Length was sent with the POST request.\n"},
      {"POST", "application/x-www-form-urlencoded", "-5", "a=1", kLength, "getcgivars(): No Content-Length was sent with the POST request.\n"},
      {"POST", "application/x-www-form-urlencoded", "2000000", "a=1", "413 Content Too Large",
       "getcgivars(): The request body of 2000000 bytes is over the limit of 1048576 bytes.\n"},
      {"POST", "application/x-www-form-urlencoded", "10", "a=1", "400 Bad Request", "getcgivars(): Couldn't read CGI input from STDIN.\n"},
      {"PUT", nullptr, nullptr, "", kMethod, "getcgivars(): Unsupported REQUEST_METHOD.\n"},
      {"get", nullptr, nullptr, "", kMethod, "getcgivars(): Unsupported REQUEST_METHOD.\n"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = {{"REQUEST_METHOD", c.method}};
    if (c.type) env["CONTENT_TYPE"] = c.type;
    if (c.length) env["CONTENT_LENGTH"] = c.length;
    // fmemopen may refuse a size of 0, so an empty body is opened with one byte, the string's
    // terminating zero. The const_cast is harmless because mode "r" does not write.
    std::FILE* in = fmemopen(const_cast<char*>(c.body.data()), c.body.size() + (c.body.empty() ? 1 : 0), "r");
    RequestVariables vars;
    std::string failure;
    const bool ok = getcgivars(
        vars, [&](const char* n) -> const char* { auto it = env.find(n); return it == env.end() ? nullptr : it->second.c_str(); },
        in, failure);
    std::fclose(in);
    SCOPED_TRACE(std::string(c.method) + " " + (c.type ? c.type : "-") + " " + (c.length ? c.length : "-"));
    if (c.message == nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(vars["a"], "1");
    } else {
      EXPECT_FALSE(ok);
      // On refusal the failure text is a complete CGI response, status line included, ready to be
      // sent as it stands.
      EXPECT_EQ(failure, std::string("Status: ") + c.status + "\nContent-Type: text/plain\n\n" + c.message);
    }
  }
}

TEST(Md5, Rfc1321SuiteAndMisuse) {
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : suite) {
    Md5Digest d(nullptr);
    d.DigestUpdate(text, std::strlen(text));
    EXPECT_STREQ(d.GetDigestString(), digest) << text;
  }
  char* page = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&page, &size);
  {
    Md5Digest d(out);
    d.DigestUpdate("abc", 3);
    const std::string first = d.GetDigestString();
    // Data added after the digest was taken must not change it; it only produces a message on the
    // stream given to the constructor. With nullptr, as in the suite above, there is no such
    // stream.
    d.DigestUpdate("more", 4);
    EXPECT_EQ(first, d.GetDigestString());
  }
  std::fclose(out);
  EXPECT_STREQ(page, "libztmd5: DigestUpdate() called after GetDigestString()\n");
  std::free(page);
  // RFC 2202, HMAC-MD5 test case 2.
  EXPECT_EQ(hmacMd5Hex("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
}

TEST(EditGuard, FingerprintSeesEveryChange) {
  const std::string description(300, 'd');
  std::string changedLate = description;
  // The two descriptions have the same length and differ only at index 290, so a fingerprint built
  // from a shortened description would miss the change.
  changedLate[290] = 'e';
  const std::string base = jobFingerprint(description, 50, 4, 2, 1);
  Md5Digest d(nullptr);
  d.DigestUpdate(base.data(), base.size());
  const std::string digest = d.GetDigestString();
  EXPECT_TRUE(checkEditDigest(base, digest));
  EXPECT_FALSE(checkEditDigest(jobFingerprint(changedLate, 50, 4, 2, 1), digest));  // past byte 255
  EXPECT_FALSE(checkEditDigest(jobFingerprint(description, 51, 4, 2, 1), digest));
  EXPECT_FALSE(checkEditDigest(jobFingerprint(description, 50, 4, 3, 1), digest));
  // The digest is compared as text in lower-case hex; the same digest in capitals does not pass.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(checkEditDigest(base, upper));
  EXPECT_FALSE(checkEditDigest(base, kNewGroupDigest));
  // An MD5 digest in hex has 32 characters, so a word of 14 can never equal a real one.
  EXPECT_EQ(std::strlen(kNewGroupDigest), 14u);
  // Each item is followed by the separator 1F, and 1.6 enters rounded, as "2". The literals are
  // split because a hex escape takes in every hex digit that follows: "\x1f3" would be read as one
  // escape.
  EXPECT_EQ(serverGroupFingerprint("g", 3, true, 2, 1.6, false), "g\x1f" "3\x1f" "1\x1f" "2\x1f" "2\x1f" "0\x1f");
  // Items do not run together: a longer description with a shorter priority differs.
  EXPECT_NE(jobFingerprint("desc1", 23, 0, 0, 0), jobFingerprint("desc12", 3, 0, 0, 0));
  // The new-group word passes the group check only while a group is being made.
  const std::string group = serverGroupFingerprint("g", 3, true, 2, 1.6, false);
  EXPECT_TRUE(checkGroupDigest(group, kNewGroupDigest, true));
  EXPECT_FALSE(checkGroupDigest(group, kNewGroupDigest, false));
  const int schedule[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(serverFingerprint(2010, 512, 8, "10.0.0.5", schedule), "2010\x1f" "512\x1f" "8\x1f" "10.0.0.5\x1f" "1\x1f" "2\x1f" "3\x1f" "4\x1f" "5\x1f" "6\x1f" "7\x1f");
}

TEST(Languages, CodesAcceptLanguageAndHeaderBytes) {
  EXPECT_EQ(parseLanguageCode("FR"), 2);
  EXPECT_EQ(parseLanguageCode("fr"), 0);
  EXPECT_EQ(parseLanguageCode("F"), 0);
  EXPECT_EQ(parseLanguageCode("FRA"), 0);
  // The first entry wins whatever its q value, so "en;q=0.1, fr" gives English. Regions are
  // ignored, Japanese answers to "jp" and not to "ja", and an "en" behind a semicolon is a
  // parameter, not a language.
  const std::pair<const char*, int> accept[] = {
      {"fr-CH, fr;q=0.9, en;q=0.8", 2}, {"en;q=0.1, fr", 1}, {"de-DE", 6}, {"ja", 0}, {"", 0},
      {"zh-tw,en", 3}, {"jp", 4}, {"ko-KR", 5}, {"xx,yy;en,zz", 0}};
  for (const auto& [header, language] : accept) EXPECT_EQ(matchAcceptLanguage(header), language) << header;
  EXPECT_EQ(matchAcceptLanguage(nullptr), 0);
  EXPECT_EQ(httpHeaders(1), "Content-Language: en\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n");
  EXPECT_EQ(httpHeaders(4), "Content-Language: jp\r\nContent-Type: text/html; charset=Shift-JIS\r\n\r\n");
  EXPECT_EQ(httpHeaders(0), httpHeaders(1));
  EXPECT_STREQ(lookupUiString(6, 0), "DE");
  EXPECT_STREQ(lookupUiString(1, 101), "Quillstone API");
  EXPECT_STREQ(lookupUiString(2, 155), "");
  for (int language = 1; language <= 6; ++language) {
    for (int n = 0; n < kUiStringCount; ++n) {
      const std::string text = lookupUiString(language, n);
      // Pages go out in different charsets, so letters beyond ASCII have to be written as
      // character references in these tables. A raw accented byte in a new text fails here.
      for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 128u) << language << " " << n;
      // The only texts that may be empty are 188 in every language and 155 and 156 in French.
      if (n != 188 && !(language == 2 && (n == 155 || n == 156))) {
        EXPECT_FALSE(text.empty()) << language << " " << n;
      }
    }
  }
}

TEST(Cells, SizesDatesAndDurations) {
  // The first argument counts kilobytes (1048576 KB = 1.0 GB), the second bytes. The unit changes
  // exactly at the power of two: 1048575 is still shown in bytes, 1048576 as 1.00 MB.
  EXPECT_EQ(printSizeCells(1048576, 1048575, 0), "<td nowrap>1.0 GB</td><td nowrap>1048575.000000 B</td>");
  EXPECT_EQ(printSizeCells(0, 1048576, 0), "<td nowrap>0.0 GB</td><td nowrap>1.00 MB</td>");
  EXPECT_EQ(printSizeCells(0, 1073741824.0, 0), "<td nowrap>0.0 GB</td><td nowrap>1.00 GB</td>");
  EXPECT_EQ(printSizeCells(0, 0, 3221225472u), "<td nowrap>0.0 GB</td><td nowrap>3.00 GB</td>");

  tag_GTIME t{};
  t.year = 2026;
  t.month = 3;
  t.day = 7;
  t.hour = 0;
  t.minute = 5;
  // English times carry AM or PM, yet midnight stays 00; noon stays 12 with PM, and 13 becomes 01.
  // German puts the day first and keeps 24 hours.
  EXPECT_EQ(formatDateTimeCell(t, 1), "03/07/2026 at 00:05:00 AM");
  t.hour = 12;
  t.minute = 30;
  EXPECT_EQ(formatDateTimeCell(t, 1), "03/07/2026 at 12:30:00 PM");
  t.hour = 13;
  t.minute = 0;
  EXPECT_EQ(formatDateTimeCell(t, 1), "03/07/2026 at 01:00:00 PM");
  EXPECT_EQ(formatDateTimeCell(t, 6), "07/03/2026 um 13:00:00");
  t.year = 0;
  EXPECT_EQ(formatDateTimeCell(t, 1), "Unknown");

  const struct {
    uint32_t ms, h, m, s;
  } durations[] = {{0, 0, 0, 0}, {999, 0, 0, 1}, {61999, 0, 1, 1}, {3600000, 1, 0, 0}, {7322000, 2, 2, 2}};
  // Milliseconds are cut off, not rounded: 61999 gives 1 minute 1 second. Only a duration under a
  // second that is not zero is raised, so 999 gives 1 second while 0 stays 0.
  for (const auto& d : durations) {
    const Duration got = splitDuration(d.ms);
    EXPECT_EQ(got.hours, d.h) << d.ms;
    EXPECT_EQ(got.minutes, d.m) << d.ms;
    EXPECT_EQ(got.seconds, d.s) << d.ms;
  }
}
