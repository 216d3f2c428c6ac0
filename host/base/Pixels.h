// Pixels from one layout of 8-bit channels to another: 4 RGBA, 3 RGB, 2 gray
// + alpha, 1 gray. RGBA and RGB keep what the fewer channels hold (red as
// the gray, and the alpha); gray goes to any layout, spread over red, green
// and blue, an alpha it lacks opaque. What one layout cannot give another
// (RGB to gray + alpha or RGBA) is not asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvl {

inline void toChannels(const uint8_t* in, int from, uint8_t* out, size_t pixels, int to) {
    if (from == to) {
        std::memcpy(out, in, pixels * static_cast<size_t>(to));
        return;
    }
    // One loop for each pair, so that each is a plain loop the compiler
    // can vectorise.
    switch (from * 10 + to) {
        case 41:
            for (size_t x = 0; x < pixels; ++x) out[x] = in[4 * x];
            return;
        case 42:
            for (size_t x = 0; x < pixels; ++x) {
                out[2 * x] = in[4 * x];
                out[2 * x + 1] = in[4 * x + 3];
            }
            return;
        case 43:
            for (size_t x = 0; x < pixels; ++x) {
                out[3 * x] = in[4 * x];
                out[3 * x + 1] = in[4 * x + 1];
                out[3 * x + 2] = in[4 * x + 2];
            }
            return;
        case 31:
            for (size_t x = 0; x < pixels; ++x) out[x] = in[3 * x];
            return;
        case 21:
            for (size_t x = 0; x < pixels; ++x) out[x] = in[2 * x];
            return;
        case 23:
            for (size_t x = 0; x < pixels; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[2 * x];
            return;
        case 24:
            for (size_t x = 0; x < pixels; ++x) {
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[2 * x];
                out[4 * x + 3] = in[2 * x + 1];
            }
            return;
        case 12:
            for (size_t x = 0; x < pixels; ++x) {
                out[2 * x] = in[x];
                out[2 * x + 1] = 255;
            }
            return;
        case 13:
            for (size_t x = 0; x < pixels; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
            return;
        case 14:
            for (size_t x = 0; x < pixels; ++x) {
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[x];
                out[4 * x + 3] = 255;
            }
            return;
        default:
            return;
    }
}

}  // namespace qvl
