// The log target of each stage, one name per namespace for all its sources.
#pragma once

namespace tavix_codegen::mid {
inline constexpr const char* LOG_TARGET = "tavix_codegen::mid";
} // namespace tavix_codegen::mid

namespace tavix_codegen::low {
inline constexpr const char* LOG_TARGET = "tavix_codegen::low";
} // namespace tavix_codegen::low

namespace tavix_codegen::place {
inline constexpr const char* LOG_TARGET = "tavix_codegen::place";
} // namespace tavix_codegen::place

namespace tavix_codegen::exchange {
inline constexpr const char* LOG_TARGET = "tavix_codegen::exchange";
} // namespace tavix_codegen::exchange
