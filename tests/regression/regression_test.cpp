// Replays every file of tests/regression/files/ (minimised fuzzer
// findings and hand-made hostile streams) through the three fuzz harnesses.
// Each file must decode or fail with a VrJExcept; a crash, a sanitizer report,
// a foreign exception or a broken invariant of the harness fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The three harnesses, compiled beside this file with their entry points renamed.
extern "C" int FuzzHeaderOne(const uint8_t* data, size_t size);
extern "C" int FuzzDecompressOne(const uint8_t* data, size_t size);
extern "C" int FuzzCompressOne(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

fs::path regression_dir() { return fs::path(VRJ_TEST_REGRESSION_DIR); }

std::vector<std::string> regression_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(regression_dir(), ec))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<unsigned char> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

class Regression : public ::testing::TestWithParam<std::string> {};

TEST_P(Regression, DecodesOrFailsCleanly) {
    const std::vector<unsigned char> bytes = read_file(regression_dir() / GetParam());
    ASSERT_FALSE(bytes.empty()) << GetParam();
    // A copy of exactly the file's size, so a read past the end is caught.
    std::vector<unsigned char> exact(bytes);
    EXPECT_NO_THROW(FuzzHeaderOne(exact.data(), exact.size()));
    EXPECT_NO_THROW(FuzzDecompressOne(exact.data(), exact.size()));
    EXPECT_NO_THROW(FuzzCompressOne(exact.data(), exact.size()));
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string n = info.param;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Files, Regression, ::testing::ValuesIn(regression_files()), test_name);

TEST(RegressionCorpus, IsPresent) { EXPECT_FALSE(regression_files().empty()); }

}  // namespace
