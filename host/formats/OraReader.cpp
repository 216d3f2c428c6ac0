/*
 * Turns an OpenRaster archive into a document description whose layers are PNG files copied out to
 * a scratch folder. readOraDocument drives it: the OraArchive constructor holds the zip's end
 * records against the limits before libzip opens the file, stackXml hands the text to
 * parseOraStack, and extractPng then copies out the PNG of each layer that was kept. The expat
 * handlers gather layers, warnings and the first error in one StackParse, with a frame per open
 * element carrying offset, opacity and visibility down to the layers. What a document cannot hold
 * becomes a warning, or an error when strict; damage and exceeded limits are errors either way.
 */
#include "host/formats/OraReader.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "host/base/Os.h"
#include "host/base/Text.h"
#include "host/png/Png.h"
#include "host/write/Writer.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;

// Deflate's densest output per input byte (host/png/Png.h), and some slack
// for the few bytes of an entry too small to reach it.
constexpr uint64_t kMaxRatioSlack = 1024;
constexpr size_t kEndRecordBytes = 22;       // "PK\5\6" and its fields, without the comment
constexpr size_t kZip64LocatorBytes = 20;    // "PK\6\7"
constexpr size_t kZip64EndRecordBytes = 56;  // "PK\6\6"
// The comment's length is a 16-bit field, so this is the furthest an end record can stand from the
// end of the file, its own bytes aside.
constexpr size_t kMaxCommentBytes = 65535;
constexpr size_t kPngHeadBytes = 33;             // signature and IHDR
constexpr int32_t kMaxPosition = INT32_MAX / 2;  // as `create --at` takes one
constexpr uint64_t kEntryMemory = 256;           // libzip's records of one entry
constexpr size_t kCopyBytes = size_t{1} << 20;   // a PNG is copied out this much at a time

