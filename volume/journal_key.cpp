#include "volume/journal_key.h"

#include <boost/random/linear_congruential.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "platform/platform.h"
#include "platform/process.h"

JournalKey JournalKey::fromSeed(std::uint32_t seed) {
  boost::random::minstd_rand generator(seed);
  boost::random::uniform_int_distribution<int> byte(0, 255);
  JournalKey key;
  for (auto& b : key.bytes_) b = static_cast<std::uint8_t>(byte(generator));
  return key;
}

JournalKey JournalKey::generate() { return fromSeed(platform::process().tickCount()); }

JournalKey JournalKey::after(const JournalKey& old) {
  std::uint32_t seed = platform::process().tickCount();
  JournalKey key = fromSeed(seed);
  while (key == old) key = fromSeed(++seed);
  return key;
}
