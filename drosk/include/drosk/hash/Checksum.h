// 32-bit cyclic redundancy checks over byte ranges: CRC-32C (Castagnoli)
// and CRC-32 (IEEE 802.3), with a hardware method on x86-64 and a table
// method that gives identical results, and operations that combine the
// checks of adjacent pieces.
//
// Every operation takes the CRC register before the data and returns it
// after: no inversion on entry, no final XOR. For the published check value
// start from 0xFFFFFFFF and complement the result (crc32_type does both for
// CRC-32). All functions are pure, thread-safe and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drosk {

std::uint32_t crc32c(const std::uint8_t* data, std::size_t nbytes,
                     std::uint32_t startingChecksum = ~0U);
std::uint32_t crc32(const std::uint8_t* data, std::size_t nbytes,
                    std::uint32_t startingChecksum = ~0U);
// ~crc32(data, nbytes, startingChecksum).
std::uint32_t crc32_type(const std::uint8_t* data, std::size_t nbytes,
                         std::uint32_t startingChecksum = ~0U);

// crc2 XOR (crc1 carried over crc2len zero bytes): for registers started
// from 0, the register of the concatenation.
std::uint32_t crc32c_combine(std::uint32_t crc1, std::uint32_t crc2, std::size_t crc2len);
std::uint32_t crc32_combine(std::uint32_t crc1, std::uint32_t crc2, std::size_t crc2len);
// The register of A followed by B, given crc1 = crc32c(A, seed) and
// crc2 = crc32c(B, seed).
std::uint32_t crc32c_combine_seed(std::uint32_t crc1, std::uint32_t crc2,
                                  std::size_t crc2len, std::uint32_t seed);

// Processor probes. The hardware methods need SSE4.2 and the carry-less
// multiply; each probe answers for both, so no method runs an instruction
// the processor lacks.
bool crc32c_hw_supported();
bool crc32c_hw_supported_sse42();
bool crc32c_hw_supported_avx512();
bool crc32_hw_supported();
bool crc32c_hw_supported_neon();
bool crc32c_hw_supported_neon_eor3_sha3();
bool crc32_hw_supported_neon_eor3_sha3();

namespace detail {

// The methods themselves, for tests and benchmarks. The _hw ones must only
// be called when their probe is true.
std::uint32_t crc32c_sw(const std::uint8_t* data, std::size_t nbytes, std::uint32_t crc);
std::uint32_t crc32c_hw(const std::uint8_t* data, std::size_t nbytes, std::uint32_t crc);
std::uint32_t crc32c_hw_3way(const std::uint8_t* data, std::size_t nbytes, std::uint32_t crc);
std::uint32_t crc32_sw(const std::uint8_t* data, std::size_t nbytes, std::uint32_t crc);
std::uint32_t crc32_hw(const std::uint8_t* data, std::size_t nbytes, std::uint32_t crc);

// reflect32(x^n mod P) for the CRC-32C polynomial.
std::uint32_t xnmodp(std::uint64_t n);

// Carry the register crc1 over `length` bytes (whole 4-byte units) and add
// crc2.
std::uint32_t crc32c_combine_sw(std::uint32_t crc1, std::uint32_t crc2, std::size_t length);
std::uint32_t crc32c_combine_hw(std::uint32_t crc1, std::uint32_t crc2, std::size_t length);
std::uint32_t crc32_combine_sw(std::uint32_t crc1, std::uint32_t crc2, std::size_t length);
std::uint32_t crc32_combine_hw(std::uint32_t crc1, std::uint32_t crc2, std::size_t length);

namespace crc32_detail {
// The merge constants of the three-stream method for block size b words
// (b = 1..128): reflect32(x^(128b-32) mod P) << 1 and
// reflect32(x^(64b-32) mod P) << 1.
struct ClmulConstant {
  std::uint64_t k0, k1;
};
const ClmulConstant& clmul_constant(std::size_t blockWords);
}  // namespace crc32_detail

}  // namespace detail
}  // namespace drosk
