// A file written under a temporary name and renamed into place by commit():
// a failure never leaves a half-written file or replaces a good one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

namespace qvl {

class OutputFile {
  public:
    // Creates the temporary file beside `path`; throws qvl::Error naming
    // `path` when it cannot be created.
    explicit OutputFile(const std::filesystem::path& path);
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&& other) noexcept;

    std::FILE* file() { return file_; }
    const std::filesystem::path& path() const { return path_; }
    void write(std::span<const uint8_t> bytes);
    // Flushes, closes and renames the temporary file to `path`.
    void close();   // flush and close, still under the temporary name
    void commit();  // close if open, then rename into place

  private:
    std::filesystem::path path_;
    std::filesystem::path temp_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

// Writes bytes to `path` through an OutputFile.
void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace qvl
