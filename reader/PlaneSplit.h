#pragma once

#include <cstdint>

// Splits a stored 24-bit row of width pixels (blue, green, red per pixel)
// into three planes: red, green and blue, width bytes each.
void splitBgrRow(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width);
