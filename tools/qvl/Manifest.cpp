/*
 * Turns a Manifest into JSON text and JSON text back into a Manifest. Writing is one pass through
 * a JsonWriter. Reading is a chain whose order matters, since each stage limits what the next may
 * cost: the text is loaded up to a size, scanned for overlong strings, walked once for its count
 * of values and depth, and only then parsed into a tree, from which fields are taken with their
 * types and ranges checked. Bad input ends the read with an input error naming the file.
 */
#include "Manifest.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "Cli.h"
#include "host/base/Budget.h"
#include "host/base/Error.h"
#include "host/base/Json.h"
#include "host/base/Text.h"
#include "host/frontend/LayerTable.h"

namespace qvl::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the parts of a manifest, each failure naming where in it.
class Reader {
  public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // An empty `where` stands for the document as a whole and leaves the message without a place.
    // Being [[noreturn]], this lets the callers below use a value right after their check.
    [[noreturn]] void refuse(const std::string& where, const std::string& why) const {
        fail(file_, (where.empty() ? "" : where + ": ") + why, ErrorKind::Input);
    }

    const json& member(const json& object, const std::string& where, const char* key) const {
        // find() on an array or a number would just return end(), and the message would speak of a
        // missing key instead of the wrong type.
        if (!object.is_object()) refuse(where, "not an object");
        const auto it = object.find(key);
        if (it == object.end()) refuse(where, std::string("'") + key + "' is missing");
        return *it;
    }

    int64_t integer(const json& object, const std::string& where, const char* key, int64_t lo,
                    int64_t hi) const {
        const json& v = member(object, where, key);
        const std::string at = (where.empty() ? "" : where + ".") + key;
        // A number written with a fraction or an exponent, such as 24.0, is a float to nlohmann
        // and is refused here.
        if (!v.is_number_integer()) refuse(at, "not a whole number");
        // get<int64_t>() would wrap an unsigned value above INT64_MAX: 18446744073709551615 would
        // come out as -1 and pass as a layer's left edge. Clamped to INT64_MAX it fails the range
        // check instead, since the callers here all give a smaller `hi`.
        const int64_t n =
            v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : v.get<int64_t>();
        if (n < lo || n > hi)
            refuse(at, std::to_string(n) + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
        return n;
    }

    std::string text(const json& object, const std::string& where, const char* key) const {
        const json& v = member(object, where, key);
        if (!v.is_string()) refuse((where.empty() ? "" : where + ".") + key, "not a string");
        return v.get<std::string>();
    }

    bool flag(const json& object, const std::string& where, const char* key) const {
        const json& v = member(object, where, key);
        if (!v.is_boolean()) refuse((where.empty() ? "" : where + ".") + key, "not true or false");
        return v.get<bool>();
    }

    // "0x00010002", or a number.
    uint32_t property(const json& object, const std::string& where) const {
        const json& v = member(object, where, "property");
        const std::string at = where + ".property";
        // integer() looks the member up again and adds the range check, so -1 and 4294967296 are
        // refused, and 65538 gives the same value as the text "0x00010002".
        if (v.is_number_integer())
            return static_cast<uint32_t>(integer(object, where, "property", 0, UINT32_MAX));
        if (!v.is_string()) refuse(at, "neither a number nor hexadecimal text");
        const Hex32 hex = parseHex32(v.get<std::string>());
        if (hex.outcome == Hex32::NotHex) refuse(at, "'" + v.get<std::string>() + "' is not hexadecimal");
        if (hex.outcome == Hex32::TooLarge)
            refuse(at, "'" + v.get<std::string>() + "' is larger than 32 bits");
        return hex.value;
    }

  private:
    std::string file_;
};

// The manifest's text, at most kMaxManifestBytes of it: a regular file's
// size is known before it is read, anything else (standard input, a pipe)
// is read up to one byte past the bound.
std::string manifestText(const std::filesystem::path& path, const std::string& file) {
    const std::string tooLarge = "is larger than the " + byteText(kMaxManifestBytes) +
                                 " that qvl reads of a manifest (one that export writes takes a few KB)";
    std::error_code error;
    // On failure file_size() returns the largest uintmax_t, which passes the comparison, so
    // `error` is looked at last; a file whose size cannot be had is left to the open and the loop
    // below.
    if (path != "-" && fs::is_regular_file(path, error) && fs::file_size(path, error) > kMaxManifestBytes &&
        !error)
        fail(file, "is " + std::to_string(fs::file_size(path)) + " bytes, " + tooLarge.substr(3),
             ErrorKind::Input);
    std::ifstream opened;
    std::istream* in = &std::cin;
    if (path != "-") {
        opened.open(path, std::ios::binary);
        if (!opened) fail(file, "cannot open", ErrorKind::Input);
        in = &opened;
    }
    std::string text;
    char chunk[1 << 16];
    // The last read usually comes up short, which sets eofbit and failbit and ends the loop;
    // gcount() still counts its bytes, so they are appended first.
    while (*in) {
        in->read(chunk, sizeof chunk);
        text.append(chunk, static_cast<size_t>(in->gcount()));
        // Tested after each chunk, so an endless pipe is stopped with at most 64 KiB held beyond
        // the bound.
        if (text.size() > kMaxManifestBytes) fail(file, tooLarge, ErrorKind::Input);
    }
    // Reaching the end sets failbit, so bad() is what tells a read error from a normal finish.
    if (in->bad()) fail(file, "cannot read", ErrorKind::Input);
    return text;
}

// Line and column (from 1) of the byte before `position`, as an editor
// shows them.
std::string placeIn(const std::string& text, size_t position) {
    const size_t at = std::min(position == 0 ? 0 : position - 1, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // UTF-8 continuation bytes (10xxxxxx) do not get here, so a two-byte é moves the
            // column by one.
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where the first string longer than kMaxManifestString begins, if one
// does: found in the text itself, since the JSON lexer holds a string (and
// again the token's bytes) whole before it hands it over.
std::optional<size_t> overlongString(const std::string& text) {
    bool inString = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            if (c == '"') {
                inString = true;
                start = i;
            }
        } else if (c == '\\') {
            // Steps over the escaped byte, so that the quote in \" does not end the string.
            ++i;
        } else if (c == '"') {
            inString = false;
        }
        // Measured in bytes of the source from the opening quote, so an escape counts with its
        // backslash. Testing while still inside the string also finds one that is never closed.
        if (inString && i - start > kMaxManifestString + 1) return start;
    }
    return std::nullopt;
}

// Walks the text once without building anything, counting values and
// depth, and stops at the first bound passed or syntax error: only a text
// within the bounds is then parsed into a tree.
class Bounds final : public nlohmann::json_sax<json> {
  public:
    explicit Bounds(const std::string& text) : text_(text) {}
    std::string failure;  // "" while the text is within bounds

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // nlohmann's text, without its own prefix and the bytes it last read.
        std::string why = e.what();
        if (const size_t at = why.find(": "); at != std::string::npos) why = why.substr(at + 2);
        if (const size_t at = why.find("; last read"); at != std::string::npos) why.resize(at);
        failure = "not JSON (a manifest that qvl export writes is): " + placeIn(text_, position) + ": " +
                  printableText(why);
        return false;
    }

