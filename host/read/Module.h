// Loads an import module (kivQvlv1.fll) at run time and resolves its two
// exports. The host reaches the module only through GetPlugInfo and
// GetPlugStruct and the records of plugin/PlugAbi.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "plugin/PlugAbi.h"

namespace qvl {

// The descriptor texts a QVL import module announces.
inline constexpr std::string_view kModuleFormatText = "Qvl Version 1.0(*.QVL)";
inline constexpr std::string_view kModuleFilePattern = "*.QVL";
inline constexpr std::string_view kModuleFileName = "kivQvlv1.fll";

class Module {
  public:
    // Loads the file and checks that it is a QVL import module: both exports
    // present, a descriptor of 1080 bytes with the expected texts. Throws
    // qvl::Error naming the file otherwise.
    explicit Module(const std::filesystem::path& path);
    // The module's exports linked into this program rather than loaded
    // (where there is no loading at run time, as in WebAssembly), checked
    // the same way; `name` names it in messages.
    Module(GetPlugInfoFn getPlugInfo, GetPlugStructFn getPlugStruct, const std::string& name);
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const PlugInfo& info() const { return info_; }
    std::string formatText() const;   // the descriptor's description, UTF-8
    std::string filePattern() const;  // the descriptor's file pattern, UTF-8

    GetPlugInfoFn getPlugInfo() const { return getPlugInfo_; }
    GetPlugStructFn getPlugStruct() const { return getPlugStruct_; }

  private:
    void release() noexcept;
    // Asks the descriptor and checks it is a QVL import module's.
    void checkDescriptor();

    std::filesystem::path path_;
    void* handle_ = nullptr;
    GetPlugInfoFn getPlugInfo_ = nullptr;
    GetPlugStructFn getPlugStruct_ = nullptr;
    PlugInfo info_{};
};

// Which module file to load, in the one order of every front end:
//  1. the path the user gave (the tool's --module), when not empty;
//  2. the file QVL_MODULE names, when it is set and not empty;
//  3. kivQvlv1.fll beside the code that loads it: in the folder of the
//     shared object that holds `besideSymbol` (any function or object of a
//     library: the gdk-pixbuf loader, the Python extension), or, when that
//     is null, of the running executable (the tool, GIMP's plug-in).
std::filesystem::path resolveModulePath(const std::filesystem::path& explicitPath = {},
                                        const void* besideSymbol = nullptr);

// The directory holding the running executable (empty when unknown).
std::filesystem::path executableDirectory();

}  // namespace qvl
