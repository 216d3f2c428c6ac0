// PNG files checked by a second, independent reader: Pillow (Debian's
// python3-pil) decodes them in a child process, and Python's own zlib checks
// the container on the way: the signature, every chunk's CRC-32, and that
// the IDAT chunks hold exactly one zlib stream (its Adler-32 right, nothing
// after it). The pixels come back as Pillow gives them (im.tobytes()).
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "HostTestSupport.h"

namespace hosttest {

inline constexpr const char* kPython = "/usr/bin/python3";

struct PillowView {
    std::string mode;  // L, LA, RGB, RGBA
    uint32_t width = 0, height = 0;
    uint64_t inflated = 0;  // bytes the image data inflates to
    std::string chunks;     // the chunk types in order, "IHDR IDAT ... IEND"
    Bytes pixels;
    std::string error;  // what Python refused, else empty
};

inline const char* pillowScript() {
    return R"PY(
import struct, sys, zlib
from PIL import Image
for path in sys.argv[1:]:
    try:
        data = open(path, 'rb').read()
        if data[:8] != b'\x89PNG\r\n\x1a\n':
            raise ValueError('no PNG signature')
        pos, idat, types = 8, [], []
        while pos < len(data):
            n, = struct.unpack('>I', data[pos:pos + 4])
            kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
            crc, = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])
            if zlib.crc32(kind + body) != crc:
                raise ValueError('bad CRC in a %s chunk' % kind.decode())
            types.append(kind.decode())
            if kind == b'IDAT':
                idat.append(body)
            pos += 12 + n
        z = zlib.decompressobj()
        raw = z.decompress(b''.join(idat))
        if not z.eof or z.unused_data:
            raise ValueError('the image data is not exactly one zlib stream')
        im = Image.open(path)
        im.load()
        open(path + '.pillow', 'wb').write(im.tobytes())
        print('OK', path, im.mode, im.size[0], im.size[1], len(raw), ' '.join(types))
    except Exception as e:
        print('ERROR', path, str(e).replace('\n', ' '))
)PY";
}

// Decodes the files with Pillow; the result is keyed by the file's path.
inline std::map<std::string, PillowView> pillowDecode(const std::vector<fs::path>& files,
                                                      const fs::path& work) {
    std::map<std::string, PillowView> out;
    const fs::path script = work / "pillow_check.py";
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        std::fputs(pillowScript(), f);
        std::fclose(f);
    }
    std::vector<std::string> argv = {kPython, script.string()};
    for (const fs::path& p : files) argv.push_back(p.string());
    const ChildResult r = runChild(argv, work);
    EXPECT_EQ(r.status, 0) << kPython << " with Pillow failed: " << r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string status, path;
        words >> status >> path;
        PillowView v;
        if (status == "OK") {
            words >> v.mode >> v.width >> v.height >> v.inflated;
            std::string rest;
            std::getline(words, rest);
            v.chunks = rest.empty() ? rest : rest.substr(1);
            v.pixels = readBytes(path + ".pillow");
        } else {
            std::getline(words, v.error);
        }
        out[path] = v;
    }
    return out;
}

inline const char* pillowMode(int channels) {
    static const char* const kModes[] = {"", "L", "LA", "RGB", "RGBA"};
    return kModes[channels];
}

}  // namespace hosttest
