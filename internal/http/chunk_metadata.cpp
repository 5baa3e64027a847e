#include "http/chunk_metadata.hpp"

namespace vyn::http {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hex digits of a chunk size beyond any real one: leading zeros are legal, so a line of zeros
// would otherwise be unbounded too.
constexpr std::size_t kMaxSizeDigits = 64;

}  // namespace

ChunkMetadata JudgeChunkBoundary(std::string_view pending, bool afterChunk,
                                 std::size_t extensionsLeft, std::size_t trailerLimit) {
  if (afterChunk) {
    // What is there if not CRLF is for the parser to refuse.
    if (pending.size() < 2) return ChunkMetadata::Fine;
    pending.remove_prefix(2);
  }
  std::size_t eol = pending.find("\r\n");
  std::string_view line = pending.substr(0, eol);
  std::size_t digits = 0;
  while (digits < line.size() && isHex(line[digits])) ++digits;
  if (digits > kMaxSizeDigits || line.size() - digits > extensionsLeft) {
    return ChunkMetadata::LineTooLong;
  }
  if (eol == std::string_view::npos) return ChunkMetadata::Fine;
  bool last = digits > 0 && line.substr(0, digits).find_first_not_of('0') == std::string_view::npos;
  if (!last) return ChunkMetadata::Fine;
  std::string_view trailers = pending.substr(eol + 2);
  std::size_t size = 2;  // no trailer fields: the empty line alone
  if (!trailers.starts_with("\r\n")) {
    std::size_t end = trailers.find("\r\n\r\n");
    size = end == std::string_view::npos ? trailers.size() : end + 4;
  }
  return size > trailerLimit ? ChunkMetadata::TrailersTooLarge : ChunkMetadata::Fine;
}

}  // namespace vyn::http
