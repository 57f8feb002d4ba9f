// Declares std::hash for vocabulary types that key the hashed rearrangement-cost cache; the
// definitions live next to each other in one source file, consistent with equality.
#pragma once

#include <cstddef>
#include <functional>

#define TAVIX_DECLARE_STD_HASH(Type)                                                               \
  template <> struct std::hash<Type> { std::size_t operator()(const Type& value) const noexcept; }
