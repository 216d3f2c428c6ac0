#include "host/formats/OraZip.h"

#if defined(_WIN32)
#include <windows.h>

#include <random>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "host/base/Error.h"
#include "host/base/Os.h"

namespace qvl {

namespace fs = std::filesystem;

#if defined(_WIN32)

// No mkdtemp: a random name is tried until CreateDirectoryW makes one that
// was free, registered before it exists.
ScratchFolder::ScratchFolder(const std::string& what) {
    const fs::path dir = temporaryFolder();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = dir / ("qvl-ora-" + std::to_string(random() % 1000000000u));
        folderCleanup_ = RemoveOnSignal(name, CleanupKind::Folder);
        if (CreateDirectoryW(name.c_str(), nullptr)) {
            path_ = name;
            return;
        }
        const DWORD err = GetLastError();
        folderCleanup_.drop();
        if (err != ERROR_ALREADY_EXISTS)
            fail(what, "cannot make a temporary folder in " + dir.string() + ": " + windowsErrorText(err),
                 ErrorKind::Output);
    }
    fail(what, "cannot make a temporary folder in " + dir.string() + ": every name tried is taken",
         ErrorKind::Output);
}

ScratchFolder::~ScratchFolder() {
    for (const fs::path& f : files_) DeleteFileW(f.c_str());
    RemoveDirectoryW(path_.c_str());
}

#else

ScratchFolder::ScratchFolder(const std::string& what) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    std::string name = (dir / "qvl-ora-XXXXXX").string();
    // mkdtemp picks the name as it makes the folder, so the name that is
    // registered beforehand is the template's; register the real one right
    // after, before anything goes into it.
    if (::mkdtemp(name.data()) == nullptr)
        fail(what, "cannot make a temporary folder in " + dir.string() + ": " + std::strerror(errno),
             ErrorKind::Output);
    path_ = name;
    folderCleanup_ = RemoveOnSignal(path_, CleanupKind::Folder);
}

ScratchFolder::~ScratchFolder() {
    for (const fs::path& f : files_) ::unlink(f.c_str());
    ::rmdir(path_.c_str());
}

#endif

fs::path ScratchFolder::file(const std::string& name) {
    fs::path p = path_ / name;
    fileCleanups_.emplace_back(p, CleanupKind::File);
    files_.push_back(p);
    return p;
}

std::string zipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

std::string zipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace qvl
