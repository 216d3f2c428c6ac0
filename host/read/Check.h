// A document checked against every rule of the format: its header and
// signature, each layer's blocks (format/Rules.h, the same checks the module
// makes), and each layer's rows and run stream read through the module. What
// `qvl check` prints and the Python package's check() returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/Rules.h"
#include "host/base/Budget.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Storage.h"
#include "host/read/Stream.h"

namespace qvl {

// A rule broken: which, in the format's words (or the host's, for the rules
// every reader here adds: HostRule), and with the document's own figures.
struct BrokenRule {
    Reason reason = Reason::None;        // a rule of the format, or
    HostRule hostRule = HostRule::None;  // one of the host's
    std::string name;                    // reasonName() or hostRuleName(): "mask-size-mismatch"
    std::string text;                    // "the mask header says 60x59, the pixels are 60x60"
    std::string rule;                    // reasonText(): "the mask header's size differs from the layer's"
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

struct CheckOptions {
    // The budget of the check's own memory: the band of rows it reads a
    // layer through. What a limit refuses ends the check (ErrorKind::Limit).
    Limits limits;
    // Called before each band of rows is read: a caller that is asked to
    // stop (Python's KeyboardInterrupt) throws from it, and the check ends
    // with that exception.
    std::function<void()> betweenBands;
};

// Checks the document, each layer by the rules the readers apply: the
// format's (its blocks, its rows inside the file, its run stream complete)
// and the host's (HostRule). Rows are read through the module only for
// layers a reader decodes (colour and gray layers with pixels, each stored
// byte once), so a check costs what the file holds, never what it claims.
// Throws qvl::Error only for what is not about the document (a module that
// cannot be used, a stream that cannot be read, a limit).
DocumentCheck checkDocument(const Module& module, const Source& source, const CheckOptions& options = {});

}  // namespace qvl
