// Choosing layers of a document the way people name them on a command line:
// by index, by name, in lists and ranges, with exclusions.
//
//   SELECTION := TERM ( ',' TERM )*
//   TERM      := N          the layer with index N (from 0)
//              | N-M        layers N to M, both included (N <= M)
//              | N-         layer N and every layer above it
//              | =NAME      the layers named exactly NAME, never a prefix (for
//                           names that look like numbers or ranges)
//              | NAME       the layers named exactly NAME; when none is, the
//                           one layer whose name begins with NAME
//
// Names are compared as UTF-8, case and all; spaces around a term are
// dropped; "\," and "\\" put a comma or a backslash into a name. A term that
// matches no layer, or a prefix that several names begin with, is an error
// naming the document's layers, never an empty choice: a script that asks
// for "Sun" in a document without one hears about it.
//
// A selection is parsed once (its syntax checked before any document is
// opened) and resolved against each document's layers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl {

class LayerSelection {
  public:
    // Every layer.
    LayerSelection() = default;
    // Throws qvl::Error (usage) beginning with `what` (the option that gave
    // it, as "--layer") for a selection that cannot be read: an empty term,
    // a range whose end is before its start.
    LayerSelection(std::string_view text, std::string what);

    // Chooses among a document's layers (names[i] is layer i's name) and
    // returns the chosen indices in index order, each once. `exclude`, when
    // not empty, takes its layers out again. Throws qvl::Error (usage) whose
    // message begins with `document` when a term matches nothing, a prefix is
    // ambiguous, or nothing is left.
    std::vector<int> resolve(const std::vector<std::string>& names, const std::string& document,
                             const LayerSelection& exclude = {}) const;

    bool all() const { return terms_.empty(); }
    const std::string& text() const { return text_; }

  private:
    struct Term {
        enum class Kind { Index, Range, From, Name, ExactName } kind;
        int first = 0, last = 0;  // Index, Range, From
        std::string name;         // Name, ExactName
        std::string shown;        // as given, for messages
    };
    std::vector<int> match(const Term& term, const std::vector<std::string>& names,
                           const std::string& document) const;

    std::string text_;
    std::string what_;
    std::vector<Term> terms_;
};

// "0 Sky, 1 Sun, 2 \"Mist (gray)\"": a document's layers for a message, names
// made printable and quoted when they hold spaces or commas.
std::string layerListText(const std::vector<std::string>& names);

}  // namespace qvl
