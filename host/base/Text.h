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
// UTF-8 text as it may go to a terminal or into a one-line message: control
// characters, C0, DEL and C1 (U+0080 to U+009F, which Latin-1 names can
// hold), become '?'.
std::string printableText(std::string_view utf8);

}  // namespace qvl