// The numbers are put together byte by byte, so neither the host's byte order nor the alignment of
// p matters. In the 32-bit ones the high byte is widened before its shift, since as an int a byte
// of 0x80 or more would not fit after moving up 24 bits.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A short read counts as a failure, so after true all n bytes are filled.
bool readAt(std::FILE* f, uint64_t offset, uint8_t* out, size_t n) {
    return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

// Called for what the end records claim before libzip opens the archive, and once more, with 0
// bytes, for the count libzip arrives at.
void checkDirectory(uint64_t entries, uint64_t directoryBytes, const std::string& name) {
    if (entries > kMaxOraEntries)
        fail(name,
             "the archive lists " + std::to_string(entries) + " entries, more than the " +
                 std::to_string(kMaxOraEntries) + " an OpenRaster file is read with",
             ErrorKind::Limit);
    if (directoryBytes > kMaxOraDirectoryBytes)
        fail(name,
             "the archive's directory is " + byteText(directoryBytes) + ", more than the " +
                 byteText(kMaxOraDirectoryBytes) + " an OpenRaster file is read with",
             ErrorKind::Limit);
}

// The most entries and directory bytes that any end record claims.
struct DirectorySize {
    // The two maxima are kept apart and may come from different records, so together they bound
    // whichever record libzip settles on.
    uint64_t entries = 0, bytes = 0;
    void claim(uint64_t e, uint64_t b, const std::string& name) {
        checkDirectory(e, b, name);
        entries = std::max(entries, e);
        bytes = std::max(bytes, b);
    }
};

// The entry counts and directory sizes of every end record libzip might
// choose, before it reads a directory of that size: each "PK\5\6" in the
// last 64 KiB (and the record's own bytes), and the zip64 end record that a
// locator before it points to.
DirectorySize checkEndRecords(std::FILE* f, uint64_t size, const std::string& name) {
    DirectorySize most;
    // At most 65535 + 22 + 20 + 56 = 65633 bytes: the longest comment, the end record, and the
    // zip64 locator and record in front of it. A smaller file is read whole.
    const uint64_t tailBytes = std::min<uint64_t>(
        size, kMaxCommentBytes + kEndRecordBytes + kZip64LocatorBytes + kZip64EndRecordBytes);
    std::vector<uint8_t> tail(static_cast<size_t>(tailBytes));
    if (!readAt(f, size - tailBytes, tail.data(), tail.size()))
        fail(name, std::string("cannot be read: ") + std::strerror(errno), ErrorKind::Input);
    // The bound is written as a sum because tail.size() - kEndRecordBytes would wrap for a file of
    // fewer than 22 bytes. The scan does not stop at the first match: a signature may also occur
    // inside a comment, and each one is checked.
    for (size_t i = 0; i + kEndRecordBytes <= tail.size(); ++i) {
        const uint8_t* r = tail.data() + i;
        if (std::memcmp(r, "PK\5\6", 4) != 0) continue;
        // Offsets 8 and 10 hold the entries on this disk and in all, offset 12 the directory's
        // size. The two counts can disagree, so the larger one is claimed.
        most.claim(std::max(le16(r + 8), le16(r + 10)), le32(r + 12), name);
        // Without 20 bytes in front of the record there is no room for a locator, and the pointer
        // below would leave the buffer.
        if (i < kZip64LocatorBytes) continue;
        const uint8_t* locator = r - kZip64LocatorBytes;
        if (std::memcmp(locator, "PK\6\7", 4) != 0) continue;
        // The locator's offset in the file, not in the tail. With fewer than 56 bytes before it,
        // the second offset tried is the locator's own, where the signature is a different one, so
        // that try is passed over.
        const uint64_t at = size - tailBytes + i - kZip64LocatorBytes;
        // The record where the locator says, and the one right before the
        // locator, where it stands in a file that was moved.
        for (uint64_t offset :
             {le64(locator + 8), at >= kZip64EndRecordBytes ? at - kZip64EndRecordBytes : at}) {
            uint8_t record[kZip64EndRecordBytes];
            // The order matters: once offset is known not to exceed size, the subtraction cannot
            // wrap. The offset comes from the file and may be any 64-bit number.
            if (offset > size || size - offset < kZip64EndRecordBytes) continue;
            // A locator that points at something else is no error here; it simply claims nothing.
            if (!readAt(f, offset, record, sizeof record) || std::memcmp(record, "PK\6\6", 4) != 0) continue;
            most.claim(std::max(le64(record + 24), le64(record + 32)), le64(record + 40), name);
        }
    }
    return most;
}

// Expat passes names and values in turn, ended by a null. The views point into expat's memory and
// hold only during the handler, so what outlives it is copied into strings.
std::optional<std::string_view> attribute(const XML_Char** atts, std::string_view key) {
    for (size_t i = 0; atts[i] != nullptr; i += 2)
        if (key == atts[i]) return std::string_view(atts[i + 1]);
    return std::nullopt;
}

std::string inQuotes(std::string_view text) { return "'" + printableText(text) + "'"; }

// The stack.xml parse: expat's handlers over one state. A failure is kept
// and the parser stopped; parseOraStack throws it after XML_Parse returns.
struct StackParse {
    enum class Kind { Image, Stack, Layer, Other };
    // One frame per open element. A Stack frame holds the sums and products of all the stacks
    // around it, not just its own attributes, so a child needs to look at its parent alone.
    struct Frame {
        Kind kind;
        int64_t x = 0, y = 0;  // added to the children's
        double opacity = 1;    // multiplied into the children's
        bool hidden = false;
    };

    XML_Parser parser = nullptr;
    std::string what;
    bool strict = false;
    OraStack stack;
    std::vector<Frame> frames;
    // In the order of the XML, where the topmost layer comes first; parseOraStack turns it round.
    std::vector<OraLayer> topFirst;
    bool sawImage = false, sawStack = false;
    // Counts elements of all kinds, also those that are ignored.
    uint64_t elements = 0;
    std::optional<Error> error;

    // The first error is the one kept, as later ones may follow from it. Expat can still call a
    // handler after being stopped, for instance the end of an empty element, which is why start()
    // and end() look at error first.
    void stop(Error e) {
        if (!error) error = std::move(e);
        XML_StopParser(parser, XML_FALSE);
    }
    // What a document cannot say: a warning, or with `strict` the refusal.
    bool issue(const std::string& text) {
        // False means that the parse is stopped, and the caller must return without using the
        // value in question. After true it goes on with the replacement the text announces.
        if (strict) {
            stop(Error(what + ": " + text + " (refused: strict)", ErrorKind::Usage));
            return false;
        }
        stack.warnings.push_back(what + ": " + text);
        return true;
    }
    bool refuse(const std::string& text, ErrorKind kind = ErrorKind::Input) {
        stop(Error(what + ": " + text, kind));
        return false;
    }

    // A whole number attribute within [lo, hi], `fallback` when absent.
    std::optional<int64_t> integer(const XML_Char** atts, const char* key, int64_t fallback, int64_t lo,
                                   int64_t hi, const std::string& of) {
        const auto v = attribute(atts, key);
        // The fallback is not held against lo and hi. startImage relies on this: it passes -1 with
        // a range from 1, so that a missing size can be told from a written one.
        if (!v) return fallback;
        std::string_view t = *v;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        // std::from_chars takes a minus sign but no plus.
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        int64_t n = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // The whole text must be used up: "12px" and "3.0" stop early and are refused, as are an
        // empty value and a number too large for 64 bits.
        if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
            refuse(of + ": " + key + "=" + inQuotes(*v) + " is not a whole number");
            return std::nullopt;
        }
        if (n < lo || n > hi) {
            refuse(of + ": " + key + "=" + inQuotes(*v) + " is outside " + std::to_string(lo) + " to " +
                   std::to_string(hi));
            return std::nullopt;
        }
        return n;
    }

    // An opacity, 0..1 (clamped with a warning), 1 when absent.
    std::optional<double> opacity(const XML_Char** atts, const std::string& of) {
        const auto v = attribute(atts, "opacity");
        if (!v) return 1.0;
        std::string_view t = *v;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        double d = 0;
        // std::from_chars ignores the locale, so the decimal sign is a point on any host. It also
        // reads "inf" and "nan", which the isfinite test below turns away. A leading plus is not
        // stripped here as it is in integer(), so "+0.5" is refused.
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) {
            refuse(of + ": opacity=" + inQuotes(*v) + " is not a number");
            return std::nullopt;
        }
        // "1.5" becomes 1 and "-0.2" becomes 0, each with a warning; when strict, issue() has
        // stopped the parse and no value is returned.
        if (d < 0 || d > 1) {
            if (!issue(of + ": opacity=" + inQuotes(*v) + " is outside 0 to 1; it is taken as " +
                       (d < 0 ? "0" : "1")))
                return std::nullopt;
            d = std::clamp(d, 0.0, 1.0);
        }
        return d;
    }

    void startImage(const XML_Char** atts) {
        const auto w = integer(atts, "w", -1, 1, kMaxCanvas, "<image>");
        if (!w) return;
        const auto h = integer(atts, "h", -1, 1, kMaxCanvas, "<image>");
        if (!h) return;
        // Negative here can only be the fallback of -1, since integer() refuses a written size
        // below 1.
        if (*w < 0 || *h < 0) {
            refuse("<image> does not give its size (w and h)");
            return;
        }
        stack.width = static_cast<uint32_t>(*w);
        stack.height = static_cast<uint32_t>(*h);
        sawImage = true;
        // The frame's defaults, offset 0,0, opacity 1 and not hidden, are what the root stack
        // starts from.
        frames.push_back({Kind::Image});
    }

    // Adds a stack's own offset, opacity and visibility to its parent's and pushes the result as
    // the frame its children see. An early return pushes nothing, which keeps the frames right
    // because error is set by then and end() no longer pops.
    void startStack(const XML_Char** atts, const Frame& parent, bool root) {
        const auto name = attribute(atts, "name");
        const std::string of = root ? "the stack" : "stack " + inQuotes(name.value_or(""));
        Frame f{Kind::Stack, parent.x, parent.y, parent.opacity, parent.hidden};
        const auto x = integer(atts, "x", 0, -kMaxPosition, kMaxPosition, of);
        if (!x) return;
        const auto y = integer(atts, "y", 0, -kMaxPosition, kMaxPosition, of);
        if (!y) return;
        const auto o = opacity(atts, of);
        if (!o) return;
        // The sum is not held against kMaxPosition here, as an inner offset may bring it back:
        // stacks at 1000000000 and 1000000000 with a layer at -1000000000 place that layer at
        // 1000000000, which is accepted. startLayer checks the final position.
        f.x += *x;
        f.y += *y;
        // The result can differ from fading the finished stack: two opaque layers that overlap, in
        // a stack of 0.5, cover 0.75 of what lies below when each is faded by itself, and 0.5 when
        // the stack is faded as one.
        if (*o != 1.0 &&
            !issue(of + " has an opacity of its own (" + printableText(*attribute(atts, "opacity")) +
                   "); it is multiplied into each of its layers'"))
            return;
        f.opacity *= *o;
        const auto op = attribute(atts, "composite-op");
        if (op && *op != "svg:src-over" && *op != "pass-through" &&
            !issue(of + " blends with " + inQuotes(*op) + "; its layers are stacked as normal layers"))
            return;
        // Hidden is inherited through the frame, so a hidden stack inside another hidden one gives
        // no second warning.
        if (attribute(atts, "visibility") == "hidden" && !parent.hidden) {
            if (!issue(of + " is hidden; its layers are kept at opacity 0")) return;
            f.hidden = true;
        }
        frames.push_back(f);
    }

    void startLayer(const XML_Char** atts, const Frame& parent) {
        // Pushed before anything can return: a layer that is left out with a warning does not stop
        // the parse, and its end tag will still pop a frame. Without this one, end() would pop the
        // enclosing stack.
        frames.push_back({Kind::Layer});
        const auto src = attribute(atts, "src");
        const auto name = attribute(atts, "name");
        const std::string of = name  ? "layer " + inQuotes(*name)
                               : src ? "layer " + inQuotes(*src)
                                     : "a layer";
        if (!src || src->empty()) {
            // The result can be ignored, since the layer is dropped whether or not the parse goes
            // on.
            issue(of + " has no src; it is left out");
            return;
        }
        // Tested before the file type, so such a path refuses the whole file even where the layer
        // would have been left out as not a PNG.
        if (!safeEntryName(*src)) {
            refuse(of + ": src=" + inQuotes(*src) + " leaves the archive");
            return;
        }
        // Only the copy is lowered, for the comparison of the ending; the entry is later looked up
        // by src as written. The lambda takes an unsigned char because std::tolower is not defined
        // for negative values, which bytes of UTF-8 can be as plain char.
        std::string lower(*src);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".png") != 0) {
            issue(of + " is not a PNG raster (src=" + inQuotes(*src) +
                  "): a document holds raster layers only, so it is left out");
            return;
        }
        const auto x = integer(atts, "x", 0, -kMaxPosition, kMaxPosition, of);
        if (!x) return;
        const auto y = integer(atts, "y", 0, -kMaxPosition, kMaxPosition, of);
        if (!y) return;
        auto o = opacity(atts, of);
        if (!o) return;
        const auto op = attribute(atts, "composite-op");
        // Unlike on a stack, "pass-through" is reported on a layer.
        if (op && *op != "svg:src-over" &&
            !issue(of + " blends with " + inQuotes(*op) +
                   "; it is made a normal layer, so the picture differs"))
            return;
        // The parent's opacity is already the product over all the stacks around: 0.5 in a stack
        // of 0.5 shows at 0.25.
        double shown = *o * parent.opacity;
        if (attribute(atts, "visibility") == "hidden" || parent.hidden) {
            // A layer in a hidden stack goes to 0 without a warning of its own, because the stack
            // has given one.
            if (attribute(atts, "visibility") == "hidden" && !parent.hidden &&
                !issue(of + " is hidden; it is kept at opacity 0"))
                return;
            shown = 0;
        }
        OraLayer l;
        l.src = std::string(*src);
        // A name that is present but empty stays empty. Without the attribute the file's name
        // serves: "data/layer3.png" gives "layer3".
        if (name) {
            l.name = std::string(*name);
        } else {
            l.name = fs::path(l.src).stem().string();
        }
        // What counts is the length of what utf8ToLatin1 returns, not the number of UTF-8 bytes,
        // so the cut below measures the same way.
        if (utf8ToLatin1(l.name).size() > kMaxNameBytes) {
            // Whole characters, as many as a name holds.
            std::string cut;
            size_t i = 0;
            while (i < l.name.size()) {
                size_t next = i + 1;
                // Bytes of the form 10xxxxxx continue a UTF-8 character. For the bytes 41 C3 A9
                // the first round takes 41 alone and the second takes C3 A9 together, so the cut
                // never falls inside a character.
                while (next < l.name.size() && (static_cast<unsigned char>(l.name[next]) & 0xC0) == 0x80)
                    ++next;
                // The trial includes the next character, so the loop ends with the longest cut
                // that still fits.
                if (utf8ToLatin1(cut + l.name.substr(i, next - i)).size() > kMaxNameBytes) break;
                cut += l.name.substr(i, next - i);
                i = next;
            }
            if (!issue(of + "'s name is longer than a document holds; it is cut to " +
                       std::to_string(kMaxNameBytes) + " characters"))
                return;
            l.name = cut;
        }
        const int64_t lx = parent.x + *x, ly = parent.y + *y;
        // Each attribute was in range by itself, but the sum need not be. The check also makes the
        // casts to int32_t below exact.
        if (lx < -kMaxPosition || lx > kMaxPosition || ly < -kMaxPosition || ly > kMaxPosition) {
            refuse(of + " lies at " + std::to_string(lx) + "," + std::to_string(ly) +
                   ", further from the canvas than a document places a layer");
            return;
        }
        l.x = static_cast<int32_t>(lx);
        l.y = static_cast<int32_t>(ly);
        // Rounded to whole percent, halves upwards: 0.5 in a stack of 0.25 is 12.5 and becomes 13,
        // while 0.004 becomes 0.
        l.opacityPercent = static_cast<int>(std::lround(std::clamp(shown, 0.0, 1.0) * 100));
        topFirst.push_back(std::move(l));
    }

    // Counts the element, checks the limits and picks a handler by the element's name and its
    // parent's kind. Each path either pushes one frame or sets error, and end() depends on that.
    void start(const XML_Char* element, const XML_Char** atts) {
        if (error) return;
        if (++elements > kMaxOraXmlElements) {
            refuse("more than " + std::to_string(kMaxOraXmlElements) + " elements", ErrorKind::Limit);
            return;
        }
        // As each open element has one frame, the number of frames is the depth.
        if (frames.size() >= static_cast<size_t>(kMaxOraXmlDepth)) {
            refuse("elements nested more than " + std::to_string(kMaxOraXmlDepth) + " deep",
                   ErrorKind::Limit);
            return;
        }
        const std::string_view name = element;
        if (frames.empty()) {
            if (name != "image") {
                refuse("the root element is <" + printableText(name) + ">, not <image>");
                return;
            }
            startImage(atts);
            return;
        }
        // A copy, not a reference: startLayer pushes a frame first and reads the parent
        // afterwards, and the push may move the vector's memory.
        const Frame parent = frames.back();
        // A second stack directly in the image falls through to the last branch. It is skipped
        // without a warning, and so is what it contains, since a parent of kind Other matches none
        // of the branches above.
        if (name == "stack" && parent.kind == Kind::Image && !sawStack) {
            sawStack = true;
            startStack(atts, parent, true);
        } else if (name == "stack" && parent.kind == Kind::Stack) {
            startStack(atts, parent, false);
        } else if (name == "layer" && parent.kind == Kind::Stack) {
            startLayer(atts, parent);
        } else if (parent.kind == Kind::Stack) {
            const auto n = attribute(atts, "name");
            issue("<" + printableText(name) + ">" + (n ? " " + inQuotes(*n) : std::string()) +
                  " in a stack is not a raster layer; it is left out");
            frames.push_back({Kind::Other});
        } else {
            frames.push_back({Kind::Other});  // not part of the stack: nothing a document holds
        }
    }

    // After an error the frames may no longer match the open elements, so they are left alone.
    void end() {
        if (!error && !frames.empty()) frames.pop_back();
    }
};

