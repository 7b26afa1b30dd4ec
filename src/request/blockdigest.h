#pragma once

// What MD5 and SHA-1 share: the message fed in 64-byte blocks, whole blocks compressed straight
// from the caller's bytes and a partial one kept for the next call, and at the end a one bit,
// zeros and the message's length in bits in the last eight bytes of a block (little-endian for
// MD5, big-endian for SHA-1). Each digest gives its compression and its first state.

#include <cstddef>
#include <cstdint>

class BlockDigest
{
public:
    static constexpr std::size_t kBlockBytes = 64;
    static constexpr int kMaxWords = 5;
    // Compresses count whole blocks into state.
    using Compress = void (*)(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
    enum class LengthOrder { LittleEndian, BigEndian };

    BlockDigest(Compress compress, LengthOrder order, const std::uint32_t* initial, int words);

    // Starts again from the first state, as if nothing had been added.
    void reset();
    void addData(const unsigned char* bytes, std::size_t length);
    // The state after the padding, the digest's words; more may be added after.
    void finish(std::uint32_t* words) const;

private:
    Compress m_compress;
    LengthOrder m_order;
    int m_words;
    std::uint32_t m_initial[kMaxWords];
    std::uint32_t m_state[kMaxWords];
    std::uint64_t m_length = 0;
    unsigned char m_pending[kBlockBytes];
    std::size_t m_pendingLength = 0;
};
