#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "documents/indexer.hpp"

namespace orvane::engine {

// The embedding server's /v1/embeddings on 127.0.0.1:port, serving `model`;
// each text is sent with `prefix` before it.
std::unique_ptr<documents::Embedder> http_embedder(std::string model, int port, std::string prefix);

// Whether the server on the port answers /health with success within `wait`.
bool embedder_ready(int port, std::chrono::milliseconds wait);

}  // namespace orvane::engine
