// Encodes one exchange instruction through the installed library and prints its word.
#include <cstdio>

#include "tavix_exchange/instruction.hpp"

int main() {
  const auto word = tavix_exchange::encode_send(0, 1, 0);
  if (!word)
    return 1;
  std::printf("%08x\n", static_cast<unsigned>(*word));
  return 0;
}
