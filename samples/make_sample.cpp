// Draws the sample picture in code and stores it as a QVL document with the
// host library's writer: an evening landscape of five layers that uses what
// the format offers (24-bit and 8-bit layers, masks with soft edges,
// opacities, a property, a layer reaching past the canvas edge).
//
// Usage: make_sample OUT.qvl
#include <cmath>
#include <cstdio>

#include "host/base/Error.h"
#include "host/write/Writer.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

uint8_t clampByte(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }
double mix(double a, double b, double t) { return a + (b - a) * t; }
// 0 outside, 1 inside, a one-pixel soft edge at signed distance d from the boundary.
uint8_t edge(double d) { return clampByte((0.5 - d) * 255.0); }

qvl::LayerPlan layer(const char* name, int bitCount, int left, int top, int w, int h) {
    qvl::LayerPlan l;
    l.name = name;
    l.bitCount = bitCount;
    l.left = left;
    l.top = top;
    l.width = w;
    l.height = h;
    l.pixels.resize(static_cast<size_t>(w) * h * (bitCount == 24 ? 3 : 1));
    return l;
}

void put(qvl::LayerPlan& l, int x, int y, double r, double g, double b) {
    uint8_t* p = l.pixels.data() + (static_cast<size_t>(y) * l.width + x) * 3;
    p[0] = clampByte(r);
    p[1] = clampByte(g);
    p[2] = clampByte(b);
}

qvl::LayerPlan sky() {
    auto l = layer("Sky", 24, 0, 0, kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            double t = static_cast<double>(y) / (kHeight - 1);
            put(l, x, y, mix(20, 250, t * t), mix(40, 150, t), mix(110, 90, t) + 10 * std::sin(x * 0.02));
        }
    return l;
}

qvl::LayerPlan sun() {
    constexpr int size = 72;
    auto l = layer("Sun", 24, 196, 48, size, size);
    std::vector<uint8_t> mask(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double dx = x + 0.5 - size / 2.0, dy = y + 0.5 - size / 2.0;
            double r = std::sqrt(dx * dx + dy * dy);
            put(l, x, y, 255, mix(240, 150, r / (size / 2.0)), mix(170, 40, r / (size / 2.0)));
            mask[static_cast<size_t>(y) * size + x] = edge(r - (size / 2.0 - 2));
        }
    l.mask = std::move(mask);
    l.opacityPercent = 95;
    return l;
}

qvl::LayerPlan hills() {
    constexpr int top = 112, h = kHeight - top;
    auto l = layer("Hills", 24, 0, top, kWidth, h);
    std::vector<uint8_t> mask(static_cast<size_t>(kWidth) * h);
    for (int x = 0; x < kWidth; ++x) {
        double ridge = 30 + 14 * std::sin(x * 0.021 + 1.0) + 7 * std::sin(x * 0.057);
        for (int y = 0; y < h; ++y) {
            double depth = (y - ridge) / h;
            put(l, x, y, mix(40, 10, depth), mix(110, 50, depth), mix(50, 20, depth));
            mask[static_cast<size_t>(y) * kWidth + x] = edge(ridge - y);
        }
    }
    l.mask = std::move(mask);
    return l;
}

// An 8-bit layer: pale mist over the valley, fading at its top and bottom.
qvl::LayerPlan mist() {
    constexpr int top = 150, h = 34;
    auto l = layer("Mist (gray)", 8, 0, top, kWidth, h);
    std::vector<uint8_t> mask(static_cast<size_t>(kWidth) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < kWidth; ++x) {
            l.pixels[static_cast<size_t>(y) * kWidth + x] =
                clampByte(215 + 25 * std::sin(x * 0.05 + y * 0.2));
            double t = std::sin(3.14159265 * (y + 0.5) / h);
            mask[static_cast<size_t>(y) * kWidth + x] = clampByte(255 * t * t);
        }
    l.mask = std::move(mask);
    l.opacityPercent = 60;
    return l;
}

// A kite partly beyond the canvas's right and top edges, with a property.
qvl::LayerPlan kite() {
    constexpr int w = 60, h = 60;
    auto l = layer("Kite «red»", 24, 286, -14, w, h);
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double dx = std::fabs(x + 0.5 - w / 2.0), dy = std::fabs(y + 0.5 - h / 2.0);
            bool stripe = ((x + y) / 8) % 2 == 0;
            put(l, x, y, stripe ? 220 : 250, stripe ? 30 : 220, stripe ? 40 : 60);
            mask[static_cast<size_t>(y) * w + x] = edge((dx + dy - w / 2.0 + 2) / 1.4142);
        }
    l.mask = std::move(mask);
    l.opacityPercent = 85;
    l.property = 0x00010002;
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample OUT.qvl\n");
        return 1;
    }
    try {
        qvl::DocumentPlan doc;
        doc.canvasWidth = kWidth;
        doc.canvasHeight = kHeight;
        doc.depth = 24;
        doc.layers = {sky(), sun(), hills(), mist(), kite()};
        qvl::writeDocument(doc, argv[1]);
    } catch (const qvl::Error& e) {
        std::fprintf(stderr, "make_sample: %s\n", e.what());
        return 1;
    }
    return 0;
}
