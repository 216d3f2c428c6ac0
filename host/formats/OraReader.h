// OpenRaster (.ora) input: the layer stack of an OpenRaster file made into a
// QVL document (`qvl create OUT.qvl --from FILE.ora`).
//
// What is read: stack.xml's <image w h> is the canvas, and each <layer> of
// its stack whose src is a PNG becomes a layer, the first child being the
// top one (it becomes the highest index); nested <stack>s are flattened
// into their place, their x/y added to their children's and their opacity
// multiplied in. name, x, y and opacity (0..1, stored as the nearest
// percent) are kept; a PNG's alpha becomes the layer's mask. What a QVL
// document cannot say is a warning that names it, or with `strict` a
// refusal: a blend other than "svg:src-over", a hidden layer or stack (kept
// at opacity 0, so its pixels are not lost), a stack's own opacity or blend,
// a layer whose src is not a PNG (vector or text layers: left out), an
// element other than <stack> and <layer> in a stack (left out), an opacity
// outside 0..1 (clamped), a name longer than a document holds (cut).
//
// The file is untrusted, so before anything is decoded:
//  - the archive: at most kMaxOraEntries entries and kMaxOraDirectoryBytes
//    of central directory, checked in the end records before libzip reads
//    the directory (every end record in the file's last 64 KiB, and the
//    zip64 one it points to, so that no candidate libzip may choose passes);
//    no entry name that leaves the archive (absolute, "..", a backslash or
//    a drive);
//  - each entry read: stored or deflated only, not encrypted; its declared
//    size at most 1032 times its compressed size (deflate's densest output)
//    and within the entry's own limit (stack.xml: kMaxOraStackXmlBytes; a
//    layer's PNG: what a PNG of the size its header claims can take, the
//    header's size itself within the pixel limit); its actual bytes never
//    more than it declared;
//  - stack.xml: parsed by expat with no DOCTYPE at all (so no entity is
//    ever declared or expanded), at most kMaxOraXmlDepth elements deep and
//    kMaxOraXmlElements elements; a src that leaves the archive is refused;
//  - what reading the archive holds (libzip's directory, stack.xml and its
//    parse, the copy buffer) is reserved against a budget under the limits;
//    the PNGs are then read by PngReader within the budget, one at a time,
//    through writePngDocument (host/write/PngLayer.h).
// Refusals by a limit are ErrorKind::Limit, anything else wrong with the
// file ErrorKind::Input, a `strict` refusal ErrorKind::Usage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/Budget.h"
#include "host/base/Error.h"
#include "host/formats/OraZip.h"
#include "host/write/PngLayer.h"

namespace qvl {

inline constexpr uint64_t kMaxOraEntries = 10000;
inline constexpr uint64_t kMaxOraDirectoryBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxOraStackXmlBytes = uint64_t{4} << 20;
inline constexpr int kMaxOraXmlDepth = 64;
inline constexpr uint64_t kMaxOraXmlElements = 100000;

// One raster layer of the stack, bottom first, as stack.xml says.
struct OraLayer {
    std::string src;   // the PNG's entry in the archive
    std::string name;  // UTF-8
    int32_t x = 0, y = 0;
    int opacityPercent = 100;
};

struct OraStack {
    uint32_t width = 0, height = 0;
    std::vector<OraLayer> layers;  // bottom first
    std::vector<std::string> warnings;
};

// Parses stack.xml's text. `what` begins every message and warning
// ("in.ora: stack.xml"). Throws qvl::Error as the header above says.
OraStack parseOraStack(std::string_view xml, const std::string& what, bool strict);

// Whether an entry name stays inside the archive: relative, no "." or ".."
// part, no backslash, no drive, no empty part, no control character.
bool safeEntryName(std::string_view name);

// An OpenRaster file's archive, opened and checked (see above).
class OraArchive {
  public:
    OraArchive(const std::filesystem::path& path, const Limits& limits);
    ~OraArchive();
    OraArchive(const OraArchive&) = delete;
    OraArchive& operator=(const OraArchive&) = delete;

    const std::string& name() const { return name_; }
    // stack.xml's text.
    std::string stackXml();
    // Copies the PNG entry `entry` into the file `to`, within its limits.
    void extractPng(const std::string& entry, const std::filesystem::path& to);

  private:
    struct Entry;
    Entry open(const std::string& entry, uint64_t limit, const char* what);

    struct Closer {
        void operator()(zip_t* archive) const { zip_discard(archive); }
    };
    std::string name_;
    Limits limits_;
    // What reading the archive holds, against a budget of its own: the
    // directory as libzip keeps it, stack.xml's text and its parse, the
    // buffer a PNG is copied through.
    std::optional<Budget> budget_;
    Reservation directoryMemory_;
    Reservation xmlMemory_;
    // Owned from the moment it is opened, so that a refusal in the
    // constructor closes it too.
    std::unique_ptr<zip_t, Closer> zip_;
};

// The document an OpenRaster file makes: its stack read and each layer's
// PNG copied into `scratch`, ready for writePngDocument, with its name,
// position and opacity. Warnings go to `warn`.
struct OraDocument {
    PngDocument document;
    // Each copy's path and what it is a copy of ("in.ora: data/layer1.png").
    std::vector<std::pair<std::string, std::string>> copies;

    // Throws `error` again with the copies' paths in its message replaced by
    // what they are copies of, so that a message never names a temporary file.
    [[noreturn]] void rethrow(const Error& error) const;
};

OraDocument readOraDocument(const std::filesystem::path& path, ScratchFolder& scratch, const Limits& limits,
                            bool strict, const std::function<void(const std::string&)>& warn);

}  // namespace qvl
