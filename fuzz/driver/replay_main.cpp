// Runs a fuzz target once on each kept and saved input, as an ordinary test: the first argument is
// the target's corpus folder, which must hold inputs, so that a lost or emptied corpus fails rather
// than replays nothing; the arguments after it (saved crashes) are files or folders, a missing one
// standing for none. An input that throws fails the run; a sanitizer report stops it as in any
// test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_input.hpp"

namespace {

namespace fs = std::filesystem;

// The files `path` stands for: itself, or the files of a folder but its hidden ones.
std::vector<fs::path> inputs_at(const fs::path& path) {
  if (fs::is_regular_file(path))
    return {path};
  std::vector<fs::path> files;
  if (!fs::is_directory(path))
    return files;
  for (const auto& entry : fs::directory_iterator(path)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
      files.push_back(entry.path());
  }
  return files;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER [CRASH_FILE|FOLDER]...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> files = inputs_at(argv[1]);
  if (!fs::is_directory(argv[1]) || files.empty()) {
    std::fprintf(stderr, "%s: no corpus inputs to replay\n", argv[1]);
    return 1;
  }
  for (int index = 2; index < argc; ++index) {
    std::vector<fs::path> more = inputs_at(argv[index]);
    files.insert(files.end(), more.begin(), more.end());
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
