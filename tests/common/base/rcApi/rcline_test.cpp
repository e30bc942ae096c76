// Request and reply lines, their escaping, and the growable buffer they are made of.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rcApi/CoStringBuilder.h"
#include "rcApi/rcCommand.h"

using Conduit::CoStringBuilder;
using Conduit::rcCommand;
using Conduit::rcResult;
using Conduit::rcValue;

namespace {

// Feeds text to a parser in chunks of the given size; returns the number of completed lines
// and calls onLine after each.
template <typename Parser, typename OnLine>
int feed(Parser& parser, const std::string& text, size_t chunk, OnLine onLine) {
  int lines = 0;
  for (size_t at = 0; at < text.size(); at += chunk) {
    const std::string part = text.substr(at, chunk);
    for (char c : part) {
      if (parser.parseChar(c)) {
        ++lines;
        onLine();
        parser.reset();
      }
    }
  }
  return lines;
}

TEST(RcLine, RequestLinesAreWrittenExactly) {
  rcCommand cmd;
  cmd.setMode(rcCommand::SYNC);
  cmd.setObjectId("0");
  cmd.setMethod("_ping");
  cmd.setValue("");
  EXPECT_EQ(cmd.toString(), "sync 0 _ping \n");
  cmd.setMode(rcCommand::ASYNC);
  cmd.setObjectId("-3");
  cmd.setMethod("m");
  cmd.setValue("a\tb\nc\\d e\r");
  EXPECT_EQ(cmd.toString(), "async -3 m a\\tb\\nc\\\\d e\r\n");
  cmd.setMode(7);
  EXPECT_STREQ(cmd.mode(), "unknown");
  EXPECT_TRUE(cmd.isAsync());
}

TEST(RcLine, ReplyLinesAreWrittenExactly) {
  rcResult r;
  r.setStatus(rcResult::OK);
  r.setValue("");
  EXPECT_EQ(r.toString(), "ok \n");
  r.setStatus(rcResult::ERROR);
  r.setValue("Unknown method: x");
  EXPECT_EQ(r.toString(), "error Unknown method: x\n");
  r.setStatus(5);
  EXPECT_EQ(r.toString(), "unknown Unknown method: x\n");
}

// A reply carrying a small job list document, its bytes as they go on the wire: escapes at
// the start, in the middle and at the end of the value, and a value long enough to pass the
// buffers' first sizes.
TEST(RcLine, ReplyWithADocumentIsWrittenByteForByte) {
  rcResult r;
  r.setStatus(rcResult::OK);
  r.setValue("\t<info>\n<job id=\"7\" name=\"a\\b\"></job>\n</info>\n");
  const unsigned char hex[] = {0x6f, 0x6b, 0x20, 0x5c, 0x74, 0x3c, 0x69, 0x6e, 0x66, 0x6f, 0x3e, 0x5c, 0x6e, 0x3c, 0x6a,
                               0x6f, 0x62, 0x20, 0x69, 0x64, 0x3d, 0x22, 0x37, 0x22, 0x20, 0x6e, 0x61, 0x6d, 0x65, 0x3d,
                               0x22, 0x61, 0x5c, 0x5c, 0x62, 0x22, 0x3e, 0x3c, 0x2f, 0x6a, 0x6f, 0x62, 0x3e, 0x5c, 0x6e,
                               0x3c, 0x2f, 0x69, 0x6e, 0x66, 0x6f, 0x3e, 0x5c, 0x6e, 0x0a};
  EXPECT_EQ(r.toString(), std::string(reinterpret_cast<const char*>(hex), sizeof hex));

  std::string value;
  std::string wire = "ok ";
  for (int i = 0; i < 1000; ++i) {
    value += "<job id=\"" + std::to_string(i) + "\"\tname=\"x\\y\"/>\n";
    wire += "<job id=\"" + std::to_string(i) + "\"\\tname=\"x\\\\y\"/>\\n";
  }
  wire += '\n';
  r.setValue(value.c_str());
  EXPECT_EQ(r.toString(), wire);
  rcCommand cmd;
  cmd.setMode(rcCommand::SYNC);
  cmd.setObjectId("12");
  cmd.setMethod("getMetaData");
  cmd.setValue(value.c_str());
  EXPECT_EQ(cmd.toString(), "sync 12 getMetaData " + wire.substr(3));
}

// A reply read in pieces of any size comes out as read byte by byte: status, value with its
// escapes (one cut between a backslash and its letter too), byte count, and the bytes taken
// up to the newline (the next reply's begin after it).
TEST(RcLine, RepliesReadInPiecesAreReadAsByteByByte) {
  std::string longValue;
  for (int i = 0; i < 3000; ++i) longValue += "<job id=\"" + std::to_string(i) + "\"\\tname=\"a\\\\b\"/>";
  const std::string lines[] = {"ok \n", "error Unknown method: x\n", "ok a\\tb\\nc\\\\d\\qe\r\n",
                               "ok " + longValue + "\n", "okay\n", "ok trailing\\\n"};
  for (const std::string& line : lines) {
    rcResult one;
    size_t upTo = 0;
    while (upTo < line.size() && !one.parseChar(line[upTo])) ++upTo;
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, line.size()}) {
      rcResult r;
      const std::string wire = line + "ok next\n";
      size_t at = 0;
      bool complete = false;
      while (!complete && at < wire.size()) {
        const size_t n = std::min(piece, wire.size() - at);
        size_t used = 0;
        complete = r.parse(wire.data() + at, n, used);
        ASSERT_LE(used, n);
        if (!complete) {
          ASSERT_EQ(used, n) << line.substr(0, 40) << " " << piece;
        }
        at += used;
      }
      EXPECT_TRUE(complete);
      EXPECT_EQ(at, upTo + 1) << line.substr(0, 40) << " " << piece;
      EXPECT_STREQ(r.status(), one.status());
      EXPECT_EQ(r.valueString(), one.valueString()) << line.substr(0, 40) << " " << piece;
      EXPECT_EQ(r.lineBytes(), one.lineBytes());
    }
  }
}

