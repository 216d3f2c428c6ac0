// A document checked against every rule of the format: its header and
// signature, each layer's blocks (format/Rules.h, the same checks the module
// makes), and each layer's rows and run stream read through the module. What
// `qvl check` prints and the Python package's check() returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/Rules.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Storage.h"
#include "host/read/Stream.h"

namespace qvl {

// A rule broken: which, in the format's words, and with the document's own
// figures.
struct BrokenRule {
    Reason reason = Reason::None;
    std::string text;  // "the mask header says 60x59, the pixels are 60x60"
    std::string rule;  // reasonText(): "the mask header's size differs from the layer's"
};

struct LayerCheck {
    int index = 0;
    std::string name;  // UTF-8
    LayerStorage storage;
    std::vector<BrokenRule> broken;
    std::vector<std::string> notes;  // what is not a broken rule but worth saying
};

struct DocumentCheck {
    std::string file;
    uint64_t fileSize = 0;
    bool recognised = false;         // the module reads it as a QVL document
    std::vector<BrokenRule> broken;  // of the document as a whole
    ImageDesc image;                 // when recognised
    std::vector<LayerCheck> layers;

    bool sound() const;
};

// Checks the document. Throws qvl::Error only for what is not about the
// document (a module that cannot be used, a stream that cannot be read).
DocumentCheck checkDocument(const Module& module, const Source& source);

}  // namespace qvl
