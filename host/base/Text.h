// Text conversions at the host's edges. Layer names are 8-bit text in the
// document; the module widens each byte to one UTF-16 unit (Latin-1), and the
// host speaks UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvl {

// Zero-terminated UTF-16 within `capacity` units to UTF-8 (unpaired
// surrogates become U+FFFD).
std::string utf16ToUtf8(const uint16_t* units, size_t capacity);
// Latin-1 bytes (each byte a code point) to UTF-8.
std::string latin1ToUtf8(std::string_view latin1);
// UTF-8 to Latin-1: code points above U+00FF and bytes that do not decode
// become '?'.
std::string utf8ToLatin1(std::string_view utf8);
// One step of that decoding at `at`: a code point of `length` bytes, or
// (valid false, length 1) a byte that does not decode.
struct Utf8Step {
    uint32_t codePoint;
    size_t length;
    bool valid;
};
Utf8Step decodeUtf8At(std::string_view utf8, size_t at);
// UTF-8 text as it may go to a terminal or into a one-line message: control
// characters, C0, DEL and C1 (U+0080 to U+009F, which Latin-1 names can
// hold), become '?', and so does a byte 0x80 to 0x9F that is no part of a
// UTF-8 character (C1 in its 8-bit form, as a file name's bytes may hold
// it). Other bytes that are not UTF-8 stay as they are (a Latin-1 file name
// shows as the terminal shows it).
std::string printableText(std::string_view utf8);

// The length of the well-formed UTF-8 character that begins at text[at]
// (1 to 4), or 0 when none does there (a stray continuation byte, an
// overlong form, a surrogate, a cut-off sequence). `at` < text.size().
size_t utf8CharacterAt(std::string_view text, size_t at);

}  // namespace qvl