// A reply of many megabytes, received as a client receives it (32 KiB at a time), stays in
// the room it was given once it passed a megabyte, and is handed over from there: a document
// copied at each doubling and once more when handed over cost the client a page fault per
// page at every copy. The value is whole, its escapes undone across the pieces.
TEST(RcLine, ALongReplyStaysInItsRoomAndIsHandedOver) {
  std::string value;
  std::string wire = "ok ";
  for (int i = 0; value.size() < 6u * 1024u * 1024u; ++i) {
    const std::string number = std::to_string(i);
    value += "<job id=\"" + number + "\" name=\"a\tb\\c\"/>\n";
    wire += "<job id=\"" + number + "\" name=\"a\\tb\\\\c\"/>\\n";
  }
  wire += "\n";
  rcResult r;
  constexpr size_t kPiece = 32 * 1024;
  const char* room = nullptr;
  size_t at = 0;
  bool complete = false;
  while (!complete) {
    ASSERT_LT(at, wire.size());
    size_t used = 0;
    complete = r.parse(wire.data() + at, std::min(kPiece, wire.size() - at), used);
    at += used;
    if (room == nullptr && r.lineBytes() > 3u * 1024u * 1024u) room = r.value();
  }
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(r.value(), room);
  const std::string taken = r.takeValue();
  EXPECT_EQ(taken.data(), room);
  EXPECT_TRUE(taken == value);
  EXPECT_STREQ(r.value(), "");
}

TEST(RcLine, EscapingRoundTrip) {
  const std::string value = "a\tb\nc\\d";
  rcCommand out;
  out.setMode(rcCommand::SYNC);
  out.setObjectId("1");
  out.setMethod("m");
  out.setValue(value.c_str());
  const std::string line = out.toString();
  EXPECT_EQ(line, "sync 1 m a\\tb\\nc\\\\d\n");
  rcCommand in;
  std::string got;
  EXPECT_EQ(feed(in, line, 1, [&] { got = in.value(); }), 1);
  EXPECT_EQ(got, value);
}

// Tabs, newlines and backslashes at every place of a text, alone and in pairs, among bytes
// that differ from them by one bit (the escaping looks at eight bytes together): each is
// escaped and nothing else.
TEST(RcLine, EveryByteToEscapeIsFoundWhereverItStands) {
  const std::string special = "\t\n\\";
  const std::string fillers = std::string("a\x08\x0b\x0d\x19\x1a\x4c\x5d\x7c\x89\x8a\xdc\xff") + '\0';
  auto escapedByHand = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\\') out += "\\\\";
      else out += c;
    }
    return out;
  };
  auto check = [&](const std::string& text) {
    const std::string expected = escapedByHand(text);
    EXPECT_EQ(rcValue::escapedLength(text.data(), text.size()), expected.size());
    std::string out = "x";
    rcValue::appendEscaped(out, text.data(), text.size());
    EXPECT_TRUE(out == "x" + expected) << ::testing::PrintToString(text);
  };
  for (char filler : fillers) {
    for (size_t length = 0; length <= 20; ++length) {
      check(std::string(length, filler));
      for (size_t at = 0; at < length; ++at) {
        for (char c : special) {
          std::string text(length, filler);
          text[at] = c;
          check(text);
          for (size_t second = at + 1; second < length; ++second) {
            text[second] = special[(second + static_cast<size_t>(c)) % 3];
            check(text);
            text[second] = filler;
          }
        }
      }
    }
  }
}