// state is the StackParse given to XML_SetUserData. Refusals are stored in it rather than thrown
// here, because an exception would have to pass through expat's C code.
void XMLCALL onStart(void* state, const XML_Char* name, const XML_Char** atts) {
    static_cast<StackParse*>(state)->start(name, atts);
}
void XMLCALL onEnd(void* state, const XML_Char*) { static_cast<StackParse*>(state)->end(); }
// Expat calls this at the start of the declaration, before the declarations inside it are read, so
// the parse stops before an entity could be defined or expanded.
void XMLCALL onDoctype(void* state, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<StackParse*>(state)->refuse(
        "has a DOCTYPE declaration, which OpenRaster files do not use "
        "(entity declarations are refused)");
}
// Entities are declared within a DOCTYPE, so onDoctype has normally stopped the parse already; as
// stop() keeps the first error, its message is the one shown.
void XMLCALL onEntity(void* state, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<StackParse*>(state)->refuse("declares an entity, which is refused");
}

struct ParserFree {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

// Applied both to the names of the archive's entries and to the src of layers. A name passes when
// it is relative, goes down from the archive's root and has at most 4096 bytes.
bool safeEntryName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.size() > 4096) return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // a drive
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string_view part =
            name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        // A doubled or trailing slash gives an empty part, so "a//b" and "a/" are refused like
        // "a/../b". A part such as "..a" is an ordinary name.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The cast keeps the bytes of UTF-8 characters, negative as plain char on many hosts, from
    // being taken for control characters.
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