  private:
    // Returning false from a handler makes sax_parse() stop. Value number 65536 still passes; the
    // next one sets `failure`.
    bool value() {
        if (++values_ <= kMaxManifestValues) return true;
        failure = "holds more than " + std::to_string(kMaxManifestValues) +
                  " values, which no manifest of qvl export comes near (they hold a few hundred)";
        return false;
    }
    // A container counts as a value itself: [1,2] makes three values at depth 1. The 64th nested
    // level is accepted, the 65th is not.
    bool open() {
        if (!value()) return false;
        if (++depth_ <= kMaxManifestDepth) return true;
        failure = "nests more than " + std::to_string(kMaxManifestDepth) +
                  " arrays and objects deep (a manifest of qvl export nests four)";
        return false;
    }
    bool close() {
        --depth_;
        return true;
    }
    const std::string& text_;
    uint64_t values_ = 0;
    int depth_ = 0;
};

}  // namespace

// The layers' width, height and opacity255 and the notes are written but not taken back by
// readManifest(). The other keys are looked up there by the same names, so a key renamed here has
// to be renamed there as well.
std::string manifestJson(const Manifest& m) {
    JsonWriter j;
    j.beginObject();
    j.key("format").value("qvl-export").key("version").value(kManifestVersion);
    j.key("source").value(m.source);
    j.key("canvas")
        .beginObject()
        .key("width")
        .value(m.canvasWidth)
        .key("height")
        .value(m.canvasHeight)
        .endObject();
    j.key("depth").value(m.depth);
    j.key("layers").beginArray();
    for (const ManifestLayer& l : m.layers) {
        j.beginObject();
        j.key("index").value(l.index).key("file").value(l.file).key("name").value(l.name);
        j.key("left").value(l.left).key("top").value(l.top).key("width").value(l.width).key("height").value(
            l.height);
        j.key("opacity").value(l.opacityPercent).key("opacity255").value(l.opacity255);
        j.key("property")
            .value(hex32(l.property))
            .key("mask")
            .value(l.mask)
            .key("bitCount")
            .value(l.bitCount);
        j.endObject();
    }
    j.endArray();
    j.key("skipped").beginArray();
    for (const ManifestSkipped& s : m.skipped)
        j.beginObject()
            .key("index")
            .value(s.index)
            .key("name")
            .value(s.name)
            .key("reason")
            .value(s.reason)
            .endObject();
    j.endArray();
    j.key("notes").beginArray();
    for (const std::string& n : m.notes) j.value(n);
    j.endArray();
    j.endObject();
    return j.text();
}

