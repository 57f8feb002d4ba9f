// Scenario cases of the storage mapping on single-tile F16 shards: the matrix element orders
// are bijections whose logical walk and coordinates agree, views select exactly their bytes,
// whole block-major panels start where the panel order puts them, and a 16-column panel of an
// attention operand copies byte for byte into the matching panel of a wider tensor.
#include <array>
#include <cstdint>
#include <expected>
#include <numeric>
#include <string>
#include <vector>

#include "case_requirement.hpp"
#include "storage/cases/storage_cases.hpp"
#include "storage/cases/test_shard.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/storage/element_mapping.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::storage::tests {

namespace {

// Every case runs this many random iterations.
constexpr int ITERATIONS = 128;
// Bytes per F16 element, the precision the test shard always uses; a byte offset divided by this
// is an element index.
constexpr std::uint32_t ELEMENT_BYTES = 2;

// A storage error in its sentence.
struct InWords {
  // Turns a storage error into the text the requirement reports.
  std::string operator()(const StorageError& error) const { return to_string(error); }
};

// Stops the case on a storage error, naming the iteration and the error.
constexpr case_support::WordedRequirement<InWords, int> required{
    "random case {}: storage call failed"};

// The byte offset of every element the spans hold, span by span and upward within a span.
std::vector<std::uint32_t> element_offsets(const std::vector<ByteSpan>& spans) {
  // Steps by ELEMENT_BYTES from each span's start. Example: spans {offset 0, 4 bytes} and {offset
  // 10, 2 bytes} give 0, 2 and 10.
  std::vector<std::uint32_t> offsets;
  for (const ByteSpan& span : spans) {
    for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes;
         offset += ELEMENT_BYTES)
      offsets.push_back(offset);
  }
  return offsets;
}

// Sums the span sizes in Integer and casts each partial sum back to it, so the caller picks the
// width it compares against.
template <typename Integer> Integer total_bytes(const std::vector<ByteSpan>& spans) {
  return std::accumulate(
      spans.begin(), spans.end(), Integer{0},
      [](Integer sum, const ByteSpan& span) { return static_cast<Integer>(sum + span.bytes); });
}

// The case's own input sequence, independent of the case generator.
class CongruentialSequence {
public:
  // A linear congruential step modulo 2^32, with unsigned wraparound doing the modulus; from the
  // fixed start state, every run draws the same inputs.
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_;
  }

private:
  std::uint32_t state_ = 0x9E3779B9;
};

} // namespace

