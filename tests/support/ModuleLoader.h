// Loads the built module at run time and resolves its two exports, as a
// host does.
#pragma once

#include <dlfcn.h>

#include <string>

#include "plugin/PlugAbi.h"

struct LoadedModule {
    void* handle = nullptr;
    GetPlugInfoFn getPlugInfo = nullptr;
    GetPlugStructFn getPlugStruct = nullptr;

    explicit LoadedModule(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        getPlugInfo = reinterpret_cast<GetPlugInfoFn>(dlsym(handle, "GetPlugInfo"));
        getPlugStruct = reinterpret_cast<GetPlugStructFn>(dlsym(handle, "GetPlugStruct"));
    }
    ~LoadedModule() {
        if (handle != nullptr) dlclose(handle);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    bool ok() const { return getPlugInfo != nullptr && getPlugStruct != nullptr; }
};
