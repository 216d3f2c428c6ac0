// Run-time loading of an import module: dlopen, or LoadLibrary where the
// host is built for Windows.
#include "host/read/Module.h"

#include <cstdlib>
#include <cstring>

#include "host/base/Error.h"
#include "host/base/Os.h"
#include "host/base/Text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace qvl {
namespace {

#if defined(_WIN32)
// On failure the result is null and `why` holds the message; on success `why` is left untouched.
// The helpers have the same signatures in both platform branches, so Module itself needs no
// conditional code.
void* openLibrary(const std::filesystem::path& path, std::string& why) {
    // A bare file name means the file in the current directory, as on
    // POSIX systems, not a search of the system's folders; the module's own
    // imports are looked for beside it first.
    const std::filesystem::path file = path.has_parent_path() ? path : std::filesystem::path(L".") / path;
    HMODULE h = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (h == nullptr) why = "cannot load module: " + windowsErrorText(GetLastError());
    return reinterpret_cast<void*>(h);
}
void* findSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void closeLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void* openLibrary(const std::filesystem::path& path, std::string& why) {
    // A bare file name means the file in the current directory, not a search
    // of the system's library paths.
    const std::filesystem::path file = path.has_parent_path() ? path : std::filesystem::path(".") / path;
    // RTLD_NOW resolves the module's undefined symbols during the load, so a missing dependency is
    // reported here rather than at a later call. RTLD_LOCAL keeps its symbols from satisfying
    // those of libraries loaded afterwards.
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        // dlerror clears its message once read, so it is called a single time and the result kept.
        // It may be null, and a std::string must not be built from that.
        const char* e = dlerror();
        why = std::string("cannot load module: ") + (e ? e : "unknown reason");
        // dlerror repeats the path; keep the message on one line and short.
        auto at = why.find(file.string() + ": ");
        // The 2 covers the colon and the space: for ./a.fll, 7 + 2 = 9 characters go, and "cannot
        // load module: ./a.fll: no such file" becomes "cannot load module: no such file". A
        // message without the path stays whole.
        if (at != std::string::npos) why.erase(at, file.string().size() + 2);
    }
    return h;
}
void* findSymbol(void* handle, const char* name) { return dlsym(handle, name); }
void closeLibrary(void* handle) { dlclose(handle); }
#endif

}  // namespace

// A constructor that throws never has its destructor run, so the failures after a successful load
// call release() themselves; otherwise the library would stay loaded.
Module::Module(const std::filesystem::path& path) : path_(path) {
    const std::string what = path.string();
    std::string why;
    handle_ = openLibrary(path, why);
    if (handle_ == nullptr) fail(what, why);
    getPlugInfo_ = reinterpret_cast<GetPlugInfoFn>(findSymbol(handle_, "GetPlugInfo"));
    getPlugStruct_ = reinterpret_cast<GetPlugStructFn>(findSymbol(handle_, "GetPlugStruct"));
    if (getPlugInfo_ == nullptr || getPlugStruct_ == nullptr) {
        release();
        fail(what, std::string("not a QVL import module: it does not export ") +
                       (getPlugInfo_ == nullptr ? "GetPlugInfo" : "GetPlugStruct"));
    }
    checkDescriptor();
}

// handle_ stays null here, which is how release() knows there is no library to close.
Module::Module(GetPlugInfoFn getPlugInfo, GetPlugStructFn getPlugStruct, const std::string& name)
    : path_(name), getPlugInfo_(getPlugInfo), getPlugStruct_(getPlugStruct) {
    if (getPlugInfo_ == nullptr || getPlugStruct_ == nullptr)
        fail(name, "not a QVL import module: an export is missing");
    checkDescriptor();
}

void Module::checkDescriptor() {
    const std::string what = path_.string();
    // The host's record size goes in before the call and is compared after it, so a module that
    // writes back another size is refused before its texts are read.
    info_.size = sizeof(PlugInfo);
    getPlugInfo_(&info_);
    if (info_.size != static_cast<int32_t>(sizeof(PlugInfo))) {
        int32_t got = info_.size;
        release();
        fail(what,
             "not a QVL import module: its descriptor has " + std::to_string(got) + " bytes instead of 1080");
    }
    // Both texts must match exactly, letter case and punctuation included.
    if (formatText() != kModuleFormatText || filePattern() != kModuleFilePattern) {
        std::string text = formatText();
        release();
        fail(what, "not a QVL import module: it reads \"" + text + "\"");
    }
}

