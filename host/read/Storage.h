// How a document stores its layers, read by the host itself with the same
// checks the module makes (format/Rules.h). The module's LayerInfo says
// where a layer lies on the canvas, not how it is stored: its bit count,
// where its rows and runs are in the file, and, when the module refuses it,
// which rule it breaks. The budget needs the first before anything is
// decoded; messages and `qvl check` need the rest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/Rules.h"
#include "host/read/Stream.h"

namespace qvl {

// What a host can make of a layer's rows.
enum class LayerContent {
    Pixels,    // 24-bit (three planes) or 8-bit (one gray plane) rows
    Empty,     // no pixels: a width or a height of 0
    NotShown,  // rows no picture can show: bit counts 0 to 7 (rows of no
               // bytes, or packed pixels the module hands over as stored),
               // or a negative height (top below bottom)
};

struct LayerStorage {
    uint32_t dataOffset = 0;
    uint32_t maskOffset = 0;       // 0: no mask
    Reason reason = Reason::None;  // the first rule the layer's blocks break
    bool headerInFile = false;     // its bitmap header lies inside the file
    int32_t width = 0;             // biWidth
    int32_t height = 0;            // biHeight (stored rows)
    uint16_t bitCount = 0;         // biBitCount
    LayerForm form = LayerForm::Colour;
    uint64_t rowSize = 0;     // one stored row
    uint64_t rowsOffset = 0;  // file offset of the first stored row
    uint64_t rowsSize = 0;    // all stored rows: rowSize x height
    bool rowsInFile = false;  // every stored row lies inside the file
    // A masked layer whose mask header could be read:
    uint32_t maskWidth = 0, maskHeight = 0;  // as its header says
    uint64_t runStreamOffset = 0;            // where its run stream begins
    // A masked layer's run stream as far as the file holds it, when it has
    // been measured (measureRunStream): its length, and whether it codes
    // every mask row.
    std::optional<uint64_t> runStreamSize;
    bool runStreamComplete = false;

    LayerContent content() const;
    // Why a NotShown layer is not shown, for messages ("stores 4 bits per
    // pixel, packed, which no picture here shows").
    std::string notShownReason() const;
    // The pixel block's bytes: bitmap header, colour table, rows.
    uint64_t pixelBlockSize() const { return rowsOffset - dataOffset + rowsSize; }
    // The first rule broken, also by the rows and the run stream as far as
    // they were measured: what the module refuses the layer for, or will
    // refuse its rows for. Reason::None when nothing is known to be broken.
    Reason brokenRule() const;
    // That rule in words with the layer's own figures ("the mask header
    // says 60x59, the pixels are 60x60").
    std::string brokenRuleText(uint64_t fileSize) const;
    // The same for a rule named by the caller.
    std::string ruleText(Reason rule, uint64_t fileSize) const;
};

// Why a stream is not a QVL document, in words with its own figures, from
// its first bytes (the header and the signature as held): "its bit depth is
// 16, neither 8 nor 24". Empty when those bytes keep every rule.
std::string documentRuleText(const uint8_t* bytes, size_t count, Reason* reason = nullptr);

// Reads the header's locators and each of the first layerCount layers'
// blocks through the stream (layerCount is clamped to 0..32), checking each
// as the module does. Never fails: what breaks a rule is marked.
std::vector<LayerStorage> readLayerStorage(Stream& stream, int32_t layerCount);

// A stream's bytes one at a time from an offset on, through a buffer: how a
// run stream is walked without decoding it.
class StreamBytes {
  public:
    StreamBytes(Stream& stream, uint64_t at) : stream_(stream), at_(at) {}
    // The next byte; false at the stream's end.
    bool next(uint8_t* out) {
        if (used_ == held_) {
            held_ = stream_.readAt(at_, buffer_);
            used_ = 0;
            if (held_ == 0) return false;
        }
        *out = buffer_[used_++];
        ++at_;
        return true;
    }
    // Passes over `count` bytes; true when the buffer held them.
    bool skip(uint64_t count) {
        at_ += count;
        if (count <= held_ - used_) {
            used_ += static_cast<size_t>(count);
            return true;
        }
        used_ = held_ = 0;
        return false;
    }
    // The offset of the next byte.
    uint64_t at() const { return at_; }

  private:
    Stream& stream_;
    uint64_t at_;
    std::array<uint8_t, 1 << 14> buffer_{};
    size_t held_ = 0, used_ = 0;
};

// Walks a masked layer's run stream (through the stream, without decoding
// it) to learn its length and whether it holds every mask row.
void measureRunStream(Stream& stream, LayerStorage& layer);

}  // namespace qvl
