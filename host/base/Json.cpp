/*
 * Builds JSON text straight into one string as the calls arrive, with no tree in between. Keys,
 * values and opening brackets pass through beforeValue(), which uses the stack of open containers
 * to place commas and indentation. Calls must therefore come in document order, with each begin
 * matched by its end.
 */
#include "host/base/Json.h"

#include <cmath>
#include <cstdio>

#include "host/base/Text.h"

namespace qvl {

// Every character that controls a terminal is escaped, C0 and DEL and C1
// (U+0080 to U+009F) alike, so that JSON printed to one shows as text. A
// byte that is no part of a UTF-8 character (a file name's bytes need not
// be UTF-8) is \uDCXX, as Python's surrogateescape names it: the text
// stays JSON, and os.fsencode() gives the bytes back.
std::string jsonQuoted(std::string_view text) {
    std::string out = "\"";
    const auto escaped = [&](unsigned code) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", code);
        out += esc;
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t n = utf8CharacterAt(text, i);
            if (n == 0) {
                escaped(0xDC00u + c);
                ++i;
            } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                escaped(static_cast<unsigned char>(text[i + 1]));
                i += 2;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    escaped(c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

void JsonWriter::newline() {
    if (compact_) return;
    out_ += '\n';
    out_.append(depth_.size() * 2, ' ');
}

void JsonWriter::beforeValue() {
    // A value after a key stays on the key's line, because key() has already placed the comma and
    // line break. Otherwise the container's empty flag decides: in [1,2] the 1 clears it and the 2
    // gets a comma. A top-level value needs neither.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (depth_.empty()) return;
    if (!depth_.back().empty) out_ += ",";
    depth_.back().empty = false;
    newline();
}

void JsonWriter::open(char bracket) {
    // This must run before the push, since the comma belongs to the enclosing container.
    beforeValue();
    out_ += bracket;
    depth_.push_back({bracket == '{'});
}

void JsonWriter::close(char bracket) {
    const bool empty = depth_.back().empty;
    // Popping first makes newline() indent the bracket to the level of its opener. An empty
    // container skips the break and closes as {} or []. A container must be open here.
    depth_.pop_back();
    if (!empty) newline();
    out_ += bracket;
}

JsonWriter& JsonWriter::beginObject() {
    open('{');
    return *this;
}
JsonWriter& JsonWriter::endObject() {
    close('}');
    return *this;
}
JsonWriter& JsonWriter::beginArray() {
    open('[');
    return *this;
}
JsonWriter& JsonWriter::endArray() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    beforeValue();
    out_ += jsonQuoted(name);
    out_ += compact_ ? ":" : ": ";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    beforeValue();
    out_ += jsonQuoted(text);
    return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
    beforeValue();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::value(uint64_t number) {
    beforeValue();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    beforeValue();
    // JSON has no way to write infinity or NaN. For finite numbers, 17 significant digits are
    // enough to read the same double back, so 0.1 appears as 0.10000000000000001.
    if (!std::isfinite(number)) {
        out_ += "null";
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", number);
        out_ += text;
    }
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    beforeValue();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

}  // namespace qvl