OraStack parseOraStack(std::string_view xml, const std::string& what, bool strict) {
    if (xml.size() > kMaxOraStackXmlBytes)
        fail(what,
             "is " + byteText(xml.size()) + ", more than the " + byteText(kMaxOraStackXmlBytes) + " read",
             ErrorKind::Limit);
    StackParse parse;
    parse.what = what;
    parse.strict = strict;
    // Declared after parse, so the parser is freed before the state its handlers point to.
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) fail(what, "cannot start the XML parser", ErrorKind::Failure);
    parse.parser = parser.get();
    XML_SetUserData(parser.get(), &parse);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    XML_SetEntityDeclHandler(parser.get(), onEntity);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole text goes in with one call marked as final, so an unclosed element is reported
    // here too.
    const XML_Status status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    // Looked at before status: stopping the parser also makes XML_Parse fail, and expat's own
    // message would then say no more than that parsing was aborted.
    if (parse.error) throw *parse.error;
    if (status != XML_STATUS_OK)
        fail(what,
             std::string("is not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) +
                 " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())),
             ErrorKind::Input);
    if (!parse.sawImage) fail(what, "has no <image>", ErrorKind::Input);
    if (!parse.sawStack) fail(what, "has no <stack> in its <image>", ErrorKind::Input);
    // Reversed, so that the lowest layer comes first in the result.
    parse.stack.layers.assign(parse.topFirst.rbegin(), parse.topFirst.rend());
    // A member is not moved from on return by itself; without std::move the stack would be copied.
    return std::move(parse.stack);
}

