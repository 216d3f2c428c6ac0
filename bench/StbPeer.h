// The peer: stb_image decoding an image file from memory, as a program that
// reads bitmaps would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Decodes the BMP or TGA file in memory and releases the pixels again.
// Returns the number of pixel bytes decoded, 0 when stb_image refused it.
size_t peerDecode(const std::vector<uint8_t>& file);

}  // namespace bench
