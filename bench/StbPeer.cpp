#include "StbPeer.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace bench {

size_t peerDecode(const std::vector<uint8_t>& file) {
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &width, &height, &channels, 0);
    if (pixels == nullptr) return 0;
    const size_t bytes = static_cast<size_t>(width) * height * channels;
    // One byte of the result is looked at, so the decode cannot be dropped.
    volatile stbi_uc seen = bytes != 0 ? pixels[bytes / 2] : 0;
    (void)seen;
    stbi_image_free(pixels);
    return bytes;
}

}  // namespace bench
