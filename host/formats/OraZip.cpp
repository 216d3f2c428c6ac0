#include "host/formats/OraZip.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/base/Error.h"

namespace qvl {

namespace fs = std::filesystem;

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
