// Separate decompressors and compressors running at once on
// separate threads. They share only the tables built when the library is
// loaded, so every thread must get exactly the bytes a lone run gets. Built
// with -DVRJ_TSAN=ON this is the ThreadSanitizer check of that claim.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "oracle/oracle.h"
#include "support/output_params.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct DecodeJob {
    std::string name;
    Bytes jpeg;
    VrJDecompressor::InpParams params;
};

struct EncodeJob {
    std::string name;
    oracle::Image img;
    VrJColorSpace space;
    VrJCompressionType type;
    int optimize;
    unsigned short restart;
    int quality;
};

// Every row of the image, back to back (padded width as delivered is cut to
// the image width).
Bytes decode_all(const DecodeJob& job) {
    VrJMemIStream in(job.jpeg.data(), job.jpeg.size());
    VrJDecompressor d(&in, job.params, 1);
    const unsigned long w = d.GetInfoHeader().Width(), h = d.GetInfoHeader().Height();
    const std::size_t rowBytes = w * static_cast<std::size_t>(d.OutputComponents());
    Bytes out;
    out.reserve(rowBytes * h);
    for (unsigned long y = 0; y < h; ++y) {
        const unsigned char* row = d.GetNextImageRow();
        out.insert(out.end(), row, row + rowBytes);
    }
    return out;
}

Bytes encode_all(const EncodeJob& job) {
    const VrJCompressor::OutputParams p =
        vrjtest::output_params(job.img.width, job.img.height, job.img.comps, job.space, job.type,
                               job.optimize, job.restart);
    VrJVectorOStream out;
    {
        VrJCompressor c(&out, p, job.quality, nullptr, 1);
        for (int y = 0; y < job.img.height; ++y) c.PutNextImageRow(job.img.row(y));
    }
    return out.Data();
}

VrJDecompressor::InpParams convert_to(VrJColorSpace out) {
    VrJDecompressor::InpParams p;
    p.ConvertColorSpace = 1;
    p.OutColorSpace = out;
    return p;
}

std::vector<DecodeJob> decode_jobs() {
    using oracle::Space;
    const oracle::Image rgb = oracle::synth(61, 47, 3, 7);
    const oracle::Image gray = oracle::synth(33, 70, 1, 8);
    const oracle::Image cmyk = oracle::synth(29, 31, 4, 9);
    std::vector<DecodeJob> jobs;
    oracle::EncodeOptions o;
    jobs.push_back({"baseline 4:2:0", oracle::encode(rgb, o), {}});
    jobs.push_back({"baseline 4:2:0 to RGB", jobs.back().jpeg, convert_to(VrJCS_RGB)});
    o.progressive = true;
    o.sampling = {{2, 1}, {1, 1}, {1, 1}};
    jobs.push_back({"progressive 4:2:2 to RGB", oracle::encode(rgb, o), convert_to(VrJCS_RGB)});
    o = oracle::EncodeOptions();
    o.restart_interval = 3;
    o.optimize = true;
    o.sampling = {{1, 1}, {1, 1}, {1, 1}};
    jobs.push_back({"restart optimized 4:4:4", oracle::encode(rgb, o), {}});
    o = oracle::EncodeOptions();
    o.in = o.jpeg = Space::Gray;
    o.progressive = true;
    jobs.push_back({"progressive gray", oracle::encode(gray, o), {}});
    o = oracle::EncodeOptions();
    o.in = Space::CMYK;
    o.jpeg = Space::YCCK;
    jobs.push_back({"YCCK to CMYK", oracle::encode(cmyk, o), convert_to(VrJCS_CMYK)});
    return jobs;
}

