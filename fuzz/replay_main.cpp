// Runs a fuzz target's LLVMFuzzerTestOneInput over its corpus as ordinary
// tests, in builds without libFuzzer: one GoogleTest test per corpus file,
// named after the file. A failed check or a sanitizer report ends the run
// with that test's name on the output. Files or folders named on the command
// line are run instead of the corpus, to replay a crash found elsewhere.
//
// Threading: the tests run one after another on the main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CorpusFile : public testing::Test {
 public:
  explicit CorpusFile(fs::path path) : path_(std::move(path)) {}
  void TestBody() override {
    ASSERT_TRUE(fs::is_regular_file(path_)) << path_;
    const std::vector<std::uint8_t> input = read_file(path_);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }

 private:
  fs::path path_;
};

std::vector<fs::path> files_under(const fs::path& path) {
  std::vector<fs::path> files;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  } else {
    files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// GoogleTest names allow letters, digits and '_' only.
std::string test_name(const fs::path& file) {
  std::string name = file.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::vector<fs::path> roots(argv + 1, argv + argc);
  if (roots.empty()) roots.emplace_back(FUZZ_CORPUS_DIR);
  for (const fs::path& root : roots) {
    for (const fs::path& file : files_under(root)) {
      testing::RegisterTest(FUZZ_TARGET_NAME, test_name(file).c_str(), nullptr, nullptr, __FILE__,
                            __LINE__, [file]() -> testing::Test* { return new CorpusFile(file); });
    }
  }
  return RUN_ALL_TESTS();
}
