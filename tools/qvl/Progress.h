// A progress bar on stderr for work that takes longer than about a second,
// drawn only when stderr is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qvl::tool {

class Progress {
  public:
    Progress(std::string label, uint64_t total);
    ~Progress();  // clears the bar
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance(uint64_t units = 1);
    void set(uint64_t done);
    void reset(uint64_t done, uint64_t total);  // a new total, as work learns it

  private:
    void draw();

    std::string label_;
    uint64_t total_;
    uint64_t done_ = 0;
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace qvl::tool