Module::~Module() { release(); }

Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(other.handle_),
      getPlugInfo_(other.getPlugInfo_),
      getPlugStruct_(other.getPlugStruct_),
      info_(other.info_) {
    // With a null handle the moved-from object's destructor closes nothing, so the library has one
    // owner. Its info_ is copied, not cleared.
    other.handle_ = nullptr;
    other.getPlugInfo_ = nullptr;
    other.getPlugStruct_ = nullptr;
}

Module& Module::operator=(Module&& other) noexcept {
    // Without this test a self-move would close the library the object still needs.
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        getPlugInfo_ = other.getPlugInfo_;
        getPlugStruct_ = other.getPlugStruct_;
        info_ = other.info_;
        other.handle_ = nullptr;
        other.getPlugInfo_ = nullptr;
        other.getPlugStruct_ = nullptr;
    }
    return *this;
}

// Export pointers handed out earlier must not be called after this, since their code may be
// unloaded. Clearing the handle makes a second call harmless.
void Module::release() noexcept {
    if (handle_ != nullptr) closeLibrary(handle_);
    handle_ = nullptr;
    getPlugInfo_ = nullptr;
    getPlugStruct_ = nullptr;
}

std::string Module::formatText() const { return utf16ToUtf8(info_.formatText, 260); }
std::string Module::filePattern() const { return utf16ToUtf8(info_.filePattern, 260); }

std::filesystem::path executableDirectory() {
#if defined(_WIN32)
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    // Zero means failure, and a result equal to the buffer's size means the path was cut short;
    // both count as unknown.
    if (n == 0 || n >= 32768) return {};
    return std::filesystem::path(std::wstring(buffer, n)).parent_path();
#else
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Where /proc is absent the error code is set instead of an exception thrown, and the caller
    // gets an empty path.
    if (ec) return {};
    return self.parent_path();
#endif
}

namespace {

// The folder of the shared object that holds symbol; empty when unknown.
std::filesystem::path libraryDirectory(const void* symbol) {
#if defined(_WIN32)
    HMODULE self = nullptr;
    wchar_t buffer[32768];
    // The flags make the second argument an address inside the module instead of a name, and leave
    // the reference count alone, so no FreeLibrary is owed.
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(symbol), &self) != 0) {
        const DWORD n = GetModuleFileNameW(self, buffer, 32768);
        if (n != 0 && n < 32768) return std::filesystem::path(std::wstring(buffer, n)).parent_path();
    }
#else
    Dl_info where{};
    // A name without a folder gives an empty parent path, which the caller treats like an unknown
    // one.
    if (dladdr(symbol, &where) != 0 && where.dli_fname != nullptr)
        return std::filesystem::path(where.dli_fname).parent_path();
#endif
    return {};
}

}  // namespace

// The first source that applies decides, without a check that the file exists: a wrong explicit
// path fails at loading and does not fall through to the next source.
std::filesystem::path resolveModulePath(const std::filesystem::path& explicitPath, const void* besideSymbol) {
    if (!explicitPath.empty()) return explicitPath;
#if defined(_WIN32)
    // The environment's wide form: the narrow one is in the system's code page.
    if (const wchar_t* env = _wgetenv(L"QVL_MODULE"); env != nullptr && *env != L'\0')
        return std::filesystem::path(env);
#else
    if (const char* env = std::getenv("QVL_MODULE"); env != nullptr && *env != '\0') return env;
#endif
    if (besideSymbol != nullptr) {
        const std::filesystem::path dir = libraryDirectory(besideSymbol);
        // With the folder unknown the bare file name is returned, which openLibrary takes from the
        // current directory.
        return dir.empty() ? std::filesystem::path(kModuleFileName) : dir / kModuleFileName;
    }
    auto dir = executableDirectory();
    // An executable at /opt/q/tool gives /opt/q/kivQvlv1.fll.
    return (dir.empty() ? std::filesystem::path(".") : dir) / kModuleFileName;
}

}  // namespace qvl