// For two panel layouts and two block-major layouts over random batch and row counts, checks three
// things: the whole view is one span covering the storage, the logical spans list elements in
// row-major logical order, and a narrowed row range keeps exactly its bytes.
TAVIX_CASE(randomized_panel_mappings_are_bijections_and_views_preserve_element_count) {
  CongruentialSequence sequence;
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    // Rows run from 1 to 19 and batches from 1 to 4. The two block-major layouts ignore the random
    // row count and stay 64 x 64, because their rows must divide into 64-row blocks.
    const std::uint32_t rows = sequence.next() % 19 + 1;
    const std::uint32_t batches = sequence.next() % 4 + 1;
    struct Matrix {
      mid::Layout layout;
      std::uint32_t rows = 0;
      std::uint32_t columns = 0;
    };
    const std::array<Matrix, 4> matrices = {
        Matrix{mid::Layout::panel_left(64, 1), rows, 64},
        Matrix{mid::Layout::block_major_matrix(64, 1), 64, 64},
        Matrix{mid::Layout::block_major_matrix_storage(64, 64, 1, 1, 1,
                                                       mid::MemoryClass::Tavix21Interleaved),
               64, 64},
        Matrix{mid::Layout::panel_output(1), rows, 64},
    };
    for (const Matrix& matrix : matrices) {
      const std::array<std::uint32_t, 3> dimensions = {batches, matrix.rows, matrix.columns};
      const low::LowShard tensor = shard(matrix.layout, dimensions);
      const low::ShardView whole = full_view(tensor);
      // The whole view must be exactly one span, starting at offset 0 and as large as the shard's
      // full storage.
      TAVIX_INVARIANT_EQ(
          required(view_byte_spans(tensor, whole), iteration),
          (std::vector<ByteSpan>{
              {.offset = 0, .bytes = required(shard_storage_bytes(tensor), iteration)}}),
          "random case {}", iteration);

      const std::vector<std::uint32_t> box = widths(tensor.extents);
      std::vector<std::uint32_t> expected(box.size());
      std::uint64_t visited = 0;
      // Walks the elements in the order the logical spans give. The visit counter, decoded
      // row-major, is the coordinate the k-th element must have, so physical_coordinates of its
      // offset must match it.
      for (const std::uint32_t offset :
           element_offsets(required(logical_view_byte_spans(tensor, whole), iteration))) {
        decode_row_major(box, visited, expected);
        TAVIX_INVARIANT_EQ(
            required(physical_coordinates(tensor, box, offset / ELEMENT_BYTES), iteration),
            expected, "random case {}", iteration);
        ++visited;
      }
      // Every element is visited exactly once.
      TAVIX_INVARIANT_EQ(visited, std::uint64_t{batches} * matrix.rows * matrix.columns,
                         "random case {}", iteration);

      low::ShardView narrowed = whole;
      // Keeps rows [rows/3, rows - rows/4). Example: 19 rows keep rows 6 to 14, nine rows in all,
      // while a single row is kept whole.
      const std::uint32_t start = matrix.rows / 3;
      const std::uint32_t end = matrix.rows - matrix.rows / 4;
      narrowed.extents[1].start = start;
      narrowed.extents[1].logical_end = end;
      narrowed.extents[1].physical_end = end;
      // Only the byte total is checked here, not where the spans lie.
      TAVIX_INVARIANT_EQ(
          total_bytes<std::uint64_t>(required(view_byte_spans(tensor, narrowed), iteration)),
          std::uint64_t{batches} * (end - start) * matrix.columns * ELEMENT_BYTES, "random case {}",
          iteration);
    }
  }
}

// A view of one 64-row block row across a run of whole column blocks must start at that block's
// place in block order. Example: with 3 column blocks of 32 columns, inner 1 and first block 2,
// the start is (1 x 3 + 2) x 64 x 32 x 2 = 20480 bytes.
TAVIX_CASE(randomized_block_major_panels_are_single_contiguous_spans) {
  tavix_platform::CaseRng rng(0x6B363472);
  constexpr std::array<std::uint32_t, 3> output_column_blocks = {32, 64, 128};
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const std::uint32_t output_column_block =
        output_column_blocks[rng.range<std::size_t>(0, output_column_blocks.size())];
    const auto inner_blocks = rng.range_inclusive<std::uint32_t>(1, 8);
    const auto column_blocks = rng.range_inclusive<std::uint32_t>(1, 4);
    const auto batches = rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t rows = inner_blocks * 64;
    const std::uint32_t columns = column_blocks * output_column_block;
    const std::array<std::uint32_t, 3> dimensions = {batches, rows, columns};
    const low::LowShard tensor =
        shard(mid::Layout::block_major_matrix_storage(64, output_column_block, 1, 1, 1,
                                                      mid::MemoryClass::Tavix21Interleaved),
              dimensions);

    const auto inner = rng.range<std::uint32_t>(0, inner_blocks);
    const auto first_column_block = rng.range<std::uint32_t>(0, column_blocks);
    // The view covers at least one block and no more than remain from the first one, so it stays
    // inside the shard.
    const auto view_column_blocks =
        rng.range_inclusive<std::uint32_t>(1, column_blocks - first_column_block);
    const std::uint32_t view_columns = view_column_blocks * output_column_block;
    const std::uint32_t first_column = first_column_block * output_column_block;
    const low::ShardView view{
        .shard = tensor.id,
        .extents = {{.axis = 0, .start = 0, .logical_end = batches, .physical_end = batches},
                    {.axis = 1,
                     .start = inner * 64,
                     .logical_end = inner * 64 + 64,
                     .physical_end = inner * 64 + 64},
                    {.axis = 2,
                     .start = first_column,
                     .logical_end = first_column + view_columns,
                     .physical_end = first_column + view_columns}}};

    const std::vector<ByteSpan> spans = required(view_byte_spans(tensor, view), iteration);
    TAVIX_INVARIANT_EQ(total_bytes<std::uint32_t>(spans),
                       batches * 64 * view_columns * ELEMENT_BYTES, "random case {}", iteration);
    TAVIX_INVARIANT(!spans.empty(), "random case {}", iteration);
    // Batch 0 holds the first span, so the expected start needs no batch term.
    TAVIX_INVARIANT_EQ(spans.front().offset,
                       (inner * column_blocks + first_column_block) * 64 * output_column_block *
                           ELEMENT_BYTES,
                       "random case {}", iteration);
  }
}

