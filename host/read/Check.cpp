#include "host/read/Check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "host/base/Error.h"
#include "host/base/Text.h"

namespace qvl {
namespace {

BrokenRule broken(Reason reason, std::string text) {
    return {reason, HostRule::None, reasonName(reason), std::move(text), reasonText(reason)};
}

BrokenRule broken(const HostRefusal& refusal) {
    return {Reason::None, refusal.rule, hostRuleName(refusal.rule), refusal.text, hostRuleText(refusal.rule)};
}

// The first rule of the format the layer's storage breaks: its blocks', its
// run stream's, and stored rows that run past the end of the file, whatever
// the layer's form (the module refuses such rows even of a layer no picture
// shows).
Reason storedRule(const LayerStorage& s) {
    const Reason r = s.brokenRule();
    if (r != Reason::None) return r;
    if (s.rowsSize != 0 && !s.rowsInFile) return Reason::RowShort;
    return Reason::None;
}

// Reads every row of the begun layer through the module, a band of rows at
// a time into scratch memory reserved against the budget; false when
// ReadRows fails. Only for a layer of pixels whose rows lie in the file:
// at least 4 stored bytes a row, so the rows and the scratch follow the
// file's size.
bool readAllRows(Document& doc, const LayerDesc& d, Budget& budget, const CheckOptions& options) {
    const int64_t height = d.height();
    if (height <= 0) return true;
    const int64_t stride = std::max<int32_t>(d.planeRowBytes, 1);
    const int64_t band = std::clamp<int64_t>((int64_t{1} << 20) / stride, 1, height);
    const uint64_t planeBand = static_cast<uint64_t>(band) * static_cast<uint64_t>(stride);
    const uint64_t bytes = checkedProduct(planeBand, static_cast<uint64_t>(d.planeCount), budget.name());
    const Reservation memory = budget.reserve(bytes, "layer " + std::to_string(d.index) + "'s band of rows");
    auto scratch = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(bytes, budget.name()));
    std::vector<uint8_t*> planes(static_cast<size_t>(d.planeCount));
    for (size_t k = 0; k < planes.size(); ++k) planes[k] = scratch.get() + k * planeBand;
    try {
        for (int64_t done = 0; done < height; done += band) {
            if (options.betweenBands) options.betweenBands();
            doc.readRows(static_cast<int32_t>(std::min(band, height - done)), planes, d.planeRowBytes);
        }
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

DocumentCheck checkDocument(const Module& module, const Source& source, const CheckOptions& options) {
    DocumentCheck out;
    out.file = source.name();
    out.fileSize = source.size();
    StreamPtr stream = source.open();
    Budget budget(options.limits, out.fileSize, out.file);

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

    // Which stored bytes earlier layers' rows cover: rows shared with one of
    // them are read once.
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
        // The format's rules that the storage shows broken are judged from
        // it, as every reader refuses such a layer before its rows are read.
        if (const Reason r = storedRule(s); r != Reason::None) {
            layer.broken.push_back(broken(r, s.ruleText(r, out.fileSize)));
            out.layers.push_back(std::move(layer));
            continue;
        }
        std::optional<LayerDesc> desc;
        try {
            desc = doc->beginLayer(i);
        } catch (const Error& e) {
            const HostRefusal& refusal = doc->refusal();
            const bool judged = refusal.rule != HostRule::None && refusal.layer == i;
            if (e.kind() != ErrorKind::Damaged && !judged) throw;
            layer.broken.push_back(
                judged ? broken(refusal)
                       : broken(HostRefusal{HostRule::ModuleRefused, i,
                                            std::string(e.what()).substr(
                                                std::min(std::strlen(e.what()), out.file.size() + 2))}));
            out.layers.push_back(std::move(layer));
            continue;
        }
        const LayerContent content = s.content();
        if (content == LayerContent::NotShown) layer.notes.push_back(std::string("it ") + s.notShownReason());
        // The format's opacity is 0 to 100 percent; readers clamp what lies
        // outside, so it is worth saying but breaks no reader.
        if (record.opacityPercent < 0 || record.opacityPercent > 100)
            layer.notes.push_back("its opacity is stored as " + std::to_string(record.opacityPercent) +
                                  " %, outside 0 to 100; it is shown and composited as " +
                                  (record.opacityPercent < 0 ? "0" : "100") + " %");
        // Only rows a reader decodes are read: a layer no picture shows, or
        // one without pixels, is judged by its storage alone.
        if (content == LayerContent::Pixels) {
            const Range rows{s.rowsOffset, s.rowsOffset + s.rowsSize, i};
            const auto shared = std::find_if(read.begin(), read.end(), [&](const Range& r) {
                return rows.begin < r.end && r.begin < rows.end;
            });
            if (shared != read.end()) {
                layer.notes.push_back("its rows share stored bytes with layer " +
                                      std::to_string(shared->layer) + "'s; they were read once");
            } else if (!readAllRows(*doc, *desc, budget, options)) {
                const Reason r = s.brokenRule();
                const HostRefusal& refusal = doc->refusal();
                layer.broken.push_back(r != Reason::None ? broken(r, s.brokenRuleText(out.fileSize))
                                       : refusal.rule != HostRule::None
                                           ? broken(refusal)
                                           : broken(Reason::RowShort, s.brokenRuleText(out.fileSize)));
            }
            read.push_back(rows);
        }
        out.layers.push_back(std::move(layer));
    }
    return out;
}

}  // namespace qvl
