/*
 * Puts the system's file calls behind one set of functions, built in two versions of which the
 * preprocessor picks one. On Windows, UTF-8 text passes through wideFromUtf8 on its way into paths
 * and open modes, and the system's messages come back through utf8FromWide. Nothing is kept
 * between calls: a question about a file or stream is put to the system afresh each time. A
 * failure of the system comes back as a plain value, such as false, a null stream or a PathKind,
 * not as an exception.
 */
#include "host/base/Os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qvl {

namespace fs = std::filesystem;

std::vector<fs::path> pathsFromUtf8(const std::vector<std::string>& texts) {
    std::vector<fs::path> paths;
    paths.reserve(texts.size());
    for (const std::string& text : texts) paths.push_back(pathFromUtf8(text));
    return paths;
}

#if defined(_WIN32)
bool isFolderSeparator(char c) { return c == '/' || c == '\\'; }
#else
bool isFolderSeparator(char c) { return c == '/'; }
#endif

#if defined(_WIN32)

std::string utf8FromWide(std::wstring_view wide) {
    if (wide.empty()) return {};
    // The first call has no buffer and only measures; the second fills. Since the input's length
    // is given, no closing zero is counted, and n is the exact size of the result.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                            nullptr);
    return out;
}

std::wstring wideFromUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string windowsErrorText(unsigned long code) {
    // The errors a user meets most, in the words the POSIX side uses for
    // them, so that a message reads the same on both.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return std::strerror(ENOENT);
        // A file that another program holds open or has locked thus reads as permission denied.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return std::strerror(EACCES);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::strerror(EEXIST);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::strerror(ENOSPC);
        case ERROR_WRITE_PROTECT:
            return std::strerror(EROFS);
        default:
            break;
    }
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system makes the buffer and stores its address in text, hence the
    // cast; LocalFree must give it back. IGNORE_INSERTS leaves placeholders such as %1 alone, as
    // no arguments are passed for them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n > 0 ? utf8FromWide(std::wstring_view(text, n)) : std::string();
    if (text != nullptr) LocalFree(text);
    // One line, without the system's closing full stop and line break.
    for (char& c : message)
        if (c == '\r' || c == '\n') c = ' ';
    while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
    // A code without a system message still gives some text, for example "Windows error 12345".
    return message.empty() ? "Windows error " + std::to_string(code) : message;
}

bool windowsFileId(void* handle, WindowsFileId& id) {
    const HANDLE h = static_cast<HANDLE>(handle);
    // Whenever the answer is false, id keeps what it held before.
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return false;
    FILE_STANDARD_INFO standard{};
    FILE_ID_INFO byId{};
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
        GetFileInformationByHandleEx(h, FileIdInfo, &byId, sizeof byId)) {
        if (standard.Directory) return false;
        // 128 bits where the file system uses them (ReFS), else the low 64.
        uint64_t low = 0, high = 0;
        static_assert(sizeof byId.FileId.Identifier == 16);
        std::memcpy(&low, byId.FileId.Identifier, 8);
        std::memcpy(&high, byId.FileId.Identifier + 8, 8);
        id.volume = byId.VolumeSerialNumber;
        // Folds 128 bits into 64. With a high half of zero the index is exactly low, as on file
        // systems with 64-bit numbers; otherwise the product mixes the high half in.
        id.index = low ^ (high * 0x9E3779B97F4A7C15u);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    id.volume = info.dwVolumeSerialNumber;
    // The two halves make one number: high 1 and low 2 give 0x100000002.
    id.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}

fs::path pathFromUtf8(std::string_view text) { return fs::path(wideFromUtf8(text)); }

std::FILE* openFile(const fs::path& path, const char* mode) {
    return _wfopen(path.c_str(), wideFromUtf8(mode).c_str());
}

fs::path temporaryFolder() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small. In
    // both cases the buffer holds no usable path, so the current folder stands in.
    if (n == 0 || n > MAX_PATH + 1) return fs::path(L".");
    return fs::path(std::wstring(buffer, n));
}

bool isTerminal(std::FILE* stream) {
    DWORD mode = 0;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    // GetConsoleMode succeeds only on a console handle, so a file, a pipe or NUL gives false.
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

PathKind pathKind(const fs::path& path) {
    // Opened for no access at all, which a device and a folder allow too;
    // the kind of file is what the handle says, not the name (NUL, CON, and
    // on older Windows NUL.png, are devices wherever they stand).
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Read at once, before another system call can replace it. Errors other than not found,
        // such as a denied access, mean that something may be there, so they give Other.
        const DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? PathKind::Missing
                                                                          : PathKind::Other;
    }
    PathKind kind = PathKind::Other;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        kind = PathKind::Regular;
    CloseHandle(h);
    return kind;
}

bool isReadOnly(const fs::path& path) {
    // A path whose attributes cannot be read, a missing file included, counts as not read-only.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

#else

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

PathKind pathKind(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a link whose target is gone is Missing.
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
    return S_ISREG(st.st_mode) ? PathKind::Regular : PathKind::Other;
}

bool isReadOnly(const fs::path& path) {
    struct stat st {};
    // The mode bits are tested as well as access, because access grants root writing even to a
    // file of mode 0444, which has no write bit set.
    return ::stat(path.c_str(), &st) == 0 &&
           ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0);
}

fs::path pathFromUtf8(std::string_view text) { return fs::path(std::string(text)); }

std::FILE* openFile(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

fs::path temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp != nullptr && *tmp != 0 ? fs::path(tmp) : fs::path("/tmp");
}

#endif

}  // namespace qvl
