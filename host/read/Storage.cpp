/*
 * Works out from a stream how each layer is stored and, where a rule is broken, says so in words
 * with the real numbers filled in. readLayerStorage reads the heads of the blocks, not the pixel
 * rows, and hands them to the shared rule checks. measureRunStream is a later step that needs its
 * offsets and walks one mask's runs. brokenRule combines both results, and the text functions meet
 * in figuredText, which fills a reason's words from a document's or a layer's figures.
 */
#include "host/read/Storage.h"

#include <algorithm>
#include <array>

#include "format/Format.h"
#include "host/base/Budget.h"

namespace qvl {

LayerContent LayerStorage::content() const {
    // The form is asked before the size, so a packed layer of width 0 counts as NotShown, not as
    // Empty.
    if (!showsPixels(form)) return LayerContent::NotShown;
    if (width == 0 || height == 0) return LayerContent::Empty;
    return LayerContent::Pixels;
}

std::string LayerStorage::notShownReason() const {
    switch (form) {
        case LayerForm::Bitless:
            return "stores no pixels (bit count 0)";
        case LayerForm::Packed:
            return "stores " + std::to_string(bitCount) + " bit" + (bitCount == 1 ? "" : "s") +
                   " per pixel, packed, which no picture here shows";
        case LayerForm::NegativeHeight:
            return "has a negative height (" + std::to_string(height) +
                   "): its top lies below its bottom and no row of it can be shown";
        case LayerForm::Colour:
        case LayerForm::Gray:
            break;
    }
    return "is shown";
}

Reason LayerStorage::brokenRule() const {
    // The order is the precedence: a rule broken by the block heads hides missing rows, and
    // missing rows hide a short run stream.
    if (reason != Reason::None) return reason;
    if (showsPixels(form) && !rowsInFile) return Reason::RowShort;
    // runStreamSize is tested for being set, not for its value: a stream measured at 0 bytes still
    // counts as measured.
    if (maskOffset != 0 && runStreamSize && !runStreamComplete) return Reason::RunsEndEarly;
    return Reason::None;
}

namespace {

// What a reason's words can name: a layer's figures, or the document's.
struct FigureSource {
    ReasonGroup group;  // whose figures these are: Document or Layer
    const LayerStorage& layer;
    const DocumentHeader& header;
    uint64_t fileSize = 0;
    size_t headBytes = 0;
};

std::string figureText(Figure figure, const FigureSource& from) {
    const LayerStorage& s = from.layer;
    switch (figure) {
        case Figure::None:
            return "";
        case Figure::HeadBytes:
            return std::to_string(from.headBytes);
        case Figure::BitDepth:
            return std::to_string(from.header.bitDepth);
        case Figure::LayerCount:
            return std::to_string(from.header.layerCount);
        case Figure::FileSize:
            return std::to_string(from.fileSize);
        case Figure::DataOffset:
            return std::to_string(s.dataOffset);
        case Figure::BitCount:
            return std::to_string(s.bitCount);
        case Figure::Width:
            return std::to_string(s.width);
        case Figure::Height:
            return std::to_string(s.height);
        case Figure::RowsOffset:
            return std::to_string(s.rowsOffset);
        case Figure::RowsSize:
            return byteText(s.rowsSize);
        case Figure::MaskOffset:
            return std::to_string(s.maskOffset);
        case Figure::MaskHeaderAt:
            return std::to_string(uint64_t{s.maskOffset} + kMaskHeaderOffset);
        case Figure::RunStreamOffset:
            return std::to_string(s.runStreamOffset);
        case Figure::RunStreamEnd:
            return std::to_string(s.runStreamOffset + s.runStreamSize.value_or(0));
        case Figure::MaskWidth:
            return std::to_string(s.maskWidth);
        case Figure::MaskHeight:
            return std::to_string(s.maskHeight);
    }
    return "";
}

// A reason's words with the figures put in their places; its text when it
// has no words of its own or is not about what the figures are of.
std::string figuredText(Reason reason, const FigureSource& from) {
    const ReasonRow* row = reasonRow(reason);
    if (row == nullptr || row->figured == nullptr || row->group != from.group) return reasonText(reason);
    std::string out;
    int next = 0;
    for (const char* p = row->figured; *p != 0; ++p) {
        // Each {} takes the next entry of row->figures, so there must be at least as many entries
        // as pairs: "{}x{}" with 60 and 59 gives "60x59". Looking at p[1] reaches at most the
        // terminating zero.
        if (p[0] == '{' && p[1] == '}') {
            out += figureText(row->figures[next++], from);
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// A FigureSource must bind both references; a document's reason has no layer and a layer's has no
// header, so these zeroed objects fill the gap.
const DocumentHeader kNoHeader{};
const LayerStorage kNoLayer{};

}  // namespace

std::string LayerStorage::brokenRuleText(uint64_t fileSize) const { return ruleText(brokenRule(), fileSize); }

std::string LayerStorage::ruleText(Reason rule, uint64_t fileSize) const {
    return figuredText(rule, FigureSource{ReasonGroup::Layer, *this, kNoHeader, fileSize});
}

std::string documentRuleText(const uint8_t* bytes, size_t count, Reason* reason) {
    DocumentHeader header{};
    Reason r = readHeader(bytes, count, &header);
    if (r == Reason::None) {
        // count - at needs count to reach kHeaderSize, so the signature is looked at only once
        // readHeader has accepted the bytes.
        const size_t at = static_cast<size_t>(kHeaderSize);
        r = checkSignature(bytes + at, count - at);
    }
    if (reason != nullptr) *reason = r;
    if (r == Reason::None) return "";
    return figuredText(r, FigureSource{ReasonGroup::Document, kNoLayer, header, 0, count});
}

std::vector<LayerStorage> readLayerStorage(Stream& stream, int32_t layerCount) {
    const int32_t count = std::clamp<int32_t>(layerCount, 0, kMaxLayers);
    std::vector<LayerStorage> out(static_cast<size_t>(count));
    std::array<uint8_t, kCanvasWidthOffset - kLocatorsOffset> locators{};
    // With the locators cut short, every entry goes back with its defaults: headerInFile false and
    // all sizes 0.
    if (stream.readAt(kLocatorsOffset, locators) != locators.size()) return out;
    const uint64_t fileSize = stream.size();
    for (int32_t i = 0; i < count; ++i) {
        LayerStorage& s = out[static_cast<size_t>(i)];
        const uint8_t* locator = locators.data() + i * kLocatorSize;
        const LayerLocator where{readLE32(locator + kLocatorDataOffset),
                                 readLE32(locator + kLocatorMaskOffset)};
        s.dataOffset = where.dataOffset;
        s.maskOffset = where.maskOffset;

        // The blocks' heads as far as the file holds them: the bitmap header,
        // and the mask header with the preamble's count bytes (each part's
        // count byte is found at the offset the parts before it give).
        std::array<uint8_t, kBitmapHeaderSize> bitmap{};
        const size_t bitmapHeld = stream.readAt(s.dataOffset, bitmap);
        s.headerInFile = bitmapHeld == bitmap.size();
        std::vector<uint8_t> mask;
        if (where.maskOffset != 0) {
            const size_t fixed = kMaskHeaderOffset + kMaskHeaderSize;
            mask.resize(fixed);
            // Sized for the read, then cut to what arrived, so mask.size() tells the checks how
            // much of the header the file holds.
            mask.resize(stream.readAt(where.maskOffset, mask));
            uint32_t preambleSize = 0;
            if (mask.size() == fixed)
                (void)walkMaskPreamble(
                    [&](uint32_t at, MaskPreamblePart part, uint8_t* count) {
                        // Offsets count from the mask block's start. For a part at 10 with its
                        // count byte at 3, the buffer grows to fixed + 13, that byte is read from
                        // maskOffset + fixed + 13 and appended, and zeros then fill the part to
                        // its full size.
                        const size_t partAt = fixed + at;
                        std::array<uint8_t, 1> countByte{};
                        // Bytes before the count byte are passed over; keep them as zero.
                        mask.resize(partAt + part.countAt, 0);
                        if (stream.readAt(uint64_t{where.maskOffset} + partAt + part.countAt, countByte) != 1)
                            return false;
                        mask.push_back(countByte[0]);
                        mask.resize(partAt + maskPreamblePartSize(part, countByte[0]), 0);
                        *count = countByte[0];
                        return true;
                    },
                    &preambleSize);
        }
        LayerBlocks blocks{};
        s.reason = readLayerBlocks(where, bitmap.data(), bitmapHeld, mask.data(), mask.size(), &blocks);
        if (!s.headerInFile) continue;
        s.width = blocks.bitmap.width;
        s.height = blocks.bitmap.height;
        s.bitCount = blocks.bitmap.bitCount;
        s.form = layerForm(blocks.bitmap);
        s.maskWidth = blocks.mask.width;
        s.maskHeight = blocks.mask.height;
        s.runStreamOffset = blocks.runStream;
        // A negative width counts as 0, so the unsigned size cannot come out huge.
        s.rowSize = static_cast<uint64_t>(storedRowBytes(s.bitCount, std::max(s.width, 0)));
        s.rowsOffset = firstRowOffset(s.dataOffset, s.bitCount);
        // A bit count of up to 65535 can take the product past 64 bits: it
        // then stands at the largest value, which no file holds.
        const uint64_t rows = static_cast<uint64_t>(std::max(s.height, 0));
        s.rowsSize = rows != 0 && s.rowSize > UINT64_MAX / rows ? UINT64_MAX : s.rowSize * rows;
        // The first test keeps the subtraction from going below zero. With a file of 100 bytes and
        // rows from 40 on, 60 bytes fit and 61 do not.
        s.rowsInFile = s.rowsOffset <= fileSize && s.rowsSize <= fileSize - s.rowsOffset;
    }
    return out;
}

void measureRunStream(Stream& stream, LayerStorage& s) {
    // Returning here leaves runStreamSize unset, which brokenRule takes as not measured. A layer
    // with a broken rule is passed over because its run stream offset may mean nothing.
    if (s.maskOffset == 0 || s.reason != Reason::None || s.height < 0) return;
    // Every mask row: maskStride bytes each, one per stored row.
    const uint64_t wanted = static_cast<uint64_t>(maskRowBytes(s.width)) * static_cast<uint64_t>(s.height);
    uint64_t decoded = 0;
    StreamBytes bytes(stream, s.runStreamOffset);
    bool complete = decoded >= wanted;
    // Each turn reads a pair. With 10 bytes wanted, the pair 6, 255 stands for six equal bytes and
    // 0, 4 announces four literal ones: 10 bytes decoded from 8 stored. A pair 0, 0 adds nothing
    // but moves on two bytes, so the loop still reaches the stream's end.
    while (!complete) {
        uint8_t length = 0, value = 0;
        if (!bytes.next(&length) || !bytes.next(&value)) break;
        if (length != 0) {
            decoded += length;
        } else {
            // A literal run: its bytes are passed over, as many as the rows
            // still need (the module reads no more of them).
            const uint64_t skip = std::min<uint64_t>(value, wanted - decoded);
            // skip() returning false only says the buffer ran out; the run is cut short just when
            // the offset went past the stream's end. Ending exactly there is allowed.
            if (!bytes.skip(skip) && bytes.at() > stream.size()) break;
            decoded += skip;
        }
        complete = decoded >= wanted;
    }
    s.runStreamComplete = complete && bytes.at() <= stream.size();
    // A skipped literal run can leave the offset beyond the file, so the size is cut at the file's
    // end.
    s.runStreamSize = std::min(bytes.at(), stream.size()) - s.runStreamOffset;
}

}  // namespace qvl