// An open entry of the archive, closed when it goes. Moving empties the source, so the file is
// closed once, and the move constructor also rules out copies.
struct OraArchive::Entry {
    zip_file_t* file = nullptr;
    uint64_t size = 0;
    std::string label;
    Entry() = default;
    Entry(Entry&& o) noexcept
        : file(std::exchange(o.file, nullptr)), size(o.size), label(std::move(o.label)) {}
    ~Entry() {
        if (file != nullptr) zip_fclose(file);
    }
    // Up to n bytes; fewer only at the entry's end.
    size_t read(uint8_t* out, size_t n) {
        size_t got = 0;
        // zip_fread may give fewer bytes than asked for before the end; the loop makes a short
        // result mean the end of the entry.
        while (got < n) {
            const zip_int64_t r = zip_fread(file, out + got, n - got);
            if (r < 0)
                fail(label, std::string("cannot be read: ") + zip_file_strerror(file), ErrorKind::Input);
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        return got;
    }
};

// The order is the point: file size, end records, budget and reservation come first, and libzip,
// which reads the directory into memory, opens the file after that. The inner block closes this
// handle before then. directoryMemory_ is a member, so the reservation lasts beyond the
// constructor.
OraArchive::OraArchive(const fs::path& path, const Limits& limits) : name_(path.string()), limits_(limits) {
    {
        const FilePtr f(openFile(path, "rb"));
        if (!f) fail(name_, std::string("cannot open: ") + std::strerror(errno), ErrorKind::Input);
        if (::fseeko(f.get(), 0, SEEK_END) != 0)
            fail(name_, std::string("cannot be read: ") + std::strerror(errno), ErrorKind::Input);
        const off_t size = ::ftello(f.get());
        if (size < 0) fail(name_, std::string("cannot be read: ") + std::strerror(errno), ErrorKind::Input);
        const DirectorySize directory = checkEndRecords(f.get(), static_cast<uint64_t>(size), name_);
        budget_.emplace(limits, static_cast<uint64_t>(size), name_);
        // What libzip keeps of the directory: its entries' records and their
        // names, extra fields and comments.
        directoryMemory_ = budget_->reserve(2 * directory.bytes + directory.entries * kEntryMemory,
                                            "the archive's directory");
    }
    int code = 0;
    // libzip takes a file name as UTF-8 on Windows.
    zip_t* za = zip_open(path.string().c_str(), ZIP_RDONLY, &code);
    if (za == nullptr)
        fail(name_,
             code == ZIP_ER_NOZIP ? std::string("is not an OpenRaster file (not a zip archive)")
                                  : "cannot be read as a zip archive: " + zipErrorText(code),
             ErrorKind::Input);
    // Owned from here on, so the failures below still close the archive.
    zip_.reset(za);
    const zip_int64_t n = zip_get_num_entries(za, 0);
    // A negative count is passed as 0, and the loop below then does not run.
    checkDirectory(n < 0 ? 0 : static_cast<uint64_t>(n), 0, name_);
    for (zip_int64_t i = 0; i < n; ++i) {
        // The raw name is the bytes as stored, without libzip's conversion to UTF-8, so the check
        // sees what the archive really holds.
        const char* entry = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (entry == nullptr) fail(name_, "an entry of the archive has no name", ErrorKind::Input);
        if (!safeEntryName(entry))
            fail(name_,
                 "the archive's entry " + inQuotes(entry) +
                     " would leave it (an absolute path, '..', a "
                     "backslash or a drive)",
                 ErrorKind::Input);
    }
    // The type, when the file says it, must be OpenRaster's.
    if (zip_name_locate(za, "mimetype", 0) >= 0) {
        Entry e = open("mimetype", 256, "mimetype");
        uint8_t text[257];
        const size_t got = e.read(text, sizeof text);
        const std::string_view mime(reinterpret_cast<const char*>(text), got);
        // The comparison is exact: a trailing newline is enough to be refused. An archive without
        // this entry is accepted.
        if (mime != kOraMimeType)
            fail(name_, "is not an OpenRaster file: its mimetype is " + inQuotes(mime), ErrorKind::Input);
    }
}

OraArchive::~OraArchive() = default;

// Checks what the directory says of an entry before any of it is unpacked, then opens it for
// reading. The declared size is kept in e.size; it is still just a claim, which stackXml and
// extractPng compare with what they read.
OraArchive::Entry OraArchive::open(const std::string& entry, uint64_t limit, const char* what) {
    zip_t* za = zip_.get();
    Entry e;
    e.label = name_ + ": " + printableText(entry);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(za, entry.c_str(), 0, &st) != 0)
        fail(name_, std::string(what) + " " + inQuotes(entry) + " is not in the archive", ErrorKind::Input);
    // libzip marks in valid which fields it could fill in; the checks below need all three.
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((st.valid & needed) != needed) fail(e.label, "the archive does not say its size", ErrorKind::Input);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
        fail(e.label, "is encrypted", ErrorKind::Input);
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
        fail(e.label,
             "is compressed with method " + std::to_string(st.comp_method) +
                 "; OpenRaster files store or deflate their entries",
             ErrorKind::Input);
    // The most the compressed bytes can unpack to. A stored entry cannot grow. For a deflated one
    // the size is tested by division first, because the product could wrap to a small number;
    // where it would, the bound is UINT64_MAX.
    const uint64_t most = st.comp_method == ZIP_CM_STORE
                              ? st.comp_size
                              : (st.comp_size > (UINT64_MAX - kMaxRatioSlack) / kMaxInflateRatio
                                     ? UINT64_MAX
                                     : st.comp_size * kMaxInflateRatio + kMaxRatioSlack);
    if (st.size > most)
        fail(e.label,
             "declares " + byteText(st.size) + " from " + byteText(st.comp_size) +
                 " of compressed data, more than they can hold (a zip bomb)",
             ErrorKind::Limit);
    if (st.size > limit)
        fail(e.label, "declares " + byteText(st.size) + ", more than the " + byteText(limit) + " it may take",
             ErrorKind::Limit);
    e.file = zip_fopen(za, entry.c_str(), 0);
    if (e.file == nullptr)
        fail(e.label, "cannot be read: " + zipErrorText(zip_get_error(za)), ErrorKind::Input);
    e.size = st.size;
    return e;
}

