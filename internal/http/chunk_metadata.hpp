#pragma once

#include <cstddef>
#include <string_view>

#include "http/bounds.hpp"

namespace vyn::http {

enum class ChunkMetadata {
  Fine,         // within bounds so far (the line or the trailers may still be incomplete)
  LineTooLong,  // a chunk line whose extensions exceed what is left of their budget
  TrailersTooLarge,
};

// Judges the bytes that wait at a chunk boundary: the CRLF that ends the previous chunk's data
// (afterChunk), the next chunk line and, after the last chunk, the trailer section. Bounds:
// extensionsLeft bytes of chunk extensions on the line, trailerLimit bytes of trailer fields
// with their final empty line.
ChunkMetadata JudgeChunkBoundary(std::string_view pending, bool afterChunk,
                                 std::size_t extensionsLeft, std::size_t trailerLimit);

}  // namespace vyn::http
