// Builds a small layered document in memory, loads kivQvlv1.fll and walks
// the document through the module's exports, printing what a host receives.
#include <cstdio>
#include <vector>

#include "support/DocBuilder.h"
#include "support/MemoryStream.h"
#include "support/ModuleLoader.h"

int main(int argc, char** argv) {
    // An argument names another module to try; without one the path set at build time is used.
    const char* path = argc > 1 ? argv[1] : QVL_MODULE_PATH;
    LoadedModule module(path);
    if (!module.ok()) {
        std::fprintf(stderr, "%s: not a loadable module with GetPlugInfo and GetPlugStruct\n", path);
        return 1;
    }
    TestDoc doc;
    doc.canvasWidth = 64;
    doc.canvasHeight = 48;
    TestLayer back;
    back.width = 64;
    back.height = 48;
    back.name = TestLayer::nameOf("Background");
    // 64 pixels of 3 bytes are 192, already a multiple of four, so these rows have no filler.
    // Spot's 10 bytes are filled up to 12.
    back.rows = patternRows(64 * 3, 48);
    TestLayer spot;
    spot.bitCount = 8;
    spot.width = 10;
    spot.height = 6;
    spot.left = 5;
    spot.bottomOffset = 4;
    spot.name = TestLayer::nameOf("Spot");
    spot.opacityPercent = 50;
    spot.rows = patternRows(12, 6, 3);
    // The runs give 48 + 4 + 20 = 72 bytes: four rows of 0xFF, a row of 1, 2, 3, 4 and eight 0x80,
    // and a last row all 0x80.
    spot.hasMask = true;
    spot.runs = {48, 0xFF, 0, 4, 1, 2, 3, 4, 20, 0x80};  // 6 rows of 12 mask bytes
    doc.layers = {back, spot};
    MemoryStream stream(doc.build());

    PlugInfo plugInfo{};
    plugInfo.size = sizeof(PlugInfo);
    module.getPlugInfo(&plugInfo);
    std::printf("module %s: ", path);
    // The text is put out one unit at a time up to its zero, as are the layer names below.
    for (int i = 0; plugInfo.formatText[i] != 0; ++i) std::putchar(plugInfo.formatText[i]);
    std::printf("\n");

    PlugStruct* reader = module.getPlugStruct(stream.stream(), 0, 0);
    if (reader == nullptr) {
        std::fprintf(stderr, "document not recognised\n");
        return 1;
    }
    auto* ops = reinterpret_cast<PlugStructHead*>(reader);
    ImageInfo image{};
    image.size = sizeof(ImageInfo);
    if (ops->getImageInfo(reader, &image) != 1) return 1;
    std::printf("canvas %ux%u, %u channel(s), %d layer(s)\n", image.canvasWidth, image.canvasHeight,
                image.channelCount, image.layerCount);
    int status = 0;
    for (int i = 0; i < image.layerCount; ++i) {
        LayerInfo layer{};
        layer.size = sizeof(LayerInfo);
        // A layer that cannot be begun ends the loop instead of the program, so that the reader is
        // still destroyed.
        if (ops->beginLayer(reader, &layer) != 1) {
            status = 1;
            break;
        }
        const int height = layer.bottom - layer.top;
        // The buffers can be sized only now, since planeCount and planeRowBytes come from
        // beginLayer.
        std::vector<std::vector<uint8_t>> planes(layer.planeCount,
                                                 std::vector<uint8_t>(size_t(layer.planeRowBytes) * height));
        std::vector<uint8_t*> ptrs;
        for (auto& p : planes) ptrs.push_back(p.data());
        int got = ops->readRows(reader, height, ptrs.data(), layer.planeRowBytes);
        std::printf("layer %d \"", i);
        for (int k = 0; layer.name[k] != 0; ++k) std::putchar(layer.name[k]);
        std::printf("\": bounds %d,%d-%d,%d, %d plane(s), mask %u, opacity %d, %d row(s) read\n", layer.left,
                    layer.top, layer.right, layer.bottom, layer.planeCount, layer.hasMask, layer.opacity,
                    got);
        // Too few rows make the exit status 1, but the walk goes on to the remaining layers.
        if (got != height) status = 1;
        ops->nextLayer(reader);
    }
    // The reader is destroyed while its module and stream still exist; both go at the end of main.
    ops->destroy(reader);
    return status;
}
