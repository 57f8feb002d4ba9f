// The case runner: runs a static table of named scenario cases on its own threads, with
// name filters, listing and a pass/fail summary. A case fails when it throws; the others
// run on.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>

namespace tavix_platform {

enum class CaseKind : std::uint8_t { InLibrary };

// Where a case function's name stands in its source file.
struct CaseLocation {
  std::string_view source_file;
  std::uint32_t start_line;
  std::uint32_t start_column;
  std::uint32_t end_line;
  std::uint32_t end_column;
};

struct CaseRecord {
  std::string_view name;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  const CaseLocation* location = nullptr;
  bool should_panic = false;
  bool compile_fail = false;
  bool no_run = false;
  CaseKind kind = CaseKind::InLibrary;
  void (*function)() = nullptr;
};

// Reads the process's command line and runs the selected cases; returns the exit status, which is
// nonzero when a case failed, the command line is invalid or its filters select no case.
int run_cases(std::span<const CaseRecord> table, int argc, const char* const* argv);

// The same with explicit arguments (without the program name); the report goes to `out`, the
// runner's own errors to `err`.
int run_cases(std::span<const CaseRecord> table, std::span<const std::string_view> arguments,
              std::ostream& out, std::ostream& err);

} // namespace tavix_platform

// Defines a case function and records where its name stands:
//   TAVIX_CASE(randomized_split_heads_preserves_every_projection_element) { ... }
#define TAVIX_CASE(function_name)                                                                  \
  extern const ::tavix_platform::CaseLocation function_name##_location;                            \
  const ::tavix_platform::CaseLocation function_name##_location{__FILE__, __LINE__, 12, __LINE__,  \
                                                                12 + sizeof(#function_name) - 1};  \
  void function_name()

// Declares a case defined elsewhere, for the case table.
#define TAVIX_DECLARE_CASE(function_name)                                                          \
  extern const ::tavix_platform::CaseLocation function_name##_location;                            \
  void function_name()

// One table entry; `unit_path` is the case's namespace below the library's, e.g. graph::tests.
#define TAVIX_CASE_ENTRY(unit_path, function_name)                                                 \
  ::tavix_platform::CaseRecord {                                                                   \
    .name = #unit_path "::" #function_name, .location = &unit_path::function_name##_location,      \
    .function = &unit_path::function_name                                                          \
  }
