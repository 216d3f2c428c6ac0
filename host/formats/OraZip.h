// What the OpenRaster writer and reader share: the private folder their
// temporary PNGs live in, and libzip's errors as one-line messages.
#pragma once

#include <zip.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/output/Cleanup.h"

namespace qvl {

// What an OpenRaster file's first entry, `mimetype`, holds.
inline constexpr std::string_view kOraMimeType = "image/openraster";

// A folder of its own under $TMPDIR (else /tmp), made with mkdtemp and
// removed with every file it handed out when this is destroyed; a stopping
// signal removes them too (host/output/Cleanup.h).
class ScratchFolder {
  public:
    // Throws qvl::Error (output) naming `what` when it cannot be made.
    explicit ScratchFolder(const std::string& what);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A path in the folder for a file about to be made, registered for
    // removal before it exists. `name` is a plain file name of ours.
    std::filesystem::path file(const std::string& name);

  private:
    std::filesystem::path path_;
    RemoveOnSignal folderCleanup_;
    std::vector<std::filesystem::path> files_;
    std::vector<RemoveOnSignal> fileCleanups_;
};

// libzip's description of an error ("Read error: No such file or directory").
std::string zipErrorText(zip_error_t* error);
std::string zipErrorText(int code);

}  // namespace qvl
