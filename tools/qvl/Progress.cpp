/*
 * Draws a text bar that overwrites itself on one line of stderr: set() stores the count and
 * decides by the clock whether to paint, draw() paints, and the destructor blanks what was
 * painted.
 */
#include "Progress.h"

#include <cstdio>

#include "host/base/Os.h"

namespace qvl::tool {
namespace {
constexpr auto kQuietTime = std::chrono::seconds(1);          // work shorter than this shows nothing
constexpr auto kRedrawTime = std::chrono::milliseconds(100);  // at most ten redraws a second
constexpr int kBarWidth = 30;
}  // namespace

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)),
      total_(total),
      terminal_(isTerminal(stderr)),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() {
    // A drawn line takes 38 columns beyond the label (30 of bar, 8 around it), so these 40 cover
    // it.
    if (drawn_) std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + kBarWidth + 10, "");
}

void Progress::advance(uint64_t units) { set(done_ + units); }

void Progress::set(uint64_t done) {
    done_ = done;
    if (!terminal_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - start_ < kQuietTime || (drawn_ && now - lastDraw_ < kRedrawTime)) return;
    lastDraw_ = now;
    draw();
}

void Progress::reset(uint64_t done, uint64_t total) {
    total_ = total;
    set(done);
}

void Progress::draw() {
    // A total of 0 counts as 1, which avoids dividing by zero. For 50 of 200 the bar gets 50 * 30
    // / 200 = 7 marks and 25%.
    const uint64_t total = total_ == 0 ? 1 : total_;
    const uint64_t done = done_ > total ? total : done_;
    const int filled = static_cast<int>(done * kBarWidth / total);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(),
                 static_cast<int>(done * 100 / total));
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace qvl::tool
