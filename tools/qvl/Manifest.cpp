#include "Manifest.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "Cli.h"
#include "host/base/Error.h"
#include "host/base/Json.h"
#include "host/frontend/LayerTable.h"

namespace qvl::tool {
namespace {

using nlohmann::json;

// Reads the parts of a manifest, each failure naming where in it.
class Reader {
  public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void refuse(const std::string& where, const std::string& why) const {
        fail(file_, (where.empty() ? "" : where + ": ") + why, ErrorKind::Input);
    }

    const json& member(const json& object, const std::string& where, const char* key) const {
        if (!object.is_object()) refuse(where, "not an object");
        const auto it = object.find(key);
        if (it == object.end()) refuse(where, std::string("'") + key + "' is missing");
        return *it;
    }

    int64_t integer(const json& object, const std::string& where, const char* key, int64_t lo,
                    int64_t hi) const {
        const json& v = member(object, where, key);
        const std::string at = (where.empty() ? "" : where + ".") + key;
        if (!v.is_number_integer()) refuse(at, "not a whole number");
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

}  // namespace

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
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) fail(file, "cannot open", ErrorKind::Input);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const json doc = json::parse(text, nullptr, false);
    const Reader r(file);
    if (doc.is_discarded()) r.refuse("", "not JSON (a manifest that qvl export writes is)");
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != "qvl-export")
        r.refuse("", "not a manifest of qvl export (its \"format\" is not \"qvl-export\")");
    const int64_t version = r.integer(doc, "", "version", 0, INT32_MAX);
    if (version != kManifestVersion)
        r.refuse("version", std::to_string(version) + ", which this qvl does not read (it reads " +
                                std::to_string(kManifestVersion) + ")");

    Manifest m;
    if (doc.contains("source") && doc["source"].is_string()) m.source = doc["source"].get<std::string>();
    const json& canvas = r.member(doc, "", "canvas");
    m.canvasWidth = static_cast<uint32_t>(r.integer(canvas, "canvas", "width", 1, 65535));
    m.canvasHeight = static_cast<uint32_t>(r.integer(canvas, "canvas", "height", 1, 65535));
    m.depth = static_cast<int>(r.integer(doc, "", "depth", 8, 24));
    if (m.depth != 8 && m.depth != 24) r.refuse("depth", std::to_string(m.depth) + ", neither 8 nor 24");
    const json& layers = r.member(doc, "", "layers");
    if (!layers.is_array()) r.refuse("layers", "not an array");
    for (size_t i = 0; i < layers.size(); ++i) {
        const std::string at = "layers[" + std::to_string(i) + "]";
        const json& l = layers[i];
        ManifestLayer out;
        out.index = l.is_object() && l.contains("index") ? static_cast<int>(r.integer(l, at, "index", 0, 31))
                                                         : static_cast<int>(i);
        out.file = r.text(l, at, "file");
        out.name = r.text(l, at, "name");
        out.left = static_cast<int32_t>(r.integer(l, at, "left", INT32_MIN, INT32_MAX));
        out.top = static_cast<int32_t>(r.integer(l, at, "top", INT32_MIN, INT32_MAX));
        out.opacityPercent = r.integer(l, at, "opacity", 0, 100);
        out.property = r.property(l, at);
        out.mask = r.flag(l, at, "mask");
        if (l.contains("bitCount")) out.bitCount = static_cast<int>(r.integer(l, at, "bitCount", 0, 65535));
        m.layers.push_back(std::move(out));
    }
    // What export left out, for the warnings of what will be missing.
    if (doc.contains("skipped") && doc["skipped"].is_array())
        for (size_t i = 0; i < doc["skipped"].size(); ++i) {
            const std::string at = "skipped[" + std::to_string(i) + "]";
            const json& s = doc["skipped"][i];
            m.skipped.push_back({static_cast<int>(r.integer(s, at, "index", 0, 31)), r.text(s, at, "name"),
                                 r.text(s, at, "reason")});
        }
    return m;
}

}  // namespace qvl::tool
