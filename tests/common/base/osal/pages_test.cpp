// The room kept for long texts: what is kept, and what a later text is handed.
#include <gtest/gtest.h>

#include <string>

#include "osal/CoPages.h"

using Conduit::CoKeepRoom;
using Conduit::CoTakeRoom;

TEST(cobase_spine_KeptRoom, ALongTextsRoomServesTheNextTextOfUpToItsSize) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Whatever another test left kept is taken out first.
  std::string before = CoTakeRoom(kMiB);
  std::string text = CoTakeRoom(3 * kMiB);
  ASSERT_GE(text.capacity(), 3 * kMiB);
  EXPECT_TRUE(text.empty());
  text.assign(2 * kMiB, 'x');
  const char* room = text.data();
  CoKeepRoom(std::move(text));

  std::string larger = CoTakeRoom(4 * kMiB);  // too large for the room kept: new room
  EXPECT_NE(larger.data(), room);
  std::string next = CoTakeRoom(3 * kMiB);
  EXPECT_EQ(next.data(), room);
  EXPECT_TRUE(next.empty());
  std::string after = CoTakeRoom(2 * kMiB);  // the room was handed over once
  EXPECT_NE(after.data(), room);

  // Short texts are not kept; of two rooms the larger stays.
  std::string shorter(kMiB / 2, 'y');
  CoKeepRoom(std::move(shorter));
  EXPECT_LT(CoTakeRoom(kMiB / 2).capacity(), kMiB);
  CoKeepRoom(std::move(next));
  CoKeepRoom(std::move(after));
  EXPECT_EQ(CoTakeRoom(2 * kMiB).data(), room);
}
