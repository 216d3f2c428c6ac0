/*
 * Turns option text into checked values, or throws a usage error quoting the text made printable.
 * parseSize leaves the digits and range of each side to parseWholeNumber.
 */
#include "host/frontend/Options.h"

#include <cerrno>
#include <cstdlib>

#include "format/Format.h"
#include "host/base/Error.h"
#include "host/base/Text.h"

namespace qvl {

Rgba parseBackground(std::string_view text, const std::string& what) {
    const std::optional<Rgba> c = parseColour(text);
    if (!c)
        throw Error(what + " '" + printableText(text) +
                        "' is not a colour: give #RGB, #RRGGBB, #RRGGBBAA or a name such as white",
                    ErrorKind::Usage);
    return *c;
}

long long parseWholeNumber(const std::string& text, const std::string& what, long long lo, long long hi) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // reject a good number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Empty text needs its own test: strtoll reads it as 0 with nothing left over.
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        throw Error(what + " '" + printableText(text) + "' is not a whole number from " + std::to_string(lo) +
                        " to " + std::to_string(hi),
                    ErrorKind::Usage);
    return v;
}

Size parseSize(const std::string& text, const std::string& what) {
    // Splits at the first 'x': "1x2x3" leaves "2x3", which is refused as a number.
    const auto at = text.find('x');
    if (at == std::string::npos)
        throw Error(what + " '" + printableText(text) + "' needs the form AxB", ErrorKind::Usage);
    return {static_cast<uint32_t>(parseWholeNumber(text.substr(0, at), what, 1, kMaxCanvas)),
            static_cast<uint32_t>(parseWholeNumber(text.substr(at + 1), what, 1, kMaxCanvas))};
}

}  // namespace qvl
