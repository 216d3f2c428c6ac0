// document.json: what `qvl export` writes beside a document's PNGs so that
// `qvl create --from` can make the document again.
//
//   {
//     "format": "qvl-export", "version": 1,
//     "source": "sample.qvl",
//     "canvas": {"width": 320, "height": 200}, "depth": 24,
//     "layers": [
//       {"index": 1, "file": "01-Sun.png", "name": "Sun", "left": 196, "top": 48,
//        "width": 72, "height": 72, "opacity": 95, "opacity255": 242,
//        "property": "0x00000000", "mask": true, "bitCount": 24}, ...
//     ],
//     "skipped": [{"index": 5, "name": "Notes", "reason": "is empty"}],
//     "notes": ["..."]
//   }
//
// A layer's "opacity" is in percent, as the document stores it and as
// `create --opacity` takes it; "opacity255" is what the module reports.
// "file" is relative to the manifest's folder. "skipped" lists the layers
// that have no PNG (empty, or stored in a form no picture shows), which a
// document made from the manifest does not have; "notes" says in words what
// else will not come back as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvl::tool {

inline constexpr const char* kManifestName = "document.json";
inline constexpr int kManifestVersion = 1;

// What a manifest may cost to read. One that export writes is a few KB: a
// few hundred values, nested four deep, strings of a few hundred bytes (a
// name at most 256 characters, a file name within a folder's). Past these
// it is refused before it is held as a JSON tree, which takes up to 20
// times its text (16 MiB of numbers took 330 MiB).
inline constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxManifestValues = uint64_t{1} << 16;
inline constexpr uint64_t kMaxManifestString = uint64_t{64} << 10;
inline constexpr int kMaxManifestDepth = 64;

struct ManifestLayer {
    int index = 0;     // in the exported document
    std::string file;  // the PNG, relative to the manifest
    std::string name;  // UTF-8
    int32_t left = 0, top = 0;
    int32_t width = 0, height = 0;
    int64_t opacityPercent = 100;
    int32_t opacity255 = 255;
    uint32_t property = 0;
    bool mask = false;
    int bitCount = 24;
};

struct ManifestSkipped {
    int index = 0;
    std::string name;
    std::string reason;
};

struct Manifest {
    std::string source;
    uint32_t canvasWidth = 0, canvasHeight = 0;
    int depth = 24;
    std::vector<ManifestLayer> layers;
    std::vector<ManifestSkipped> skipped;
    std::vector<std::string> notes;
};

// The manifest as JSON text (host/base/Json.h's writer).
std::string manifestJson(const Manifest& manifest);

// Reads a manifest ("-": standard input), within the bounds above. Throws
// qvl::Error (input) naming the file and what in it is wrong
// ("document.json: layers[2].left: not a whole number").
Manifest readManifest(const std::filesystem::path& path);

}  // namespace qvl::tool