std::vector<EncodeJob> encode_jobs() {
    std::vector<EncodeJob> jobs;
    jobs.push_back(
        {"baseline RGB", oracle::synth(45, 37, 3, 1), VrJCS_RGB, VrJCT_Baseline, 0, 0, 75});
    jobs.push_back({"progressive RGB optimized", oracle::synth(40, 41, 3, 2), VrJCS_RGB,
                    VrJCT_Progressive, 1, 0, 90});
    jobs.push_back({"extended gray restart", oracle::synth(50, 19, 1, 3), VrJCS_Gray,
                    VrJCT_Extended, 0, 2, 20});
    jobs.push_back({"progressive CMYK restart", oracle::synth(27, 26, 4, 4), VrJCS_CMYK,
                    VrJCT_Progressive, 0, 5, 60});
    jobs.push_back({"baseline YCbCr optimized", oracle::synth(70, 9, 3, 5), VrJCS_YCbCr,
                    VrJCT_Baseline, 1, 1, 50});
    return jobs;
}

// Runs work(thread index) on count threads released together.
void run_together(int count, const std::function<void(int)>& work) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < count) std::this_thread::yield();
            work(t);
        });
    for (auto& th : threads) th.join();
}

// The library's very first decode and encode happen here, on many threads at
// once, so a table filled lazily on first use would be raced on too.
TEST(Threads, DecompressorsAndCompressorsAtOnceMatchLoneRuns) {
    const std::vector<DecodeJob> dj = decode_jobs();
    const std::vector<EncodeJob> ej = encode_jobs();
    const int jobs = static_cast<int>(dj.size() + ej.size());
    const int threads = 8, rounds = 3;

    // results[t][round * jobs + j]; each thread starts at a different job, so
    // decoders and encoders of every kind overlap.
    std::vector<std::vector<Bytes>> results(threads, std::vector<Bytes>(rounds * jobs));
    std::vector<std::string> errors(threads);
    run_together(threads, [&](int t) {
        try {
            for (int r = 0; r < rounds; ++r)
                for (int i = 0; i < jobs; ++i) {
                    const int j = (i + t) % jobs;
                    results[t][r * jobs + j] = j < static_cast<int>(dj.size())
                                                   ? decode_all(dj[j])
                                                   : encode_all(ej[j - dj.size()]);
                }
        } catch (const std::exception& e) {
            errors[t] = e.what();
        }
    });
    for (int t = 0; t < threads; ++t) ASSERT_EQ(errors[t], "") << "thread " << t;

    for (int j = 0; j < jobs; ++j) {
        const bool dec = j < static_cast<int>(dj.size());
        const Bytes lone = dec ? decode_all(dj[j]) : encode_all(ej[j - dj.size()]);
        const std::string& name = dec ? dj[j].name : ej[j - dj.size()].name;
        ASSERT_FALSE(lone.empty()) << name;
        for (int t = 0; t < threads; ++t)
            for (int r = 0; r < rounds; ++r)
                ASSERT_TRUE(results[t][r * jobs + j] == lone)
                    << name << ", thread " << t << ", round " << r;
    }
}

// Many decompressors reading the same bytes, each pulling rows a band at a
// time in lockstep with the others, with clones of one stream position each.
TEST(Threads, InterleavedRowPullsOnOneBufferMatch) {
    oracle::EncodeOptions o;
    o.progressive = true;
    const Bytes jpeg = oracle::encode(oracle::synth(64, 96, 3, 11), o);
    const DecodeJob job{"progressive", jpeg, convert_to(VrJCS_RGB)};
    const Bytes lone = decode_all(job);

    const int threads = 6;
    std::vector<Bytes> got(threads);
    std::atomic<int> turn{0};
    run_together(threads, [&](int t) {
        VrJMemIStream in(jpeg.data(), jpeg.size());
        VrJDecompressor d(&in, job.params, 1);
        const std::size_t rowBytes = 64 * 3;
        for (int y = 0; y < 96; ++y) {
            // Row y of every thread before row y + 1 of any: the bands of all
            // objects are decoded interleaved.
            while (turn.load() < y * threads) std::this_thread::yield();
            const unsigned char* row = d.GetNextImageRow();
            got[t].insert(got[t].end(), row, row + rowBytes);
            turn.fetch_add(1);
        }
    });
    for (int t = 0; t < threads; ++t) EXPECT_TRUE(got[t] == lone) << "thread " << t;
}

}  // namespace
