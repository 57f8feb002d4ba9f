// Runs a fuzz target once on each kept and saved input, as an ordinary test: a directory stands
// for the files in it, a missing one for none. An input that throws fails the run; a sanitizer
// report stops it as in any test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_input.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int index = 1; index < argc; ++index) {
    const fs::path path = argv[index];
    if (fs::is_regular_file(path)) {
      files.push_back(path);
      continue;
    }
    if (!fs::is_directory(path))
      continue;
    for (const auto& entry : fs::directory_iterator(path)) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
        files.push_back(entry.path());
    }
  }
  std::ranges::sort(files);

  int failures = 0;
  for (const fs::path& file : files) {
    std::ifstream stream(file, std::ios::binary);
    const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(stream),
                                          std::istreambuf_iterator<char>()};
    try {
      LLVMFuzzerTestOneInput(input.data(), input.size());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), error.what());
      ++failures;
    } catch (...) {
      std::fprintf(stderr, "%s: an exception of unknown type\n", file.c_str());
      ++failures;
    }
  }
  std::printf("%zu inputs replayed, %d failed\n", files.size(), failures);
  return failures == 0 ? 0 : 1;
}
