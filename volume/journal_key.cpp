#include "volume/journal_key.h"

#include <mutex>

#include <boost/random/linear_congruential.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "platform/platform.h"
#include "platform/process.h"

namespace {
// Seeds are the tick count, but never one already used in this process: keys
// made in the same millisecond would otherwise be equal, and a server holding
// an older key could match a later generation.
std::uint32_t nextSeed() {
  static std::mutex mutex;
  static bool used = false;
  static std::uint32_t last = 0;
  std::lock_guard<std::mutex> lock(mutex);
  const std::uint32_t tick = platform::process().tickCount();
  last = used && static_cast<std::int32_t>(tick - last) <= 0 ? last + 1 : tick;
  used = true;
  return last;
}
}  // namespace

JournalKey JournalKey::fromSeed(std::uint32_t seed) {
  boost::random::minstd_rand generator(seed);
  boost::random::uniform_int_distribution<int> byte(0, 255);
  JournalKey key;
  for (auto& b : key.bytes_) b = static_cast<std::uint8_t>(byte(generator));
  return key;
}

JournalKey JournalKey::generate() { return fromSeed(nextSeed()); }

JournalKey JournalKey::after(const JournalKey& old) {
  JournalKey key = generate();
  while (key == old) key = generate();
  return key;
}
