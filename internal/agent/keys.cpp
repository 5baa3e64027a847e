/*
 * Hashes keys with SHA-256 and finds the entry whose digest equals that of a presented key.
 * LoadKeys builds the ring that Match searches, from one key given in the clear and the entries
 * ParseKeysFile reads. KeyLine writes the form ParseKeysFile reads, and the two share the name and
 * scope checks and the digest prefix so that they stay in step. Match, LoadKeys and KeyLine all
 * hash through DigestOf; a change to it would leave the digests in existing keys files unmatched.
 */
#include "agent/keys.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/file.hpp"

namespace vyn::agent {

namespace {

// A keys file of a thousand entries is about 100 KiB.
constexpr std::size_t kMaxKeysFile = 1 << 20;
constexpr std::size_t kMaxName = 64;
constexpr std::string_view kDigestPrefix = "sha256:";

// Blanks and '#' are refused, so a name that passes is a single field and cannot turn its line
// into a comment.
bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// None means the name is fine; otherwise the text is the whole message, to which ParseKeysFile
// adds the position.
std::optional<std::string> nameProblem(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return "a name has 1 to 64 characters";
  for (char c : name) {
    if (!nameChar(c)) return "a name has only letters, digits, '_', '.' and '-'";
  }
  return std::nullopt;
}

std::optional<Scope> scopeOf(std::string_view text) {
  if (text == "read") return Scope::Read;
  if (text == "write") return Scope::Write;
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Counting '\r' as a blank lets files with CRLF line ends parse.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Field {
  std::string_view text;
  std::size_t column = 0;  // 1-based
};

// The fields are views into the line, so they last only as long as its text. "ops  read", with two
// blanks, gives "ops" at column 1 and "read" at column 6.
std::vector<Field> fieldsOf(std::string_view line) {
  std::vector<Field> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    // Without this, trailing blanks would add an empty field, and ParseKeysFile takes front() of
    // the first field unchecked.
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    out.push_back({line.substr(start, i - start), start + 1});
  }
  return out;
}

}  // namespace

std::string_view ScopeName(Scope scope) { return scope == Scope::Read ? "read" : "write"; }

KeyDigest DigestOf(std::string_view key) {
  // OpenSSL 3's one-call SHA256() looks the algorithm up on every call, which costs a request
  // more than the hash itself: it is looked up once, and each thread keeps its context.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
  KeyDigest d;
  unsigned int n = 0;
  if (!sha256 || !ctx || !EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) ||
      !EVP_DigestUpdate(ctx.get(), key.data(), key.size()) ||
      !EVP_DigestFinal_ex(ctx.get(), d.data(), &n) || n != d.size()) {
    // Out of memory in OpenSSL: no digest a key file holds can be matched by chance.
    throw std::runtime_error("SHA-256 is not available");
  }
  return d;
}

const KeyEntry* KeyRing::Match(std::string_view presented) const {
  const KeyDigest d = DigestOf(presented);
  std::uint64_t want[4];
  std::memcpy(want, d.data(), sizeof want);
  std::uintptr_t found = 0;
  for (const KeyEntry& e : entries_) {
    // Every entry is compared whole, in words, and a match only selects which pointer is kept:
    // no branch depends on the digests, so the time taken tells nothing of which entry
    // matched, or how much of one.
    std::uint64_t have[4];
    std::memcpy(have, e.digest.data(), sizeof have);
    // With diff 1, diff | (0 - diff) has its top bit set, the shift gives 1 and same becomes 0;
    // with diff 0 the shift gives 0 and subtracting 1 wraps to all ones.
    const std::uint64_t diff =
        (want[0] ^ have[0]) | (want[1] ^ have[1]) | (want[2] ^ have[2]) | (want[3] ^ have[3]);
    // All ones when diff is zero, else zero; keep, when besides no entry was kept before.
    const std::uint64_t same = ((diff | (0 - diff)) >> 63) - 1;
    // While found is 0 the right-hand side wraps to all ones, afterwards it is 0: of two entries
    // with the same digest, the first is returned.
    const std::uintptr_t keep =
        static_cast<std::uintptr_t>(same) & ((found != 0) - std::uintptr_t{1});
    found = (reinterpret_cast<std::uintptr_t>(&e) & keep) | (found & ~keep);
  }
  // Null when nothing matched. The entry belongs to this ring, so a caller that got the ring from
  // LiveKeys must hold its shared_ptr while using the entry.
  return reinterpret_cast<const KeyEntry*>(found);
}

