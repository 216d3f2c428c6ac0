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
        // A canvas made whole is read in place, into the file its rows one
        // by one would make.
        picture.rows(
            [&](uint32_t, std::span<const uint8_t> rgba) { writer.writeRow(rgba); },
            [&](std::span<const uint8_t> pixels, size_t stride, const std::function<void(uint32_t)>& used) {
                writer.writeEachRow(pixels, picture.height, stride, used);
            });
    } else {
        writer.writeRows(picture.pixels);
    }
    writer.finish();
}

}  // namespace qvl
