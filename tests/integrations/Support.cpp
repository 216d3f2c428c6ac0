/*
 * Builds the layered documents the integration tests open, runs outside programs on them and
 * compares the resulting pictures. Pixels and masks come from fixed formulas, so a test can work
 * out any expected value from position and seed. The damaged documents start from the encoded RGB
 * document, which is cut or patched at offsets read from its own header; only the junk bytes are
 * made from nothing. Flattening goes through the process runner, reads the PNG it wrote and widens
 * it to RGBA, the one form the comparison accepts.
 */
#include "Support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace qvltest {
namespace {

// Pixels that tell positions apart: a flipped row, a swapped plane or a
// shifted column gives other values.
Bytes rgbPattern(int32_t w, int32_t h, int seed) {
    Bytes v;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Values wrap modulo 256. With seed 40, the pixel at x = 2, y = 1 is 50, 87, 59.
            v.push_back(uint8_t(x * 5 + seed));
            v.push_back(uint8_t(y * 7 + 2 * seed));
            v.push_back(uint8_t((x + y) * 3 + 10 + seed));
        }
    return v;
}

Bytes grayPattern(int32_t w, int32_t h, int seed) {
    Bytes v;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) v.push_back(uint8_t(x * 11 + y * 23 + seed));
    return v;
}

// A mask with fully transparent, fully opaque and partial pixels.
Bytes maskPattern(int32_t w, int32_t h) {
    Bytes v;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Column 0 is tested first, so the top left corner is transparent, not opaque, and a
            // mask one pixel wide has no coverage at all.
            if (x == 0)
                v.push_back(0);
            else if (y == 0)
                v.push_back(255);
            else
                v.push_back(uint8_t(x * 37 + y * 19));
        }
    return v;
}

void putLE32(Bytes& v, size_t at, uint32_t x) {
    // Lowest byte first: 40 is stored as 40, 0, 0, 0. A field that would run past the end throws
    // from at() instead of writing outside the vector.
    for (int i = 0; i < 4; ++i) v.at(at + size_t(i)) = uint8_t(x >> (8 * i));
}

uint32_t readLE32(const Bytes& v, size_t at) {
    uint32_t x = 0;
    for (int i = 0; i < 4; ++i) x |= uint32_t(v.at(at + size_t(i))) << (8 * i);
    return x;
}

}  // namespace

qvl::LayerPlan layer(int bits, const char* name, int32_t left, int32_t top, int32_t w, int32_t h, int opacity,
                     bool masked, int seed) {
    qvl::LayerPlan l;
    l.bitCount = bits;
    l.name = name;
    l.left = left;
    l.top = top;
    l.width = w;
    l.height = h;
    l.opacityPercent = opacity;
    // Any depth other than 24 gets one byte per pixel. The mask takes no seed, so two masked
    // layers of equal size have equal masks.
    l.pixels = bits == 24 ? rgbPattern(w, h, seed) : grayPattern(w, h, seed);
    if (masked) l.mask = maskPattern(w, h);
    return l;
}

qvl::DocumentPlan rgbDocument() {
    qvl::DocumentPlan d;
    d.canvasWidth = 48;
    d.canvasHeight = 36;
    d.depth = 24;
    // Bottom layer first. The order and sizes are relied on elsewhere: damagedDocuments() picks
    // layers 1, 4 and 5 by index and expects 13x9 and 60x41 in the messages.
    d.layers = {
        layer(24, "Background", 0, 0, 48, 36, 100, false, 0),
        layer(24, "Half caf\xC3\xA9", 6, 5, 13, 9, 50, true, 40),  // UTF-8; stored as Latin-1
        layer(8, "Gray spot", 43, 31, 7, 6, 80, true, 90),         // past the right and bottom edges
        layer(24, "Off the corner", -3, -2, 6, 4, 100, false, 120),
        layer(24, "Wide veil", -6, -2, 60, 41, 30, false, 160),  // larger than the canvas
        layer(24, "Outside", 50, 10, 3, 3, 100, true, 200),      // wholly beside the canvas
    };
    return d;
}

qvl::DocumentPlan grayDocument() {
    qvl::DocumentPlan d;
    d.canvasWidth = 20;
    d.canvasHeight = 16;
    d.depth = 8;
    qvl::LayerPlan neutral = layer(24, "Neutral", 12, 10, 5, 3, 100, false, 0);
    // Each step is one pixel, whose first byte replaces the other two: at x = 1, y = 0 the values
    // 5, 0, 13 become 5, 5, 5.
    for (size_t i = 0; i < neutral.pixels.size(); i += 3)  // gray in RGB: the same in both kinds of image
        neutral.pixels[i + 1] = neutral.pixels[i + 2] = neutral.pixels[i];
    d.layers = {
        layer(8, "Paper", 0, 0, 20, 16, 100, false, 5),
        layer(8, "Ink", 3, 2, 9, 7, 70, true, 60),
        neutral,
    };
    return d;
}

// The header's layer entries are 16 bytes each and start at byte 8, with the data offset first and
// the mask offset 8 bytes in. For layer 4 the data offset is read at byte 72. The index is not
// checked against the layer count.
uint32_t dataOffset(const Bytes& doc, int layer) { return readLE32(doc, 8 + 16 * size_t(layer)); }
uint32_t maskOffset(const Bytes& doc, int layer) { return readLE32(doc, 8 + 16 * size_t(layer) + 8); }

