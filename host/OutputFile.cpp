/*
 * Writes a file under a temporary name and puts it in place only on commit, so the target keeps
 * its old content until the new one is complete. Callers write any number of times and then
 * commit, which closes and renames. Destruction without a commit removes the temporary file.
 */
#include "host/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "host/Error.h"

namespace qvl {

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path) {
    std::random_device random;
    const std::string suffix = ".tmp" + std::to_string(random() % 1000000000u);
    std::filesystem::path dir = path.parent_path();
    // Staying in the target's directory keeps the rename within one file system. For out.bin the
    // name is .out.bin.tmp plus digits.
    temp_ = dir / ("." + path.filename().string() + suffix);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) fail(path.string(), "cannot write: it is a directory");
#if defined(_WIN32)
    file_ = _wfopen(temp_.wstring().c_str(), L"wb");
#else
    file_ = std::fopen(temp_.c_str(), "wb");
#endif
    if (file_ == nullptr) fail(path.string(), std::string("cannot create: ") + std::strerror(errno));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      file_(other.file_),
      committed_(other.committed_) {
    other.file_ = nullptr;
    other.committed_ = true;  // the moved-from object owns nothing to remove
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!committed_) {
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
}

void OutputFile::write(std::span<const uint8_t> bytes) {
    if (file_ == nullptr) fail(path_.string(), "write after close");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        fail(path_.string(), std::string("cannot write: ") + std::strerror(errno));
}

void OutputFile::close() {
    if (file_ == nullptr) return;
    const bool flushed = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    // Saved because fclose may overwrite errno. The file is closed even after a failed flush, and
    // file_ is cleared before any throw so the destructor does not close it twice.
    const int err = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed)
        fail(path_.string(), std::string("cannot write: ") + std::strerror(flushed ? errno : err));
}

void OutputFile::commit() {
    // Closing first brings write errors out before the target is touched. If this or the rename
    // throws, committed_ stays false and the destructor removes the temporary file.
    close();
    std::error_code ec;
    std::filesystem::rename(temp_, path_, ec);
    if (ec) fail(path_.string(), "cannot replace: " + ec.message());
    committed_ = true;
}

void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    OutputFile out(path);
    out.write(bytes);
    out.commit();
}

}  // namespace qvl
