/*
 * Checks the limits on what a chunked body carries besides its data: chunk extensions and
 * trailers. Complete and partial input are both judged, so an excess is reported before the line
 * or the trailers have ended.
 */
#include "http/chunk_metadata.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyn::http {
namespace {

TEST(ChunkMetadata, ExtensionsAndTrailersWithinTheirBounds) {
  // The extension bound counts from the semicolon and leaves out the size and the CRLF:
  // ";e=1234567" is exactly 10 bytes and passes, one more digit fails.
  constexpr std::size_t kExt = 10, kTrailers = 21;
  const std::string fields18 = "X-A: 0123456789ab\r\n";  // 19 bytes, 21 with the empty line
  struct Row {
    std::string label, pending;
    // True when pending begins with the CRLF that closes the previous chunk's data; those two
    // bytes do not count towards the line.
    bool afterChunk;
    ChunkMetadata want;
  };
  // Trailers are counted only after a chunk of size zero, also when it is written "000", and only
  // up to their closing empty line. A bare size is limited too, as the 65 zeros show.
  const Row rows[] = {
      {"a chunk line", "1b\r\n", false, ChunkMetadata::Fine},
      {"a partial line", "1b;e=12", false, ChunkMetadata::Fine},
      {"extensions at the bound", "1b;e=1234567\r\n", false, ChunkMetadata::Fine},
      {"extensions over the bound", "1b;e=12345678\r\n", false, ChunkMetadata::LineTooLong},
      {"a partial line over the bound", "1b;e=12345678", false, ChunkMetadata::LineTooLong},
      {"after a chunk's data", "\r\n1b;e=1234567\r\n", true, ChunkMetadata::Fine},
      {"after a chunk, over", "\r\n1b;e=12345678", true, ChunkMetadata::LineTooLong},
      {"the CRLF still to come", "\r", true, ChunkMetadata::Fine},
      {"a size of endless zeros", std::string(65, '0'), false, ChunkMetadata::LineTooLong},
      {"the last chunk, no trailers", "0\r\n\r\n", false, ChunkMetadata::Fine},
      {"trailers under the bound", "0\r\n" + fields18 + "\r\n", false, ChunkMetadata::Fine},
      {"trailers over the bound", "0\r\n" + fields18 + "X\r\n\r\n", false,
       ChunkMetadata::TrailersTooLarge},
      {"trailers incomplete, over", "000\r\n" + fields18 + "X-B: 1", false,
       ChunkMetadata::TrailersTooLarge},
      {"trailers incomplete, under", "0\r\nX-A: 1", false, ChunkMetadata::Fine},
      {"what follows the trailers is not counted",
       "0\r\n\r\nGET / HTTP/1.1\r\nHost: a-very-long-host-name.example\r\n\r\n", false,
       ChunkMetadata::Fine},
      {"a chunk of data is no trailer", "10\r\n" + std::string(100, 'd'), false,
       ChunkMetadata::Fine},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(JudgeChunkBoundary(row.pending, row.afterChunk, kExt, kTrailers), row.want)
        << row.label;
  }
}

}  // namespace
}  // namespace vyn::http
