// The verbs of the qvl tool. Each returns the exit status or throws
// qvl::Error, which main() reports on stderr as one line with status 1.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/Budget.h"

namespace qvl::tool {

inline constexpr const char* kVersion = "1.0.0";

// The arguments after the verb, with the global --module option taken out.
struct Invocation {
    std::vector<std::string> args;
    std::filesystem::path module;  // empty: QVL_MODULE, else beside the tool
    Limits limits;                 // QVL_MAX_MEMORY / QVL_MAX_PIXELS, then --max-memory / --max-pixels
};

int show(const Invocation& inv);
int check(const Invocation& inv);
int exportLayers(const Invocation& inv);
int flatten(const Invocation& inv);
int create(const Invocation& inv);

// Help texts: the overview, and one per verb ("" when the verb is unknown).
std::string overviewHelp();
std::string verbHelp(const std::string& verb);

// A file-name component for a layer: index and a safe form of its name that
// no document can turn into a path ("03-Sun_disc.png").
std::string layerFileName(int index, const std::string& layerName);

}  // namespace qvl::tool
