#pragma once

// The embedding model documents are searched with and its port: the
// catalog's (src/models/catalog.json), under the names this layer uses.

#include "models/catalog.hpp"

namespace orvane::documents {

inline const models::EmbeddingModel& embedding_model = models::embedding_model();
inline const int embedding_port = models::embedding_port();

}  // namespace orvane::documents