Manifest readManifest(const std::filesystem::path& path) {
    const std::string file = path == "-" ? "standard input" : path.string();
    const std::string text = manifestText(path, file);
    const Reader r(file);
    // Has to come before sax_parse(), whose lexer would already hold the long string. The offset
    // found counts from 0 and placeIn() counts from 1, hence the + 1.
    if (const std::optional<size_t> at = overlongString(text))
        r.refuse("", placeIn(text, *at + 1) + ": a string longer than " + byteText(kMaxManifestString) +
                         ", more than any name or file name takes");
    Bounds bounds(text);
    // The result can be ignored: each handler that returns false has set `failure` first.
    json::sax_parse(text, &bounds);
    if (!bounds.failure.empty()) r.refuse("", bounds.failure);
    // The arguments ask for no callback and no exceptions, so a failed parse gives a discarded
    // value, tested next.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) r.refuse("", "not JSON (a manifest that qvl export writes is)");
    // contains() comes before doc["format"], since operator[] on a const json must not be given a
    // missing key. A "format" that is not a string simply compares unequal.
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != "qvl-export")
        r.refuse("", "not a manifest of qvl export (its \"format\" is not \"qvl-export\")");
    const int64_t version = r.integer(doc, "", "version", 0, INT32_MAX);
    // Checked ahead of the members below, so that a manifest of another version is refused for its
    // version and not for a member that differs.
    if (version != kManifestVersion)
        r.refuse("version", std::to_string(version) + ", which this qvl does not read (it reads " +
                                std::to_string(kManifestVersion) + ")");

    Manifest m;
    if (doc.contains("source") && doc["source"].is_string()) m.source = doc["source"].get<std::string>();
    const json& canvas = r.member(doc, "", "canvas");
    m.canvasWidth = static_cast<uint32_t>(r.integer(canvas, "canvas", "width", 1, 65535));
    m.canvasHeight = static_cast<uint32_t>(r.integer(canvas, "canvas", "height", 1, 65535));
    m.depth = static_cast<int>(r.integer(doc, "", "depth", 8, 24));
    // The range check lets 9 to 23 through, so these are turned away here.
    if (m.depth != 8 && m.depth != 24) r.refuse("depth", std::to_string(m.depth) + ", neither 8 nor 24");
    const json& layers = r.member(doc, "", "layers");
    if (!layers.is_array()) r.refuse("layers", "not an array");
    for (size_t i = 0; i < layers.size(); ++i) {
        const std::string at = "layers[" + std::to_string(i) + "]";
        const json& l = layers[i];
        ManifestLayer out;
        // Without an "index" the place in the array serves, so the first entry gets 0. An entry
        // that is no object gets past this line and is refused by text() below.
        out.index = l.is_object() && l.contains("index") ? static_cast<int>(r.integer(l, at, "index", 0, 31))
                                                         : static_cast<int>(i);
        out.file = r.text(l, at, "file");
        out.name = r.text(l, at, "name");
        out.left = static_cast<int32_t>(r.integer(l, at, "left", INT32_MIN, INT32_MAX));
        out.top = static_cast<int32_t>(r.integer(l, at, "top", INT32_MIN, INT32_MAX));
        out.opacityPercent = r.integer(l, at, "opacity", 0, 100);
        out.property = r.property(l, at);
        out.mask = r.flag(l, at, "mask");
        // Optional; by now `l` is known to be an object. When the key is absent the struct's
        // default of 24 stays.
        if (l.contains("bitCount")) out.bitCount = static_cast<int>(r.integer(l, at, "bitCount", 0, 65535));
        m.layers.push_back(std::move(out));
    }
    // What export left out, for the warnings of what will be missing.
    if (doc.contains("skipped") && doc["skipped"].is_array())
        for (size_t i = 0; i < doc["skipped"].size(); ++i) {
            // The list may be missing, but an entry in it has to be complete: a bad one refuses
            // the whole manifest.
            const std::string at = "skipped[" + std::to_string(i) + "]";
            const json& s = doc["skipped"][i];
            m.skipped.push_back({static_cast<int>(r.integer(s, at, "index", 0, 31)), r.text(s, at, "name"),
                                 r.text(s, at, "reason")});
        }
    return m;
}

}  // namespace qvl::tool
