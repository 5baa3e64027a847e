#pragma once

#include <cstddef>

namespace vyn::http {

// The request header section: the request line, the fields and the empty line that ends them
// (HTTP/2: the decoded header list). Trailer fields have the same bound.
inline constexpr std::size_t kHeaderSectionLimit = 8 * 1024;

// Chunk extensions carry nothing the agent reads, yet a parser holds each one whole until its
// line ends: without a bound a client could make it buffer any amount. The bound is for all the
// extensions of one request together.
inline constexpr std::size_t kChunkExtensionBudget = 4 * 1024;

}  // namespace vyn::http
