#include "reader/PlaneSplit.h"

void splitBgrRow(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        blue[x] = bgr[3 * x];
        green[x] = bgr[3 * x + 1];
        red[x] = bgr[3 * x + 2];
    }
}
