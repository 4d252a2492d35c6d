// The 56-byte name of one generation of a volume's change set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class JournalKey {
 public:
  static constexpr std::size_t size = 56;
  using Bytes = std::array<std::uint8_t, size>;

  // The bytes drawn in order as uniform integers 0..255 from a fresh
  // minimal-standard generator (multiplier 48271) seeded with `seed`.
  static JournalKey fromSeed(std::uint32_t seed);
  // Seeded with the tick count, or with the seed after the last one this
  // process used when the tick count has not moved past it.
  static JournalKey generate();
  // A new key for the generation after `old`, drawn again while it would
  // equal `old`.
  static JournalKey after(const JournalKey& old);

  const Bytes& bytes() const { return bytes_; }
  bool operator==(const JournalKey& o) const { return bytes_ == o.bytes_; }
  bool operator!=(const JournalKey& o) const { return bytes_ != o.bytes_; }

 private:
  Bytes bytes_{};
};