Result<std::vector<KeyEntry>> ParseKeysFile(std::string_view text) {
  std::vector<KeyEntry> entries;
  std::set<std::string, std::less<>> names;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a line feed is still read, and a final line feed does not start another
    // line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::vector<Field> fields = fieldsOf(line);
    if (fields.empty() || fields[0].text.front() == '#') continue;
    auto at = [&](std::size_t column, const std::string& what) {
      return Error("line " + std::to_string(lineNo) + ", column " + std::to_string(column) + ": " +
                   what);
    };
    if (fields.size() != 3) {
      // A surplus field is pointed at itself, a lacking one just past the line's end: "ops read"
      // reports column 9.
      return at(fields.size() > 3 ? fields[3].column : line.size() + 1,
                "a line is NAME SCOPE sha256:HEX");
    }
    KeyEntry entry;
    if (auto problem = nameProblem(fields[0].text)) return at(fields[0].column, *problem);
    entry.name = std::string(fields[0].text);
    if (names.count(entry.name))
      return at(fields[0].column, "the name " + entry.name + " is taken");
    auto scope = scopeOf(fields[1].text);
    if (!scope) return at(fields[1].column, "the scope is read or write");
    entry.scope = *scope;
    std::string_view digest = fields[2].text;
    // The exact length, 7 + 64 characters, is settled here, so the loop below can index both
    // digits of each byte.
    if (!digest.starts_with(kDigestPrefix) ||
        digest.size() != kDigestPrefix.size() + 2 * entry.digest.size()) {
      return at(fields[2].column, "the key is sha256: and 64 hexadecimal digits");
    }
    digest.remove_prefix(kDigestPrefix.size());
    for (std::size_t i = 0; i < entry.digest.size(); ++i) {
      const int hi = hexValue(digest[2 * i]), lo = hexValue(digest[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        // With the field at column 10, a bad second digit is reported at 10 + 7 + 0 + 1 = 18.
        return at(fields[2].column + kDigestPrefix.size() + 2 * i + (hi < 0 ? 0 : 1),
                  "not a hexadecimal digit");
      }
      entry.digest[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    names.insert(entry.name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<KeyRing> LoadKeys(std::string_view apiKey, const std::string& keysFile) {
  std::vector<KeyEntry> entries;
  if (!apiKey.empty())
    entries.push_back({std::string(kDefaultKeyName), Scope::Write, DigestOf(apiKey)});
  // With neither source given the result is an empty ring, which matches no key, and not an error.
  if (keysFile.empty()) return KeyRing(std::move(entries));
  auto read = ReadRegularFile(keysFile, kMaxKeysFile, {.followLinks = true, .privateWrite = true});
  if (!read) return Error::Wrap("API_KEYS_FILE: ", read.error());
  if (!*read) return Error("API_KEYS_FILE: " + keysFile + " does not exist");
  auto parsed = ParseKeysFile(**read);
  if (!parsed) return Error::Wrap("API_KEYS_FILE " + keysFile + ": ", parsed.error());
  for (KeyEntry& e : *parsed) {
    // ParseKeysFile sees only duplicates within the file, so the clash with the entry added above
    // is caught here; without an apiKey the file may use this name.
    if (!apiKey.empty() && e.name == kDefaultKeyName) {
      return Error("API_KEYS_FILE " + keysFile +
                   ": the name default is API_KEY's; give the file's key another");
    }
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return Error("API_KEYS_FILE " + keysFile + ": no key in it");
  return KeyRing(std::move(entries));
}

Result<std::string> KeyLine(std::string_view name, std::string_view scope, std::string_view key) {
  if (auto problem = nameProblem(name)) return Error(*problem);
  if (!scopeOf(scope)) return Error("the scope is read or write");
  if (key.empty()) return Error("no key on standard input");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line =
      std::string(name) + " " + std::string(scope) + " " + std::string(kDigestPrefix);
  // High digit first, as ParseKeysFile reads them: byte 175 becomes "af". The line carries no line
  // feed.
  for (unsigned char b : DigestOf(key)) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  return line;
}

}  // namespace vyn::agent
