// QVL as an output format, and OpenRaster as an input of convert.
//
// writeQvl writes any LayeredSource as a QVL document through the host's
// DocumentWriter: each layer as it is read (24-bit when it has three colour
// planes, else 8-bit), with its position, opacity (in the percent steps a
// document stores), name (Latin-1) and mask; the document's depth is the
// source's. openOra reads an OpenRaster file as a LayeredSource: its stack
// made into a QVL document in a private temporary folder, as `qvl create
// --from FILE.ora` makes it (with its warnings), and that document read
// through the module.
#pragma once

#include "host/formats/OutputFormat.h"

namespace qvl {

std::string writeQvl(OutputFile out, LayeredSource& doc, const WriteOptions& options);

std::unique_ptr<LayeredSource> openOra(const Module& module, const std::filesystem::path& path,
                                       const Limits& limits, std::optional<std::vector<int>> layers);

}  // namespace qvl