struct RequestCase {
  std::string line;
  std::string mode, objectId, method, value;
  bool async;
};

TEST(RcLine, RequestsParseInChunksOfAnySize) {
  const std::vector<RequestCase> cases = {
      {"sync 7 m\n", "sync", "7", "m", "", false},
      {"sync 0 _ping \n", "sync", "0", "_ping", "", false},
      {"async  0 m v\n", "async", "", "0", "m v", true},
      {"SYNC 1 m v\n", "SYNC", "1", "m", "v", true},
      {"sync 1 m x\\qy\n", "sync", "1", "m", "xqy", false},
      {"sync 1 m a\\tb\\nc\\\\d\\ \n", "sync", "1", "m", "a\tb\nc\\d ", false},
      {"sync 1 m ends\\\n", "sync", "1", "m", "ends", false},  // lone backslash dropped
      {"sync 1 m a b  c\r\n", "sync", "1", "m", "a b  c\r", false},
      {"\n", "", "", "", "", true},
  };
  std::string all;
  for (const RequestCase& c : cases) {
    all += c.line;
  }
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, all.size()}) {
    rcCommand cmd;
    size_t index = 0;
    const int lines = feed(cmd, all, chunk, [&] {
      ASSERT_LT(index, cases.size());
      const RequestCase& c = cases[index++];
      EXPECT_EQ(cmd.mode(), c.mode) << c.line;
      EXPECT_EQ(cmd.objectId(), c.objectId) << c.line;
      EXPECT_EQ(cmd.method(), c.method) << c.line;
      EXPECT_EQ(cmd.value(), c.value) << c.line;
      EXPECT_EQ(cmd.isAsync(), c.async) << c.line;
    });
    EXPECT_EQ(lines, static_cast<int>(cases.size())) << "chunk " << chunk;
  }
}

TEST(RcLine, HeldBackslashDoesNotSurviveReset) {
  rcResult r;
  std::vector<std::string> values;
  feed(r, "ok a\\\nok \\nb\n", 1, [&] { values.push_back(r.valueString()); });
  EXPECT_EQ(values, (std::vector<std::string>{"a", "\nb"}));
}

TEST(RcLine, RepliesParse) {
  struct Case {
    std::string line;
    bool error;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"ok \n", false, ""},
      {"ok\n", false, ""},
      {"error Unknown method: x\n", true, "Unknown method: x"},
      {"ok a\\tb c\n", false, "a\tb c"},
      {"OK x\n", true, "x"},
  };
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{100}}) {
    for (const Case& c : cases) {
      rcResult r;
      int done = feed(r, c.line, chunk, [&] {
        EXPECT_EQ(r.isError(), c.error) << c.line;
        EXPECT_EQ(r.valueString(), c.value) << c.line;
      });
      EXPECT_EQ(done, 1);
    }
  }
}

TEST(RcLine, ParsersCountTheLineInProgress) {
  rcCommand cmd;
  for (char c : std::string("sync 1 m abc")) {
    cmd.parseChar(c);
  }
  EXPECT_EQ(cmd.lineBytes(), 12u);
  cmd.reset();
  EXPECT_EQ(cmd.lineBytes(), 0u);
  rcResult r;
  for (char c : std::string("ok x")) {
    r.parseChar(c);
  }
  EXPECT_EQ(r.lineBytes(), 4u);
}

TEST(RcLine, StringBuilderGrowsByMultiples) {
  CoStringBuilder b(4);
  b.append("ab", 2);
  EXPECT_EQ(b.size(), 4u);
  b.append("0123456789", 10);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_STREQ(b.c_str(), "ab0123456789");
  EXPECT_EQ(b.length(), 12u);

  CoStringBuilder c(2);
  c += 'x';
  EXPECT_EQ(c.size(), 2u);
  c += 'y';  // fewer than two bytes free: the size doubles first
  EXPECT_EQ(c.size(), 4u);
  c += 'z';
  EXPECT_EQ(c.size(), 4u);
  c += 'w';
  EXPECT_EQ(c.size(), 8u);
  EXPECT_STREQ(c.c_str(), "xyzw");

  CoStringBuilder d(4);
  d.setValue("0123456789");  // 4 * ((10 + 1) / 4 + 1) = 12
  EXPECT_EQ(d.size(), 12u);
  EXPECT_STREQ(d, "0123456789");
  d = "ab";
  EXPECT_EQ(d.size(), 12u);
  EXPECT_STREQ(d.c_str(), "ab");
  d.clear();
  EXPECT_EQ(d.length(), 0u);
  EXPECT_STREQ(d.c_str(), "");
  d += std::string("xyz");
  EXPECT_STREQ(d.c_str(), "xyz");
}

}  // namespace
