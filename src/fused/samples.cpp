/*
 * Two plain routines: one reads a run with the generic reader from a zeroed text length, the other
 * splits interleaved x, y, z wire values into three signed arrays, a sample at a time.
 */
#include "fused/samples.h"

#include "fused/reader.h"
#include "wire/deserializer.h"

namespace vorlane::fused {

// The plain reader: the portable path's, and the one every run ends with.
VORLANE_HOT bool read_samples_portable(const uint8_t* base, const uint8_t*& p, const uint8_t* end,
                           uint16_t* out, uint16_t* out_end, size_t& text,
                           WireError& error) noexcept {
  // read_samples adds to text rather than setting it, so it starts at zero here.
  text = 0;
  return read_samples<packed_groups>(base, p, end, out, out_end, text, error);
}

VORLANE_HOT void split_samples_portable(const uint16_t* wire, size_t count, int16_t* x, int16_t* y,
                            int16_t* z) noexcept {
  // Three wire values per sample; split_samples_ssse3 ends here with its last fewer-than-eight
  // samples.
  for (size_t i = 0; i < count; ++i, wire += 3) {
    x[i] = wire::zigzag_decode(wire[0]);
    y[i] = wire::zigzag_decode(wire[1]);
    z[i] = wire::zigzag_decode(wire[2]);
  }
}

}  // namespace vorlane::fused
