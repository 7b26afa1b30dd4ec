/*
 * Turns a byte stream into digest words by passing 64-byte blocks to the given compression
 * function. Between calls m_pending holds fewer than 64 bytes, and finish() pads a copy through
 * the same addData().
 */
#include "blockdigest.h"

#include <algorithm>
#include <cstring>

BlockDigest::BlockDigest(
    Compress compress, LengthOrder order, const std::uint32_t* initial, int words)
    : m_compress(compress), m_order(order), m_words(words)
{
    // Both arrays hold kMaxWords, so words must not exceed 5.
    std::copy(initial, initial + words, m_initial);
    reset();
}

void BlockDigest::reset()
{
    std::copy(m_initial, m_initial + m_words, m_state);
    m_length = 0;
    m_pendingLength = 0;
}

void BlockDigest::addData(const unsigned char* bytes, std::size_t length)
{
    // With no bytes the pointer is never touched, so it may be null.
    if (length == 0) {
        return;
    }
    m_length += length;
    if (m_pendingLength > 0) {
        const std::size_t taken = std::min(length, kBlockBytes - m_pendingLength);
        std::memcpy(m_pending + m_pendingLength, bytes, taken);
        m_pendingLength += taken;
        bytes += taken;
        length -= taken;
        // Still short of a block, so the caller's bytes are used up.
        if (m_pendingLength < kBlockBytes) {
            return;
        }
        m_compress(m_state, m_pending, 1);
        m_pendingLength = 0;
    }
    // Whole blocks straight from the caller's bytes, without copying them.
    const std::size_t blocks = length / kBlockBytes;
    if (blocks > 0) {
        m_compress(m_state, bytes, blocks);
        bytes += kBlockBytes * blocks;
        length -= kBlockBytes * blocks;
    }
    if (length > 0) {
        std::memcpy(m_pending, bytes, length);
        m_pendingLength = length;
    }
}

void BlockDigest::finish(std::uint32_t* words) const
{
    // One bit, zeros up to 8 bytes short of a block's end, then the length in bits.
    unsigned char tail[2 * kBlockBytes] = { 0x80 };
    // With 55 bytes pending the tail is 9 bytes and fills one block; with 56 the length no longer
    // fits, so the tail is 72 and ends a second.
    const std::size_t zerosEnd = m_pendingLength < 56 ? 56 : 120;
    const std::size_t tailLength = zerosEnd - m_pendingLength + 8;
    const std::uint64_t bits = m_length * 8;
    for (int i = 0; i < 8; ++i) {
        const int shift = m_order == LengthOrder::LittleEndian ? 8 * i : 8 * (7 - i);
        tail[tailLength - 8 + std::size_t(i)] = static_cast<unsigned char>(bits >> shift);
    }
    // Padding the copy leaves this object's state and pending bytes ready for more data.
    BlockDigest last = *this;
    last.addData(tail, tailLength);
    std::copy(last.m_state, last.m_state + m_words, words);
}
