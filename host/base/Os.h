// What the host takes from the operating system by file name, written once
// for POSIX systems and once for Windows, so that the code above stays the
// same for both.
//
// Text inside the host is UTF-8, file names included. On POSIX systems a
// file name is its bytes. On Windows the system's file names are UTF-16 and
// std::filesystem::path holds them so; its own conversion from a char
// string there reads the text as Latin-1, not UTF-8, so a name given as
// text becomes a path through pathFromUtf8 and goes back to text through
// path::string(), which gives UTF-8 there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

// A file name given as UTF-8 text (a command line's argument, a manifest's
// entry, an environment variable) as a path.
std::filesystem::path pathFromUtf8(std::string_view text);
std::vector<std::filesystem::path> pathsFromUtf8(const std::vector<std::string>& texts);
// A character that ends a folder's name in a path: '/', and on Windows '\\'
// too.
bool isFolderSeparator(char c);

// std::fopen of a path, with the system's wide functions on Windows.
std::FILE* openFile(const std::filesystem::path& path, const char* mode);

// The folder for temporary files: $TMPDIR, else /tmp; on Windows the
// system's (GetTempPathW: %TMP%, %TEMP%, ...).
std::filesystem::path temporaryFolder();

// A stream that is a terminal (on Windows a console: the NUL device, which
// the C library calls a terminal, is none).
bool isTerminal(std::FILE* stream);

// What a path names, symbolic links followed: nothing, a regular file, or
// something else (a folder, a device, a FIFO).
enum class PathKind { Missing, Regular, Other };
PathKind pathKind(const std::filesystem::path& path);
// A file this process may not write: no write permission for anyone or not
// for this process (POSIX), the read-only attribute (Windows).
bool isReadOnly(const std::filesystem::path& path);

#if defined(_WIN32)
// UTF-16 from the system and UTF-8 for the host (unpaired surrogates become
// U+FFFD), and back.
std::string utf8FromWide(std::wstring_view wide);
std::wstring wideFromUtf8(std::string_view text);
// The system's message for an error code of GetLastError, on one line.
std::string windowsErrorText(unsigned long code);
// Which file an open handle is, when it is one that holds data (a file on a
// disk, not a folder, a device, a pipe or a console): its volume and its
// index there. FileIdInfo first, which any handle answers (also one that
// may not read attributes, as wine's standard handles), else
// GetFileInformationByHandle (before Windows 8).
struct WindowsFileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    // A volume of 0 is one the system did not say (wine's standard handles
    // on a POSIX file): the index alone decides then, on the side of
    // refusing an output as the input.
    bool operator==(const WindowsFileId& o) const {
        return index == o.index && (volume == o.volume || volume == 0 || o.volume == 0);
    }
};
bool windowsFileId(void* handle, WindowsFileId& id);
#endif

}  // namespace qvl