std::vector<Damaged> damagedDocuments() {
    const Bytes good = qvl::encodeDocument(rgbDocument());
    std::vector<Damaged> out;

    // Cut inside the pixel rows of layer 4 (180 bytes a row).
    Bytes cut(good.begin(), good.begin() + dataOffset(good, 4) + 40 + 1000);
    // The 1000 bytes kept after the 40-byte bitmap header are five whole rows and 100 bytes of the
    // sixth.
    out.push_back({"truncated.qvl", cut, "damaged document: layer 4: its 60x41 pixels need"});

    // Cut inside the mask block of layer 5, before its run stream.
    Bytes cutMask(good.begin(), good.begin() + maskOffset(good, 5) + 12);
    // The mask's width takes bytes 10 to 13 of its block, as the mismatch case below shows, so
    // keeping 12 bytes ends inside that field.
    out.push_back({"truncated-mask.qvl", cutMask, "damaged document: layer 5: its mask header at byte"});

    Bytes junk(20000);
    // Adding i >> 7 moves the sequence on every 128 bytes, so it does not simply repeat every 256.
    // The bytes are the same on every run.
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 131 + (i >> 7));
    out.push_back({"junk.qvl", junk, "not a QVL document"});

    Bytes tooMany = good;
    putLE32(tooMany, 528, 40);  // more layers than the 32 the header holds
    out.push_back({"forty-layers.qvl", tooMany, "not a QVL document: it claims 40 layers, outside 0 to 32"});

    Bytes mismatch = good;
    putLE32(mismatch, maskOffset(good, 1) + 6 + 4, 14);  // the mask is wider than its layer
    out.push_back({"mask-mismatch.qvl", mismatch,
                   "damaged document: layer 1: the mask header says 14x9, the pixels are 13x9"});

    // The source must hold at least 4000 bytes for this range to be valid; the background's pixels
    // alone take 48 * 36 * 3 = 5184.
    Bytes shortFile(good.begin(), good.begin() + 4000);
    out.push_back({"short.qvl", shortFile, "shorter than a document's header"});
    return out;
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": cannot be read");
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // One check covers both steps, since writing to a stream that failed to open leaves it failed.
    if (!out) throw std::runtime_error(path.string() + ": cannot be written");
}

fs::path freshDirectory(const fs::path& path) {
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

int run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        const fs::path& log, int seconds) {
    // `timeout` from coreutils bounds the run, and kills it outright if the
    // polite signal is not enough.
    std::vector<std::string> args = {"timeout", "--kill-after=10", std::to_string(seconds)};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> cargs;
    // These pointers refer into the strings of args, which must not change or go away until the
    // spawn below.
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        const bool replaced =
            std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == key; });
        // Inherited entries named in env are dropped, so each replaced variable appears once. An
        // empty value still sets the variable, as "KEY=".
        if (!replaced) envText.push_back(entry);
    }
    for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
    std::vector<char*> cenv;
    // Pointers are taken only once envText is complete, because a later push_back could move its
    // strings.
    for (auto& e : envText) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input sees end of file at once instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in order, so stdout is already the log here. Sharing one open file keeps
    // output and errors from overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    // Waiting also adds the child to RUSAGE_CHILDREN, from which the GIMP test takes its peak
    // memory.
    if (waitpid(pid, &status, 0) != pid) return -1;
    // This is the status of `timeout`: the command's own, 124 when the time ran out, or 127 when
    // the command was not found.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Rgba toRgba(const qvl::PngImage& png) {
    Rgba out{png.width, png.height, Bytes(size_t(png.width) * png.height * 4)};
    const int n = png.channels;
    for (size_t i = 0; i < size_t(png.width) * png.height; ++i) {
        const uint8_t* s = &png.pixels[i * size_t(n)];
        uint8_t* d = &out.pixels[i * 4];
        const bool gray = n <= 2;
        d[0] = s[0];
        d[1] = gray ? s[0] : s[1];
        d[2] = gray ? s[0] : s[2];
        // Alpha is the last channel of two or four; otherwise the pixel is opaque. Gray 90 with
        // alpha 128 becomes 90, 90, 90, 128.
        d[3] = n == 2 ? s[1] : n == 4 ? s[3] : 255;
    }
    return out;
}

int maxDifference(const Rgba& a, const Rgba& b) {
    // One more than any real difference, so pictures of unequal size fail every limit up to 255.
    if (a.width != b.width || a.height != b.height) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        const int alphaA = a.pixels[i + 3], alphaB = b.pixels[i + 3];
        worst = std::max(worst, std::abs(alphaA - alphaB));
        for (int c = 0; c < 3; ++c) {
            // Adding 127 rounds to the nearest step: 200 at alpha 128 gives 25727 / 255 = 100. At
            // alpha 0 every colour gives 0.
            const int pa = (a.pixels[i + size_t(c)] * alphaA + 127) / 255;
            const int pb = (b.pixels[i + size_t(c)] * alphaB + 127) / 255;
            worst = std::max(worst, std::abs(pa - pb));
        }
    }
    return worst;
}

Rgba qvlFlatten(const fs::path& document, const fs::path& png, const std::vector<std::string>& options) {
    const fs::path log = png.string() + ".log";
    std::vector<std::string> argv = {QVL_TOOL_PATH, "flatten", document.string(), png.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const int status = run(argv, {}, log, 60);
    // The tool's whole log goes into the exception, so a failing test shows the reason without the
    // work directory being opened.
    if (status != 0)
        throw std::runtime_error(
            "qvl flatten " + document.string() + " failed: " +
            std::string(reinterpret_cast<const char*>(readFile(log).data()), readFile(log).size()));
    return toRgba(qvl::readPng(png));
}

}  // namespace qvltest
