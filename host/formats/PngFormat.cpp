#include "host/formats/PngFormat.h"

#include "host/png/Png.h"

namespace qvl {

void writePngPicture(OutputFile out, const Picture& picture, const WriteOptions& options, Budget& budget) {
    PngWriteOptions png;
    png.compression = options.compression;
    png.rowChannels = picture.rowChannels;
    png.budget = &budget;
    PngWriter writer(std::move(out), picture.width, picture.height, picture.channels, png);
    if (picture.rows) {
        picture.rows([&](uint32_t, std::span<const uint8_t> rgba) { writer.writeRow(rgba); });
    } else {
        writer.writeRows(picture.pixels);
    }
    writer.finish();
}

}  // namespace qvl
