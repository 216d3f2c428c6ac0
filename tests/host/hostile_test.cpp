// Documents made to be expensive: small files that claim huge layers or
// canvases, rows of no bytes, blocks shared by every layer, masks of long
// runs. Each goes through the real tool and module as a user's script would
// run it, and through the host library in this process; what they cost is
// measured here (the tool's peak resident size and processor time from
// wait4, the bytes the module was handed) as ratios to the file.
#include <unistd.h>

#include <cstdio>

#include "HostTestSupport.h"
#include "host/base/Threads.h"
#include "host/compose/Composite.h"
#include "host/read/Stream.h"
#include "support/HostileDocs.h"

namespace {

using namespace hosttest;

// The peak that `qvl --verbose` reports of itself ("peak memory 4.3 MiB"),
// in bytes; 0 when it is missing.
uint64_t reportedPeak(const std::string& err) {
    const auto at = err.rfind("peak memory ");
    if (at == std::string::npos) return 0;
    double value = 0;
    char unit[8] = {};
    if (std::sscanf(err.c_str() + at + 12, "%lf %7s", &value, unit) != 2) return 0;
    const std::string u = unit;
    const double scale = u == "GiB" ? 1 << 30 : u == "MiB" ? 1 << 20 : u == "KiB" ? 1 << 10 : 1;
    return static_cast<uint64_t>(value * scale);
}

class HostileDocuments : public ::testing::Test {
  protected:
    static inline fs::path dir;
    static inline std::vector<HostileDocument> documents;
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static void SetUpTestSuite() {
        // One folder per process: ctest runs each case in a process of its own, side by side.
        dir = fs::path(testing::TempDir()) / "qvl_host_tests" / ("hostile-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        documents = hostileDocuments();
        for (const HostileDocument& h : documents) writeBytes(dir / (h.name + ".qvl"), h.bytes);
    }
};

TEST_F(HostileDocuments, TheToolEndsCheaplyWithSuccessOrOneLine) {
    for (const HostileDocument& h : documents) {
        const std::string file = (dir / (h.name + ".qvl")).string();
        const fs::path work = dir / (h.name + ".work");
        struct Verb {
            const char* what;
            std::vector<std::string> args;
            int want;
        } verbs[] = {
            {"show", {"show", file}, h.show},
            {"export", {"export", file, (work / "layers").string()}, h.exportAll},
            {"flatten", {"flatten", file, (work / "flat.png").string()}, h.flatten},
            {"preview", {"flatten", file, (work / "small.png").string(), "--size", "256x256"}, h.preview},
            {"check", {"check", "--json", file}, h.check},
        };
        for (const Verb& v : verbs) {
            SCOPED_TRACE(h.name + ": " + v.what);
            std::vector<std::string> argv = {QVL_TOOL_PATH, "--verbose"};
            argv.insert(argv.end(), v.args.begin(), v.args.end());
            const Measured m = runMeasured(argv, work / v.what);
            EXPECT_EQ(m.signal, 0);
            EXPECT_EQ(m.status, v.want) << m.err;
            // The last line is --verbose's report; an error is the line before.
            const std::string last = m.err.substr(m.err.rfind('\n', m.err.size() - 2) + 1);
            EXPECT_EQ(last.rfind("qvl: took ", 0), 0u) << m.err;
            if (v.what == std::string("check")) {
                // Its report is on standard output, whether the document is sound or not.
                EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 1) << m.err;
                EXPECT_NE(m.out.find(h.checkSays), std::string::npos) << m.out;
            } else if (v.want != 0) {
                EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 2) << m.err;
                EXPECT_NE(m.err.find(h.says), std::string::npos) << m.err;
            }
            // Memory follows what the file holds and what is made of it,
            // never what the document claims.
            const uint64_t peak = reportedPeak(m.err);
            ASSERT_GT(peak, 0u) << m.err;
            std::printf("%-24s %-8s status %d  peak %6.1f MiB (%.2f x the file)  cpu %.2f s\n",
                        h.name.c_str(), v.what, m.status, double(peak) / (1 << 20),
                        double(peak) / double(h.bytes.size()), m.cpuSeconds);
            // The PNG encoder's and the composite's bands in flight add a
            // few MiB for each worker thread, whatever the document. (A
            // sanitizer's shadow memory and quarantine are no part of it.)
            if (!kSanitized) {
                const uint64_t bound =
                    (uint64_t{16} << 20) + 4 * h.bytes.size() + uint64_t{qvl::threadCount()} * (2 << 20);
                EXPECT_LT(peak, bound) << m.err;
            }
        }
    }
}

TEST_F(HostileDocuments, AThumbnailReadsAboutWhatTheFileHolds) {
    for (const HostileDocument& h : documents) {
        SCOPED_TRACE(h.name);
        const qvl::Source source = qvl::Source::memory(std::span<const uint8_t>(h.bytes), h.name);
        qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
        qvl::FlattenOptions options;
        options.width = options.height = 256;
        options.fit = true;
        try {
            qvl::Flattener flat(builtModule(), source, budget, options);
            Bytes picture(size_t{flat.width()} * flat.height() * 4);
            flat.into(picture.data(), size_t{flat.width()} * 4);
            EXPECT_EQ(h.preview, 0);
        } catch (const qvl::Error& e) {
            EXPECT_NE(h.preview, 0) << e.what();
            EXPECT_TRUE(e.kind() == qvl::ErrorKind::Limit || e.kind() == qvl::ErrorKind::Damaged) << e.what();
            EXPECT_NE(std::string(e.what()).find(h.says), std::string::npos) << e.what();
        }
        // Each layer's reader reads the header again (about 20 KiB); beyond
        // that, every stored byte at most once.
        const uint64_t perReader = 24 << 10;
        EXPECT_LE(source.bytesRead(), h.bytes.size() + perReader * 33) << h.name;
        // Nothing reserved for a layer beyond what the file backs.
        EXPECT_LE(budget.peakReserved(), (uint64_t{8} << 20) + qvl::kDecodeFactor * h.bytes.size());
    }
}

}  // namespace
