// The manager's generator: one seeded Mersenne Twister behind a lock.
#include "manager/randomdraw.h"

#include <mutex>
#include <random>

namespace {

std::mutex& GeneratorLock() {
  static std::mutex lock;
  return lock;
}

std::mt19937& Generator() {
  static std::mt19937 generator(5489u);
  return generator;
}

}  // namespace

uint32_t gManagerDraw15() {
  std::lock_guard<std::mutex> guard(GeneratorLock());
  return static_cast<uint32_t>(Generator()() & 0x7FFFu);
}

void gManagerSeedRandom(uint32_t seed) {
  std::lock_guard<std::mutex> guard(GeneratorLock());
  Generator().seed(seed);
}
