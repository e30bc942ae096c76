// The daemon's option parser: '-' and '/' words, grouped letters, arguments in the same or
// the next word, the words that end the options, and '?' for what it cannot take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConduitServerDaemon.h"

namespace {

// Parses the words and renders each result as "letter" or "letter=argument"; "|rest" marks
// where the options ended.
std::string parse(std::vector<std::string> words, const char* options = "c:sD:R:L:hd") {
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  ConduitDaemonOptions::reset();
  std::string out;
  for (int c; (c = ConduitDaemonOptions::getopt(static_cast<int>(argv.size()), argv.data(), options)) != -1;) {
    out += static_cast<char>(c);
    if (ConduitDaemonOptions::optarg != nullptr) out += std::string("=") + ConduitDaemonOptions::optarg;
    out += ' ';
  }
  out += "|" + std::to_string(ConduitDaemonOptions::optind);
  return out;
}

TEST(DaemonOptions, Forms) {
  EXPECT_EQ(parse({"-s"}), "s |2");
  EXPECT_EQ(parse({"/s"}), "s |2");
  EXPECT_EQ(parse({"-sd"}), "s d |2");
  EXPECT_EQ(parse({"-c", "my.cfg", "-s"}), "c=my.cfg s |4");
  EXPECT_EQ(parse({"-cmy.cfg"}), "c=my.cfg |2");
  EXPECT_EQ(parse({"-dcmy.cfg"}), "d c=my.cfg |2");
  EXPECT_EQ(parse({"-s", "--", "-d"}), "s |3");
  EXPECT_EQ(parse({"-s", "-", "-d"}), "s |3");
  EXPECT_EQ(parse({"-s", "plain", "-d"}), "s |2");
  EXPECT_EQ(parse({"-q"}), "? |2");
  EXPECT_EQ(parse({"-:"}), "? |2");
  EXPECT_EQ(parse({"-c"}), "? |2");
  EXPECT_EQ(parse({"-x", "value"}, "c:sx:"), "x=value |3");
}

}  // namespace
