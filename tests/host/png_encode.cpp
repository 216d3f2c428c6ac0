// Writes every image of PngCases.h into a folder with PngWriter, handing the
// rows over as each case says; those handed over a row at a time also as
// NAME-each.png, by writeEachRow, which must make the same file. The test runs it with QVL_THREADS set to
// several counts, since a process has one pool.
//
//   qvl_png_encode OUTDIR
#include <cstdio>
#include <exception>
#include <filesystem>

#include "PngCases.h"

namespace {

using namespace pngcases;

void write(const Case& c, const std::filesystem::path& path) {
    qvl::PngWriteOptions options;
    options.compression = c.compression;
    options.rowChannels = c.rowChannels;
    qvl::PngWriter w(path, c.width, c.height, c.channels, options);
    const size_t n = w.inputRowBytes();
    std::vector<uint8_t> row(n);
    auto rowsOneByOne = [&](uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) {
            inputRow(c, w.rowsWritten(), row);
            w.writeRow(row);
        }
    };
    auto held = [&](uint32_t count, bool each) {
        // Rows apart by more than their size, as in a canvas with padding.
        const size_t stride = n + 13;
        std::vector<uint8_t> rows(stride * count);
        for (uint32_t k = 0; k < count; ++k)
            inputRow(c, w.rowsWritten() + k, std::span<uint8_t>(rows.data() + k * stride, n));
        const std::span<const uint8_t> all(rows.data(), (count - 1) * stride + n);
        if (each) {
            w.writeEachRow(all, count, stride);
        } else {
            w.writeRows(all, count, stride);
        }
    };
    auto filled = [&](uint32_t count) {
        w.writeRows(count, [&c](uint32_t y, std::span<uint8_t> out) { inputRow(c, y, out); });
    };
    auto hand = [&](HandOver how, uint32_t count) {
        if (count == 0) return;
        if (how == HandOver::Row) rowsOneByOne(count);
        if (how == HandOver::Held || how == HandOver::Each) held(count, how == HandOver::Each);
        if (how == HandOver::Fill) filled(count);
    };
    std::vector<Step> steps = c.steps;
    if (c.how != HandOver::Mixed) {
        steps = {{c.how, 0}};
    } else if (steps.empty()) {
        steps = {{HandOver::Row, 7},
                 {HandOver::Held, c.height / 3},
                 {HandOver::Fill, c.height / 3},
                 {HandOver::Row, 0}};
    }
    for (const Step& s : steps) hand(s.how, s.rows == 0 ? c.height - w.rowsWritten() : s.rows);
    w.finish();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qvl_png_encode OUTDIR\n");
        return 2;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        for (const Case& c : cases()) {
            write(c, std::filesystem::path(argv[1]) / (std::string(c.name) + ".png"));
            if (c.how != HandOver::Row) continue;
            Case each = c;
            each.how = HandOver::Each;
            write(each, std::filesystem::path(argv[1]) / (std::string(c.name) + "-each.png"));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvl_png_encode: %s\n", e.what());
        return 1;
    }
    return 0;
}
