// Fuzz target: checkDocument (what `qvl check` and Python's check() run)
// over a document in memory, with a thumbnailer's limits, against what the
// readers make of the same bytes.
//
// Input layout: the document alone.
//
// qvl::Error (and std::bad_alloc) is how the library refuses; anything else
// is a finding: a crash, a sanitizer report, another exception type, an
// allocation beyond -malloc_limit_mb, or a broken promise of check:
//  - it costs what the file holds: the bytes read are within the file's size
//    for the rows, once more for each layer's run stream measured, plus
//    kReaderBytes and kBeginBytes; nothing left reserved;
//  - every layer is judged by the readers' rules: a layer of pixels that
//    check calls sound is read whole by Document::readLayer, and one it
//    reports broken is refused by it as damaged (or, by the host's rule
//    for a row longer than the file, as a limit);
//  - every rule broken has a stable name and words, on one line.
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "fuzz/HostFuzzSupport.h"
#include "host/base/Error.h"
#include "host/read/Check.h"
#include "host/read/Document.h"
#include "host/read/Stream.h"

namespace {

void checkRule(const qvl::BrokenRule& b) {
    FUZZ_CHECK(!b.name.empty() && b.name != "none", "a broken rule without a name: %s", b.text.c_str());
    FUZZ_CHECK(!b.text.empty() && b.text.find('\n') == std::string::npos, "a rule's words: '%s'",
               b.text.c_str());
    FUZZ_CHECK(b.text.find("damaged document") == std::string::npos, "a layer's words repeat the message: %s",
               b.text.c_str());
}

// What Document::readLayer makes of layer `index`: true when it reads it
// whole, false when it refuses it as damaged (or by a row longer than the
// file); nullopt for a refusal that is no judgement of the layer (a limit
// of the budget, a layer that is not pixels).
std::optional<bool> readerReads(const qvl::Source& source, int index) {
    qvl::StreamPtr stream = source.open();
    std::unique_ptr<qvl::Document> doc;
    try {
        doc = std::make_unique<qvl::Document>(hostfuzz::module(), *stream);
        qvl::Budget budget(hostfuzz::thumbnailerLimits(), source.size(), source.name());
        const qvl::LayerDesc& d = doc->beginLayer(index);
        if (d.content() != qvl::LayerContent::Pixels) return std::nullopt;
        doc->readLayer(index, budget);
        return true;
    } catch (const qvl::Error& e) {
        if (e.kind() == qvl::ErrorKind::Damaged) return false;
        if (doc && doc->refusal().rule != qvl::HostRule::None && doc->refusal().layer == index) return false;
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qvl::Source source = qvl::Source::memory(std::span<const uint8_t>(data, size), "fuzz input");
    qvl::DocumentCheck c;
    try {
        c = qvl::checkDocument(hostfuzz::module(), source,
                               qvl::CheckOptions{hostfuzz::thumbnailerLimits(), {}});
    } catch (const qvl::Error&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const uint64_t layers = c.layers.size();
    const uint64_t allowed =
        size * (1 + layers) + (1 + layers) * hostfuzz::kReaderBytes + layers * hostfuzz::kBeginBytes;
    FUZZ_CHECK(source.bytesRead() <= allowed, "check read %llu bytes of a %llu-byte file with %llu layers",
               (unsigned long long)source.bytesRead(), (unsigned long long)size, (unsigned long long)layers);
    for (const qvl::BrokenRule& b : c.broken) checkRule(b);
    if (!c.recognised) return 0;
    for (const qvl::LayerCheck& l : c.layers) {
        for (const qvl::BrokenRule& b : l.broken) checkRule(b);
        const std::optional<bool> read = readerReads(source, l.index);
        if (!read) continue;
        FUZZ_CHECK(*read == l.broken.empty(), "check calls layer %d %s, a reader %s it", l.index,
                   l.broken.empty() ? "sound" : l.broken.front().name.c_str(), *read ? "reads" : "refuses");
    }
    return 0;
}
