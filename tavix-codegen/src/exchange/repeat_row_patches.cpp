// Repeat inputs and repeat-row patches: which shards a repeat iterates, and the words of a
// sender's program that must change from one iteration to the next.
#include "exchange/repeat_row_patches.hpp"

#include <optional>

#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {

// Builds the map by walking every repeat run's iterated bindings; the same argument may be bound
// in several runs as long as each binding names the same input list.
[[nodiscard]] std::expected<RepeatInputs, ExchangeLoweringError>
collect_repeat_inputs(const low::LowProgram& program) {
  RepeatInputs inputs;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::RepeatIterated& binding : run.iterated) {
      // try_emplace keeps the first list it sees, and a later binding only has to match it: an
      // argument bound to inputs [s1, s2] in two runs passes, while [s1, s2] then [s1, s3] fails.
      const auto [entry, inserted] = inputs.try_emplace(binding.argument, binding.inputs);
      if (!inserted && entry->second != binding.inputs)
        return std::unexpected<ExchangeLoweringError>(
            exchange_lowering_error::IncompatibleRepeatRows{});
    }
  }
  return inputs;
}

// One patch per source-address word of every message the tile sends from an iterated
// argument, with that word as each iteration would have it. The program as scheduled must be
// the first iteration's.
[[nodiscard]] std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError>
repeat_row_patches(const RepeatInputs& repeat_inputs, const place::Placement& placement,
                   std::span<const std::uint32_t> program,
                   std::span<const std::pair<low::LowShardId, std::uint32_t>> sends) {
  // The groups are paired with `sends` by position alone, so a message count that differs from the
  // send count cannot be lined up and is rejected next.
  const std::vector<tavix_exchange::SenderAddressGroup> groups =
      TAVIX_TRY(tavix_exchange::sender_address_instruction_groups(program));
  if (groups.size() != sends.size())
    return std::unexpected<ExchangeLoweringError>(
        exchange_lowering_error::IncompatibleRepeatRows{});
  std::vector<ExchangeRowPatch> patches;
  for (std::size_t message = 0; message < groups.size(); ++message) {
    const auto& [shard, source_offset] = sends[message];
    // A message whose source shard is not an iterated argument keeps the same address in every
    // iteration and gets no patch.
    const auto inputs = repeat_inputs.find(shard);
    if (inputs == repeat_inputs.end())
      continue;
    for (const tavix_exchange::SenderAddressWord& word : groups[message]) {
      TAVIX_INVARIANT(word.word_index < program.size(), "send word {} outside a {}-word program",
                      word.word_index, program.size());
      // Each iteration's value starts from this scheduled word, and only its address field is
      // rewritten, so every other bit stays as scheduled.
      const std::uint32_t scheduled = program[word.word_index];
      std::vector<std::uint32_t> values;
      values.reserve(inputs->second.size());
      for (const low::LowShardId input : inputs->second) {
        const auto placed = placement.shard_addresses.find(input);
        if (placed == placement.shard_addresses.end())
          return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::UnplacedShard{});
        // The address is the input shard's placed base plus the message's source offset plus the
        // word's byte offset. For example, base 4096, source offset 64 and byte offset 8 give
        // 4168. Any sum that leaves u32 fails the whole call with `Overflow`.
        std::optional<std::uint32_t> address =
            tavix_platform::checked_add(placed->second, source_offset);
        if (address)
          address = tavix_platform::checked_add(*address, word.byte_offset);
        if (!address)
          return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{});
        std::uint32_t value = scheduled;
        TAVIX_TRY(tavix_exchange::patch_sender_instruction(value, *address));
        values.push_back(value);
      }
      // The first iteration's value must equal the word as scheduled, so the program runs the
      // first iteration without any patch applied. An argument bound to no inputs is rejected too.
      if (values.empty() || values.front() != scheduled)
        return std::unexpected<ExchangeLoweringError>(
            exchange_lowering_error::IncompatibleRepeatRows{});
      // The word index is a size_t, while the patch stores its offset as u32.
      const std::optional<std::uint32_t> word_offset =
          tavix_platform::checked_cast<std::uint32_t>(word.word_index);
      if (!word_offset)
        return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{});
      // `values` holds one word per iteration, in the order of the argument's input list.
      patches.push_back(ExchangeRowPatch{.word_offset = *word_offset, .values = std::move(values)});
    }
  }
  return patches;
}

} // namespace tavix_codegen::exchange
