// The rendering of a packed work step as the alternative it holds.
#include "tavix_codegen/low/tile_work.hpp"

#include <string>

#include "tavix_platform/render.hpp"

namespace tavix_codegen::low {

static_assert(sizeof(TileWork) <= 8, "a work step must stay within eight bytes");

void tavix_render(std::string& out, const TileWork& work) {
  work.visit([&](const auto& alternative) { tavix_platform::render_to(out, alternative); });
}

} // namespace tavix_codegen::low
