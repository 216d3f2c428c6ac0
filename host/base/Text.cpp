/*
 * Converts text one code point at a time between UTF-16, Latin-1 and UTF-8. The conversions into
 * UTF-8 share appendUtf8, and utf8ToLatin1 walks its input by the steps of decodeUtf8At.
 * printableText instead asks utf8CharacterAt, which gives a length and no code point, so that
 * whole characters are copied unchanged. Input that does not decode never stops a conversion: it
 * is replaced or passed on, and the walk continues.
 */
#include "host/base/Text.h"

namespace qvl {
namespace {

void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte, the low six bits 0x29 into
        // the second.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string utf16ToUtf8(const uint16_t* units, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && units[i] != 0; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < capacity && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600. The extra ++i steps over the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string latin1ToUtf8(std::string_view latin1) {
    std::string out;
    // Without the cast a signed char such as 0xE9 would widen to 0xFFFFFFE9.
    for (char ch : latin1) appendUtf8(out, static_cast<uint8_t>(ch));
    return out;
}

Utf8Step decodeUtf8At(std::string_view utf8, size_t i) {
    const uint8_t b = static_cast<uint8_t>(utf8[i]);
    const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool valid = len != 0 && i + len <= utf8.size();
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; valid && k < len; ++k) {
        const uint8_t cont = static_cast<uint8_t>(utf8[i + k]);
        if ((cont >> 6) != 2) valid = false;
        c = (c << 6) | (cont & 0x3F);
    }
    if (!valid) return {b, 1, false};  // resynchronise on the next byte
    return {c, len, true};
}

std::string utf8ToLatin1(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const Utf8Step step = decodeUtf8At(utf8, i);
        out += step.valid && step.codePoint <= 0xFF ? static_cast<char>(step.codePoint) : '?';
        i += step.length;
    }
    return out;
}

size_t utf8CharacterAt(std::string_view s, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(at);
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t least = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, least = 0x10000;
    } else {
        return 0;
    }
    // Subtracting from the size, with `at` below it, cannot wrap round.
    if (n > s.size() - at) return 0;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t code = c & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + k) & 0x3F);
    }
    // `least` catches overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
    // reach.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

std::string printableText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += c < 0x20 || c == 0x7F ? '?' : s[i];
            ++i;
            continue;
        }
        const size_t n = utf8CharacterAt(s, i);
        if (n == 0) {
            out += c <= 0x9F ? '?' : s[i];
            ++i;
        } else {
            // C1 characters in UTF-8 are exactly C2 80 to C2 9F; both bytes become a single '?'.
            const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
            if (c1) {
                out += '?';
            } else {
                out.append(s.substr(i, n));
            }
            i += n;
        }
    }
    return out;
}

}  // namespace qvl
