// The command-job adapter's text rules: fill-in, command-line splitting, the archive
// prefix, option scanning, numbers, braces and the cutting of relayed output lines.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "adapters/command/command_job_context.h"
#include "adapters/command/command_line.h"
#include "adapters/command/get_opt.h"
#include "adapters/command/task_process.h"
#include "adapters/command/text_util.h"

namespace fc::taskrunner {
namespace {

// Each row is expanded against the same three job values and four task lines. Task lines are
// counted from zero by taskIndex but from one in the text, so index 2 prints as 3 and %4tn pads it
// to 0003.
TEST(TaskrunnerFillIn, ExpandsTaskAndJobParameters) {
  CommandJobContext context;
  CommandJobParameters& p = context.parameters();
  p.taskLines.add("x");
  // The two tabs make three columns, "y", "" and "z". Column 2 therefore exists and expands to
  // nothing, while column 4 is past the end and gives "Undefined".
  p.taskLines.add("y\t\tz");  // an empty column in the middle
  p.taskLines.add("a\tb");
  p.taskLines.add("\xC3\xA9");  // one character, two bytes
  p.jobParamValues.add("v1");
  p.jobParamValues.add("v2");
  p.jobParamValues.add("v3");

  struct Case {
    const char* text;
    size_t taskIndex;
    bool ok;
    std::string expected;
  };
  // The widest accepted width is 999, and 1000 fails the whole text. An unfinished or unknown
  // sequence after t or j also fails. Other letters merely lose the percent sign and the width, so
  // %3q becomes q. Padding counts characters and not bytes: the two-byte letter at width 3 gets
  // two zeros, and the nine letters of "Undefined" at width 10 get one.
  const Case cases[] = {
      {"render.exe -f %4tn -o out_%tp2.png", 2, true, "render.exe -f 0003 -o out_b.png"},
      {"%tn|%0tn|%1tn|%3tn", 2, true, "3|3|3|003"},
      {"%tp1|%tp2|%tp3|%tp4", 1, true, "y||z|Undefined"},
      {"%tp0|%tp|%tp0002", 2, true, "Undefined|Undefined|b"},
      {"%jp1|%jp3|%jp0|%jp7", 0, true, "v1|v3|Undefined|Undefined"},
      // Values shorter than the width are preceded by "0", numeric or not.
      {"%5tp1|%4jp2|%1jp2|%10tp9", 0, true, "0000x|00v2|v2|0Undefined"},
      {"%3tp1", 3, true, "00\xC3\xA9"},
      {"%999tn", 0, true, std::string(998, '0') + "1"},
      {"100%%|%5%|%x%Y|%3q", 0, true, "100%|%|xY|q"},
      {"end%", 0, true, "end"},
      {"end%12", 0, true, "end"},
      {"", 0, true, ""},
      {"%tx", 0, false, ""},
      {"%jn", 0, false, ""},
      {"%ja1", 0, false, ""},
      {"%t5", 0, false, ""},
      {"a %t", 0, false, ""},
      {"a %j", 0, false, ""},
      {"%1000tn", 0, false, ""},
      {"%99999999999jp1", 0, false, ""},
  };
  for (const Case& c : cases) {
    // The starting value makes a success that never writes its result visible, above all in the
    // row whose expected text is empty. After a failure the content of out is not checked.
    std::string out = "unchanged";
    EXPECT_EQ(context.FillIn(c.text, c.taskIndex, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.expected) << c.text;
    }
  }
}

TEST(TaskrunnerCommandLine, SplitsByQuotesWithoutAShell) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // Quotes may open in the middle of a word and join its parts, so a"b c"d is one argument. A pair
  // with nothing inside still gives an empty argument, and an unclosed quote runs to the end. A
  // backslash is special only before a quote, which leaves Windows paths whole. Shell characters
  // such as $, ; and | are plain text.
  const Case cases[] = {
      {"render.exe -f 0003 -o out_b.png", {"render.exe", "-f", "0003", "-o", "out_b.png"}},
      {"sh -c \"echo a; exit 3\"", {"sh", "-c", "echo a; exit 3"}},
      {"\"my app\"  x ", {"my app", "x"}},
      {"exe \"\" b", {"exe", "", "b"}},
      {"a\\\"b \"c \\\" d\"", {"a\"b", "c \" d"}},
      {"C:\\dir\\x.exe \\n", {"C:\\dir\\x.exe", "\\n"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"unclosed arg", {"unclosed arg"}},
      {" \t lead\r\ntrail\n", {"lead", "trail"}},
      {"$(rm -rf x); `y` | z", {"$(rm", "-rf", "x);", "`y`", "|", "z"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(TaskrunnerCommandLine, ArchiveFolderGoesBeforeTheFirstWord) {
  // The separator stays on the folder so that a file name can be appended directly. A path without
  // one gives an empty folder.
  EXPECT_EQ(FolderWithSeparator("/srv/work/job.zip"), "/srv/work/");
  EXPECT_EQ(FolderWithSeparator("C:\\srv\\job.zip"), "C:\\srv\\");
  EXPECT_EQ(FolderWithSeparator("job.zip"), "");

  struct Case {
    const char* line;
    const char* folder;
    const char* prefixed;
    std::vector<std::string> args;
  };
  // The first word comes out quoted even when it had no quotes, which keeps a folder with a space
  // in one argument. A quote inside the folder is escaped: /a"b/ and x give "/a\"b/x".
  const Case cases[] = {
      {"render -f 1", "/srv/w/", "\"/srv/w/render\" -f 1", {"/srv/w/render", "-f", "1"}},
      {"render", "/srv/w/", "\"/srv/w/render\"", {"/srv/w/render"}},
      {"\"my app\" x", "/srv/w/", "\"/srv/w/my app\" x", {"/srv/w/my app", "x"}},
      {"\"my app\"", "/srv/my w/", "\"/srv/my w/my app\"", {"/srv/my w/my app"}},
      {"x y", "/a\"b/", "\"/a\\\"b/x\" y", {"/a\"b/x", "y"}},
      {"x", "", "\"x\"", {"x"}},
  };
  for (const Case& c : cases) {
    const std::string prefixed = PrefixFirstWord(c.line, c.folder);
    EXPECT_EQ(prefixed, c.prefixed) << c.line;
    // Splitting the result again proves that the added quotes and escapes are the ones the
    // splitter undoes.
    EXPECT_EQ(SplitCommandLine(prefixed), c.args) << c.line;
  }
}

TEST(TaskrunnerOptions, ScansGroupedSlashAndEndedOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string found;
  };
  // A value may be joined to its letter or be the next argument, even one that starts with a dash,
  // as in -s -5. The unknown letter x is skipped, alone or within a group. Scanning ends at --, at
  // a lone dash or at the first word that is not an option. A letter whose value is missing is not
  // reported.
  const Case cases[] = {
      {{"-o", "GetInfo", "-l", "Info"}, "o=GetInfo;l=Info;"},
      {{"-oNewTask", "-s5", "-n", "2"}, "o=NewTask;s=5;n=2;"},
      {{"/o", "GetInfo", "/j/srv/job.details"}, "o=GetInfo;j=/srv/job.details;"},
      {{"-xo", "GetInfo"}, "o=GetInfo;"},
      {{"-x", "-s", "-5"}, "s=-5;"},
      {{"-o", "GetInfo", "--", "-s", "3"}, "o=GetInfo;"},
      {{"-o", "GetInfo", "-", "-s", "3"}, "o=GetInfo;"},
      {{"job", "-o", "GetInfo"}, ""},
      {{"-o"}, ""},
  };
  for (const Case& c : cases) {
    std::string found;
    // The callback appends in the order of the calls, so the comparison covers the order of the
    // options as well as their values.
    GetOpt(c.args, "o:l:j:a:e:s:n:u:d:", [&found](char letter, const std::string& value) {
      found += std::string(1, letter) + "=" + value + ";";
    });
    EXPECT_EQ(found, c.found) << c.args.front();
  }
}

TEST(TaskrunnerText, NumbersAndBraces) {
  // Leading blanks and one sign are accepted, reading stops at the first character that is no
  // digit, and text without digits gives 0. Values out of range are clamped to the nearest limit
  // and do not wrap.
  EXPECT_EQ(ParseInt32("12"), 12);
  EXPECT_EQ(ParseInt32(" \t-3x"), -3);
  EXPECT_EQ(ParseInt32("+7"), 7);
  EXPECT_EQ(ParseInt32(""), 0);
  EXPECT_EQ(ParseInt32("abc"), 0);
  EXPECT_EQ(ParseInt32("99999999999"), INT32_MAX);
  EXPECT_EQ(ParseInt32("-99999999999"), INT32_MIN);

  struct Case {
    const char* text;
    bool ok;
    const char* inner;
  };
  // The cut runs from the first opening brace to the last closing one, so inner pairs survive.
  // Nothing between the braces counts as a failure, as do braces in the wrong order.
  const Case cases[] = {
      {"{a}", true, "a"},      {" x{a{b}c}y ", true, "a{b}c"}, {"{\xC3\xA9}", true, "\xC3\xA9"},
      {"{}", false, ""},       {"}{", false, ""},              {"abc", false, ""},
      {"{abc", false, ""},
  };
  for (const Case& c : cases) {
    std::string inner;
    EXPECT_EQ(StripBraces(c.text, &inner), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(inner, c.inner) << c.text;
    }
  }
  // A long text must come back whole, which a fixed-size buffer would cut.
  std::string long_text(2000, 'q');
  std::string inner;
  ASSERT_TRUE(StripBraces("{" + long_text + "}", &inner));
  EXPECT_EQ(inner, long_text);
}

// Feeds the stream in pieces of chunk bytes and collects the finished lines. The chunk must be
// above zero, or the loop would not advance.
std::vector<std::string> Split(const std::string& stream, size_t chunk) {
  std::vector<std::string> lines;
  OutputLineSplitter splitter([&lines](const std::string& line) { lines.push_back(line); });
  for (size_t i = 0; i < stream.size(); i += chunk) {
    splitter.Feed(stream.data() + i, std::min(chunk, stream.size() - i));
  }
  // Without this call a last line that has no line feed would be lost.
  splitter.Finish();
  return lines;
}

TEST(TaskrunnerRelay, CutsLinesAtLineFeedsAnd999Bytes) {
  // One byte at a time puts a feed boundary at each position, 7 lets boundaries drift across the
  // cuts, and 4096 delivers each stream in one feed. The lines must not depend on it.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    const std::vector<std::string> long_line = Split(std::string(2500, 'x'), chunk);
    ASSERT_EQ(long_line.size(), 3u);
    EXPECT_EQ(long_line[0], std::string(999, 'x'));
    EXPECT_EQ(long_line[1], std::string(999, 'x'));
    // Two full cuts take 1998 of the 2500 bytes, and the remaining 502 come out at the finish.
    EXPECT_EQ(long_line[2], std::string(502, 'x'));

    // Only the line feed is removed: the carriage return stays with its line, and two line feeds
    // in a row give an empty line.
    EXPECT_EQ(Split("a\nb\n\nc\r\nlast", chunk),
              (std::vector<std::string>{"a", "b", "", "c\r", "last"}));
    // An empty stream gives no line at all, not one empty line.
    EXPECT_EQ(Split("", chunk), std::vector<std::string>{});

    // A two-byte character at bytes 999-1000 moves whole into the next line.
    const std::vector<std::string> utf8 =
        Split(std::string(998, 'x') + "\xC3\xA9z\n", chunk);
    ASSERT_EQ(utf8.size(), 2u);
    EXPECT_EQ(utf8[0], std::string(998, 'x'));
    EXPECT_EQ(utf8[1], "\xC3\xA9z");
  }
}

}  // namespace
}  // namespace fc::taskrunner
