/*
 * Turns a text such as "0,2-4,Sky" into layer indices, in two stages. The constructor splits and
 * classifies the text into terms without knowing a document, so only errors of form are thrown
 * there. Later resolve hands each term to match together with a document's layer names, collects
 * the hits as one flag per layer, clears those the exclude selection hits, and returns what is
 * left in ascending order.
 */
#include "host/frontend/LayerSelection.h"

#include <algorithm>

#include "host/base/Error.h"
#include "host/base/Text.h"

namespace qvl {
namespace {

// Indices are small (a document holds at most 32 layers); more digits than
// this are refused as unreadable rather than overflowing.
constexpr size_t kMaxIndexDigits = 6;

// True for one to six ASCII digits, which keeps number() at 999999 or less, well inside an int. A
// longer run such as "1234567" is no index here, and the constructor takes it as a layer name.
bool allDigits(std::string_view s) {
    return !s.empty() && s.size() <= kMaxIndexDigits &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that allDigits accepted; it checks neither the characters nor overflow itself.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Strips spaces only, so tabs stay. Text of nothing but spaces gives "", which the constructor
// refuses as an empty term.
std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Puts quotes round a name that is empty or holds a space, comma or quote, so that it stays
// distinct within a comma-separated list. Quotes inside the name are not escaped: the result is
// for messages, not for parsing back.
std::string quotedName(const std::string& name) {
    const std::string shown = printableText(name);
    const bool plain = !shown.empty() && shown.find_first_of(" ,\"") == std::string::npos;
    return plain ? shown : "\"" + shown + "\"";
}

// The end of every refusal: what the user can choose from.
std::string layersClause(const std::vector<std::string>& names) {
    return names.empty() ? "; the document has no layers" : "; its layers are " + layerListText(names);
}

}  // namespace

std::string layerListText(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(i) + " " + quotedName(names[i]);
    }
    return out;
}

LayerSelection::LayerSelection(std::string_view text, std::string what)
    : text_(text), what_(std::move(what)) {
    // No document is known at this stage, so the error names only the option text; match, which
    // has one, goes through fail with its name.
    const auto refuse = [&](const std::string& why) {
        throw Error(what_ + " '" + printableText(text_) + "': " + why, ErrorKind::Usage);
    };
    // Split at commas that are not escaped; escapes are undone in names only.
    std::vector<std::pair<std::string, bool>> pieces;  // raw text, held an escape
    std::string piece;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash counts as an escape only before a comma or another backslash, and is plain
        // text elsewhere. The increment steps over the escaped character, so "a\,b" stays one
        // piece, "a,b", rather than being split.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == ',' || text[i + 1] == '\\')) {
            piece += text[++i];
            escaped = true;
        } else if (text[i] == ',') {
            pieces.emplace_back(piece, escaped);
            piece.clear();
            escaped = false;
        } else {
            piece += text[i];
        }
    }
    // The last piece has no comma after it. It is added even when empty, so "" and "0," both reach
    // the refusal of empty terms below, and a selection built here has at least one term.
    pieces.emplace_back(piece, escaped);

    for (const auto& [raw, hadEscape] : pieces) {
        const std::string t = trimmed(raw);
        if (t.empty()) refuse("an empty term (between commas, or at an end)");
        Term term;
        term.shown = t;
        const size_t dash = t.find('-');
        // The tests run from narrow to broad, and whatever is neither number, range nor "=" is a
        // name. A layer called "2" is therefore reached with "=2". "2-4" is a range and "3-" is
        // open-ended, while "-4" and "1-2-3" are names.
        if (!hadEscape && allDigits(t)) {
            term.kind = Term::Kind::Index;
            term.first = term.last = number(t);
        } else if (!hadEscape && dash != std::string::npos && dash > 0 && allDigits(t.substr(0, dash)) &&
                   (dash + 1 == t.size() || allDigits(t.substr(dash + 1)))) {
            term.first = number(t.substr(0, dash));
            if (dash + 1 == t.size()) {
                term.kind = Term::Kind::From;
            } else {
                term.kind = Term::Kind::Range;
                term.last = number(t.substr(dash + 1));
                if (term.last < term.first)
                    refuse("the range " + t + " ends before it starts (write " + std::to_string(term.last) +
                           "-" + std::to_string(term.first) + ")");
            }
        } else if (t[0] == '=') {
            term.kind = Term::Kind::ExactName;
            // Spaces after the "=" belong to the name, and "=" alone asks for layers whose name is
            // empty.
            term.name = t.substr(1);
        } else {
            term.kind = Term::Kind::Name;
            term.name = t;
        }
        terms_.push_back(std::move(term));
    }
}