// The selected 16-column panel of a 64 x (panels x 16) destination and a whole 64 x 16 source must
// hold the same byte count. Their elements must pair up in span order with equal rows and columns
// shifted by selected x 16, so the spans can be copied as they stand.
TAVIX_CASE(randomized_attention_micro_panels_are_directly_transferable) {
  tavix_platform::CaseRng rng(0x6D6963726F21);
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const auto panels = rng.range_inclusive<std::uint32_t>(1, 8);
    const auto selected = rng.range<std::uint32_t>(0, panels);
    const std::array<mid::ElementOrder, 2> orders = {
        mid::element_order::Panel{mid::PanelOrder::TransposedRight},
        mid::element_order::BlockMajor{
            mid::block_major_order::Matrix{.row_block = 64, .column_block = 16}}};
    for (const mid::ElementOrder& order : orders) {
      const mid::Layout layout{.order = order,
                               .tiling = mid::TensorTiling::replicated(1),
                               .memory_class = mid::MemoryClass::Tavix21Standard};
      const std::array<std::uint32_t, 2> source_box = {64, 16};
      const std::array<std::uint32_t, 2> destination_box = {64, panels * 16};
      const low::LowShard source = shard(layout, source_box);
      const low::LowShard destination = shard(layout, destination_box);
      low::ShardView destination_view = full_view(destination);
      destination_view.extents[1].start = selected * 16;
      destination_view.extents[1].logical_end = selected * 16 + 16;
      destination_view.extents[1].physical_end = selected * 16 + 16;

      const std::vector<ByteSpan> source_spans =
          required(view_byte_spans(source, full_view(source)), iteration);
      const std::vector<ByteSpan> destination_spans =
          required(view_byte_spans(destination, destination_view), iteration);
      TAVIX_INVARIANT_EQ(total_bytes<std::uint32_t>(source_spans),
                         total_bytes<std::uint32_t>(destination_spans), "random case {}",
                         iteration);

      const std::vector<std::uint32_t> source_offsets = element_offsets(source_spans);
      const std::vector<std::uint32_t> destination_offsets = element_offsets(destination_spans);
      // The byte totals already match, so both offset lists have the same length and the minimum
      // only bounds the walk.
      for (std::size_t pair = 0; pair < std::min(source_offsets.size(), destination_offsets.size());
           ++pair) {
        const std::vector<std::uint32_t> from =
            required(physical_coordinates(source, source_box, source_offsets[pair] / ELEMENT_BYTES),
                     iteration);
        const std::vector<std::uint32_t> to =
            required(physical_coordinates(destination, destination_box,
                                          destination_offsets[pair] / ELEMENT_BYTES),
                     iteration);
        // Rows pair unchanged, and columns differ by the selected panel's first column.
        TAVIX_INVARIANT_EQ(from[0], to[0], "random case {}", iteration);
        TAVIX_INVARIANT_EQ(from[1] + selected * 16, to[1], "random case {}", iteration);
      }
    }
  }
}

} // namespace tavix_codegen::storage::tests