std::string OraArchive::stackXml() {
    Entry e = open("stack.xml", kMaxOraStackXmlBytes, "the layer stack");
    // The text, and what expat holds while it parses it.
    xmlMemory_ = budget_->reserve(4 * (e.size + 1), "stack.xml");
    // One byte more than declared, so that a read that fills it shows an entry with more data than
    // it claims. A shorter entry is not an error: the text is cut to what came.
    std::string text(static_cast<size_t>(e.size) + 1, '\0');
    const size_t got = e.read(reinterpret_cast<uint8_t*>(text.data()), text.size());
    if (got > e.size) fail(e.label, "holds more than it declares", ErrorKind::Input);
    text.resize(got);
    return text;
}

// Copies one PNG out of the archive. The first 33 bytes are read ahead and checked, and the size
// they claim gives the limit for the rest, so the output file is not created for an entry that
// fails these checks.
void OraArchive::extractPng(const std::string& entry, const fs::path& to) {
    // The header first: what it claims bounds what the entry may hold.
    uint64_t limit = UINT64_MAX;
    uint8_t head[kPngHeadBytes];
    Entry e = open(entry, limit, "the PNG");
    const size_t got = e.read(head, sizeof head);
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length is tested first, so the comparisons look at bytes that were read. "IHDR" stands
    // at 12, after the signature's 8 bytes and the chunk's length of 4; width and height follow at
    // 16 and 20.
    if (got < sizeof head || std::memcmp(head, kSignature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0)
        fail(e.label, "is not a PNG", ErrorKind::Input);
    const uint32_t width = be32(head + 16), height = be32(head + 20);
    if (width == 0 || height == 0) fail(e.label, "is a PNG without pixels", ErrorKind::Input);
    if (width > kMaxPngSide || height > kMaxPngSide)
        fail(e.label,
             "claims " + std::to_string(width) + "x" + std::to_string(height) + " pixels, more than " +
                 std::to_string(kMaxPngSide) + " on a side",
             ErrorKind::Limit);
    // Two 32-bit numbers multiplied in 64 bits cannot overflow.
    const uint64_t pixels = uint64_t{width} * height;
    if (pixels > limits_.pixels)
        fail(e.label,
             "claims " + std::to_string(width) + "x" + std::to_string(height) + " pixels (" +
                 pixelText(pixels) + "), more than the limit of " + pixelText(limits_.pixels) +
                 " (raise it with " + limits_.pixelHint + ")",
             ErrorKind::Limit);
    // Filtered rows of 16-bit RGBA with every interlace pass's filter
    // bytes, stored uncompressed, in chunks as small as any writer makes,
    // and the metadata PngReader keeps.
    const uint64_t raw = uint64_t{height} * (8 + uint64_t{width} * 8);
    // For 100 by 100 pixels raw is 100 * (8 + 800) = 80800, and raw / 64 adds 1262 for the chunks'
    // own bytes; the metadata allowance and 1 MiB come on top.
    limit = raw + raw / 64 + kMaxPngMetadata + (uint64_t{1} << 20);
    if (e.size > limit)
        fail(e.label,
             "declares " + byteText(e.size) + ", more than a PNG of " + std::to_string(width) + "x" +
                 std::to_string(height) + " can take (a zip bomb)",
             ErrorKind::Limit);
    const FilePtr out(openFile(to, "wb"));
    if (!out) fail(to.string(), std::string("cannot create: ") + std::strerror(errno), ErrorKind::Output);
    // The head has already been taken from the entry, which cannot be read again from the start,
    // so it is written first and counted in total.
    uint64_t total = got;
    bool ok = std::fwrite(head, 1, got, out.get()) == got;
    const Reservation memory = budget_->reserve(kCopyBytes, "the copy of " + entry);
    std::vector<uint8_t> buffer(kCopyBytes);
    while (ok) {
        const size_t n = e.read(buffer.data(), buffer.size());
        if (n == 0) break;
        total += n;
        // Tested before the write, so the copy never grows past the declared size.
        if (total > e.size)
            fail(e.label, "holds more than the " + byteText(e.size) + " it declares", ErrorKind::Input);
        ok = std::fwrite(buffer.data(), 1, n, out.get()) == n;
    }
    // Flushed here because FileCloser drops the result of fclose, and an error on the last
    // buffered bytes would go unseen.
    if (!ok || std::fflush(out.get()) != 0)
        fail(to.string(), std::string("cannot write: ") + std::strerror(errno), ErrorKind::Output);
    if (total != e.size)
        fail(e.label, "holds " + byteText(total) + ", not the " + byteText(e.size) + " it declares",
             ErrorKind::Input);
}

// Puts the archive's name and the entry's in place of the scratch file's path in the message,
// since the user knows the former and not the latter. It always throws, and the error keeps its
// kind.
void OraDocument::rethrow(const Error& error) const {
    std::string message = error.what();
    for (const auto& [copy, original] : copies) {
        // The search goes on behind the inserted text, so a replacement that itself contains the
        // path is not replaced again without end.
        for (size_t at = message.find(copy); at != std::string::npos;
             at = message.find(copy, at + original.size()))
            message.replace(at, copy.size(), original);
    }
    throw Error(message, error.kind());
}

OraDocument readOraDocument(const fs::path& path, ScratchFolder& scratch, const Limits& limits, bool strict,
                            const std::function<void(const std::string&)>& warn) {
    // The archive is closed on return. The document refers to the copies alone, so the scratch
    // folder has to last as long as the document is read.
    OraArchive archive(path, limits);
    const OraStack stack = parseOraStack(archive.stackXml(), archive.name() + ": stack.xml", strict);
    // Passed on before the test for an empty stack, so that a file whose layers were all left out
    // still tells why.
    for (const std::string& w : stack.warnings) warn(w);
    if (stack.layers.empty())
        fail(archive.name(), "has no raster layer to make a document of", ErrorKind::Input);
    checkLayerCount(stack.layers.size(), archive.name());
    OraDocument d;
    d.document.canvasWidth = stack.width;
    d.document.canvasHeight = stack.height;
    for (size_t k = 0; k < stack.layers.size(); ++k) {
        const OraLayer& l = stack.layers[k];
        // Named by number, not by src: two layers that share one PNG get a copy each, and names
        // from the archive do not reach the file system.
        const fs::path copy = scratch.file("layer" + std::to_string(k) + ".png");
        // Entered before the extraction, so that rethrow can already translate this path if
        // extractPng fails while writing it.
        d.copies.emplace_back(copy.string(), archive.name() + ": " + printableText(l.src));
        try {
            archive.extractPng(l.src, copy);
        } catch (const Error& e) {
            d.rethrow(e);
        }
        PngLayerSource src;
        src.png = copy;
        src.left = l.x;
        src.top = l.y;
        src.opacityPercent = l.opacityPercent;
        src.name = l.name;
        d.document.layers.push_back(std::move(src));
    }
    return d;
}

}  // namespace qvl
