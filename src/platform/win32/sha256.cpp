/*
 * Computes a SHA-256 digest piece by piece with the Windows CNG library. Construction opens the
 * provider and a hash object; the caller checks ready(), feeds data through update() as often as
 * needed, then takes hex_digest() once, as finishing ends the hash object's use.
 */
#include "platform/win32/wide.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <memory>

#include "platform/engine_system.hpp"

namespace orvane::platform {

namespace {
struct CloseAlgorithm {
    void operator()(void* algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct DestroyHash {
    void operator()(void* hash) const { BCryptDestroyHash(hash); }
};
}  // namespace

struct Sha256::State {
    // The hash is destroyed before the provider it was made from.
    std::unique_ptr<void, CloseAlgorithm> algorithm;
    std::unique_ptr<void, DestroyHash> hash;
};

// A failure in either step does not throw; it leaves the hash null, which ready() reports.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return;
    }
    state_->algorithm.reset(algorithm);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        state_->hash.reset(hash);
    }
}

// Defined here because destroying the state needs its complete type.
Sha256::~Sha256() = default;

bool Sha256::ready() const { return state_->hash != nullptr; }

void Sha256::update(const char* data, std::size_t size) {
    while (size > 0) {
        // The length parameter is 32 bits wide, so larger input goes in pieces of at most 1 GiB.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        BCryptHashData(state_->hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data)), piece, 0);
        data += piece;
        size -= piece;
    }
}

std::string Sha256::hex_digest() {
    unsigned char digest[32];
    BCryptFinishHash(state_->hash.get(), digest, sizeof digest, 0);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        // High half first: byte 0xAF gives "af", and 32 bytes give 64 characters.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

}  // namespace orvane::platform
