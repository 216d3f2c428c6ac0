// Today's composite as it was before the bands and threads: a copy kept
// here, unchanged but for its namespace and a switch that makes rows() keep
// the layers whatever they cost, so that the composite benchmark measures
// the new code against it in the same run, on the same document.
#pragma once

#include "host/compose/Composite.h"

namespace baseline {

using qvl::Budget;
using qvl::FlattenOptions;
using qvl::ImageDesc;
using qvl::LayerDesc;
using qvl::Module;
using qvl::RowSink;
using qvl::Source;
using qvl::WorkProgress;

class Flattener {
  public:
    // Reads the image and layer information, chooses the layers that
    // contribute and checks the limits for the output size. Throws
    // qvl::Error for an empty canvas, a size larger than the canvas, a layer
    // index that does not exist, or a limit. Module, source and budget must
    // outlive it.
    Flattener(const Module& module, const Source& source, Budget& budget, FlattenOptions options);
    // rows() keeps the layers even where the canvas is smaller.
    bool keepLayers = false;
    ~Flattener();
    Flattener(const Flattener&) = delete;
    Flattener& operator=(const Flattener&) = delete;

    const ImageDesc& image() const { return image_; }
    uint32_t width() const { return width_; }  // of the output
    uint32_t height() const { return height_; }
    bool reduced() const { return width_ != image_.width || height_ != image_.height; }
    // Lines for the user about layers left out ("layer 3 stores no pixels
    // (bit count 0); not shown").
    const std::vector<std::string>& warnings() const { return warnings_; }
    // Layer indices that will be decoded.
    std::vector<int> contributing() const;

    // Composites into caller memory: height() rows of `stride` bytes, each
    // width() * 4 bytes of RGBA, filled from the bottom row up.
    void into(uint8_t* rgba, size_t stride, const WorkProgress& progress = {});
    // Composites and hands the rows to `sink` top-down.
    void rows(const RowSink& sink, const WorkProgress& progress = {});

  private:
    struct Plan;
    void composeBottomUp(uint8_t* rgba, size_t stride, const WorkProgress& progress, uint64_t done,
                         uint64_t total);
    void composeFromKeptLayers(const RowSink& sink, const WorkProgress& progress);

    const Module& module_;
    const Source& source_;
    Budget& budget_;
    FlattenOptions options_;
    ImageDesc image_;
    uint32_t width_ = 0, height_ = 0;
    std::vector<LayerDesc> layers_;  // the contributing layers, in index order
    std::vector<std::string> warnings_;
};

}  // namespace baseline
