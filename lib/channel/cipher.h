// The block cipher of saved channel data: DES in ECB mode with a key
// schedule table of the product's own (permuted choice 1 differs from the
// published table in one entry of its D half). Stored definitions depend
// on the table, the key and the NUL rules, so all three are format.
#pragma once

#include <array>
#include <cstdint>

namespace zvo::channel {

using Pc1Table = std::array<uint8_t, 56>;  // C half (28 entries), then D half

// The product's table, and the published one (for checking the cipher
// against the standard's test values).
const Pc1Table &product_pc1();
const Pc1Table &published_pc1();

// The 16 round keys of a key: its bytes up to the first NUL count, the
// rest as zero bits.
struct RoundKeys {
  std::array<uint64_t, 16> k{};
};
RoundKeys make_round_keys(const unsigned char key[8], const Pc1Table &pc1);

// One block. Enciphering treats the bytes from the block's first NUL on as
// zeros; deciphering uses all eight.
void encipher_block(const RoundKeys &keys, const unsigned char in[8], unsigned char out[8]);
void decipher_block(const RoundKeys &keys, const unsigned char in[8], unsigned char out[8]);

// The key setting: 16 hexadecimal digits, no zero byte. False when the
// text is not such a key.
bool parse_key(const char *text, unsigned char key[8]);

}  // namespace zvo::channel
