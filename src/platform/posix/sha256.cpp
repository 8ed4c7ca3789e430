/*
 * Computes a SHA-256 digest with OpenSSL, from data fed to update() in any number of pieces. Check
 * ready() first, since the other calls use the context unchecked.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "platform/engine_system.hpp"

namespace orvane::platform {

namespace {
struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
}  // namespace

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, FreeContext> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // Dropping the context makes a failed init look like a failed allocation, so ready() covers
    // both.
    if (state_->context && EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        state_->context.reset();
    }
}

Sha256::~Sha256() = default;

bool Sha256::ready() const { return state_->context != nullptr; }

void Sha256::update(const char* data, std::size_t size) {
    EVP_DigestUpdate(state_->context.get(), data, size);
}

// Finishes the context, so call it once and after the last update(). The 32 bytes become 64
// lower-case digits.
std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context.get(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminator; the padding turns 10 into "0a".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace orvane::platform