// Gives the indices one term stands for, in ascending order; a term that finds nothing ends in a
// refusal, not an empty list.
std::vector<int> LayerSelection::match(const Term& term, const std::vector<std::string>& names,
                                       const std::string& document) const {
    const int count = static_cast<int>(names.size());
    const auto refuse = [&](const std::string& why) {
        fail(document, what_ + " " + printableText(term.shown) + ": " + why + layersClause(names),
             ErrorKind::Usage);
    };
    std::vector<int> out;
    switch (term.kind) {
        case Term::Kind::Index:
        case Term::Kind::Range:
        case Term::Kind::From: {
            const int last = term.kind == Term::Kind::From ? count - 1 : term.last;
            // The highest index that has to exist. With four layers "2-" gives 2 and 3, while "4-"
            // is refused for layer 4 and "2-5" for layer 5, rather than being cut short.
            const int furthest = term.kind == Term::Kind::From ? term.first : term.last;
            if (furthest >= count) refuse("there is no layer " + std::to_string(furthest));
            for (int i = term.first; i <= last; ++i) out.push_back(i);
            return out;
        }
        case Term::Kind::ExactName:
        case Term::Kind::Name:
            break;
    }
    // Whole names are tried before beginnings, so "Sky" picks only layer 0 of "Sky" and "Sky 2"
    // instead of being ambiguous.
    for (int i = 0; i < count; ++i)
        if (names[static_cast<size_t>(i)] == term.name) out.push_back(i);
    if (!out.empty() || term.kind == Term::Kind::ExactName) {
        if (out.empty()) refuse("no layer has that name");
        return out;  // every layer of that name: names need not be unique
    }
    // A name shorter than the term cannot match, since compare stops at its end. Unlike whole
    // names, a beginning must fit exactly one layer.
    for (int i = 0; i < count; ++i)
        if (names[static_cast<size_t>(i)].compare(0, term.name.size(), term.name) == 0) out.push_back(i);
    if (out.empty()) refuse("no layer has that name or a name that begins with it");
    if (out.size() > 1) {
        std::string list;
        for (int i : out)
            list += (list.empty() ? "" : ", ") + std::to_string(i) + " " +
                    quotedName(names[static_cast<size_t>(i)]);
        fail(document,
             what_ + " " + printableText(term.shown) + ": the names of several layers begin with it (" +
                 list + "); give more of the name, or an index",
             ErrorKind::Usage);
    }
    return out;
}

std::vector<int> LayerSelection::resolve(const std::vector<std::string>& names, const std::string& document,
                                         const LayerSelection& exclude) const {
    // Without terms of its own the selection starts from every layer, so an exclude alone means
    // all but those. Flags also absorb repeats and order: "3,0,0-1" gives 0, 1, 3.
    std::vector<bool> chosen(names.size(), terms_.empty());
    if (terms_.empty() && exclude.terms_.empty()) {
        // Every layer, of a document that may have none.
        std::vector<int> every(names.size());
        for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<int>(i);
        return every;
    }
    for (const Term& t : terms_)
        for (int i : match(t, names, document)) chosen[static_cast<size_t>(i)] = true;
    // Runs after the inclusions, so a layer named by both is left out. Matching goes through
    // exclude so that refusals carry its own wording, and an exclude term must match some layer
    // even if that layer was not chosen.
    for (const Term& t : exclude.terms_)
        for (int i : exclude.match(t, names, document)) chosen[static_cast<size_t>(i)] = false;
    std::vector<int> out;
    for (size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]) out.push_back(static_cast<int>(i));
    if (out.empty()) {
        const std::string asked =
            terms_.empty() ? std::string("every layer") : what_ + " " + printableText(text_);
        const std::string without =
            exclude.terms_.empty() ? "" : " without " + exclude.what_ + " " + printableText(exclude.text_);
        fail(document, asked + without + " leaves no layer" + layersClause(names), ErrorKind::Usage);
    }
    return out;
}

}  // namespace qvl
