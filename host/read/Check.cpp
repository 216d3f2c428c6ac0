#include "host/read/Check.h"

#include <algorithm>
#include <array>
#include <memory>

#include "host/base/Error.h"
#include "host/base/Text.h"

namespace qvl {
namespace {

BrokenRule broken(Reason reason, std::string text) { return {reason, std::move(text), reasonText(reason)}; }

// Reads every row of the begun layer through the module, a band at a time
// into scratch memory; false when ReadRows fails.
bool readAllRows(Document& doc, const LayerDesc& d) {
    if (d.height() <= 0) return true;
    const int32_t stride = d.planeRowBytes;
    const int32_t band = std::clamp<int32_t>((1 << 20) / std::max(stride, 1), 1, d.height());
    const size_t planeBand = static_cast<size_t>(band) * static_cast<size_t>(stride);
    auto scratch = std::make_unique_for_overwrite<uint8_t[]>(planeBand * static_cast<size_t>(d.planeCount));
    std::vector<uint8_t*> planes(static_cast<size_t>(d.planeCount));
    for (size_t k = 0; k < planes.size(); ++k) planes[k] = scratch.get() + k * planeBand;
    try {
        for (int32_t done = 0; done < d.height(); done += band)
            doc.readRows(std::min(band, d.height() - done), planes, stride);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Damaged) throw;
        return false;
    }
    return true;
}

}  // namespace

bool DocumentCheck::sound() const {
    if (!recognised || !broken.empty()) return false;
    return std::all_of(layers.begin(), layers.end(), [](const LayerCheck& l) { return l.broken.empty(); });
}

DocumentCheck checkDocument(const Module& module, const Source& source) {
    DocumentCheck out;
    out.file = source.name();
    out.fileSize = source.size();
    StreamPtr stream = source.open();

    // The header and the signature, as recognition reads them.
    std::vector<uint8_t> head(static_cast<size_t>(kHeaderSize) + kSignatureSize);
    head.resize(stream->readAt(0, head));
    Reason reason = Reason::None;
    const std::string why = documentRuleText(head.data(), head.size(), &reason);
    std::unique_ptr<Document> doc;
    try {
        doc = std::make_unique<Document>(module, *stream);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::NotDocument && e.kind() != ErrorKind::Damaged) throw;
        const std::string message = e.what();
        out.broken.push_back(
            reason != Reason::None
                ? broken(reason, why)
                : broken(Reason::NoDocument, message.substr(std::min(message.size(), out.file.size() + 2))));
        return out;
    }
    out.recognised = true;
    out.image = doc->image();

    // Which stored bytes earlier layers' rows cover: a block shared with one
    // of them is read once.
    struct Range {
        uint64_t begin, end;
        int layer;
    };
    std::vector<Range> read;
    const std::vector<LayerStorage> storage = doc->storage();
    for (int i = 0; i < doc->layerCount(); ++i) {
        LayerCheck layer;
        layer.index = i;
        layer.storage = storage[static_cast<size_t>(i)];
        const LayerRecord record = readLayerRecord(head.data() + kRecordsOffset + i * kRecordSize);
        layer.name = latin1ToUtf8(record.name);
        LayerStorage& s = layer.storage;
        measureRunStream(*stream, s);
        std::optional<LayerDesc> desc;
        try {
            desc = doc->beginLayer(i);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Damaged) throw;
            const Reason r = s.brokenRule();
            layer.broken.push_back(
                broken(r == Reason::None ? Reason::NoLayer : r,
                       r == Reason::None ? std::string(e.what()) : s.brokenRuleText(out.fileSize)));
            out.layers.push_back(std::move(layer));
            continue;
        }
        if (!showsPixels(s.form)) layer.notes.push_back(std::string("it ") + s.notShownReason());
        // The format's opacity is 0 to 100 percent; readers clamp what lies
        // outside, so it is worth saying but breaks no reader.
        if (record.opacityPercent < 0 || record.opacityPercent > 100)
            layer.notes.push_back("its opacity is stored as " + std::to_string(record.opacityPercent) +
                                  " %, outside 0 to 100; it is shown and composited as " +
                                  (record.opacityPercent < 0 ? "0" : "100") + " %");
        const Range rows{s.rowsOffset, s.rowsOffset + std::min(s.rowsSize, out.fileSize), i};
        const auto shared = std::find_if(read.begin(), read.end(), [&](const Range& r) {
            return rows.begin < r.end && r.begin < rows.end;
        });
        if (shared != read.end() && s.rowsSize != 0) {
            layer.notes.push_back("its rows share stored bytes with layer " + std::to_string(shared->layer) +
                                  "'s; they were read once");
        } else if (!readAllRows(*doc, *desc)) {
            const Reason r = s.brokenRule();
            layer.broken.push_back(
                broken(r == Reason::None ? Reason::RowShort : r, s.brokenRuleText(out.fileSize)));
        }
        if (s.rowsSize != 0) read.push_back(rows);
        out.layers.push_back(std::move(layer));
    }
    return out;
}

}  // namespace qvl
