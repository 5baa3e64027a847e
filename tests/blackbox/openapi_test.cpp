// Replays every example of docs/openapi.yaml against the agent and compares the documented status,
// body and header fields byte for byte, so the published examples cannot drift from what the
// agent answers. Of a body that varies from scrape to scrape, the metrics, only the fixed lines
// are compared.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "blackbox/agent_fixture.hpp"

namespace vyn::testing {
namespace {

// A stand-in nft that answers as nft 1.0.6 does on a host with the agent's table and sets, which
// hold 192.0.2.0/24, 198.51.100.7 and 2001:db8::/32: fixed listings, every other change
// accepted, the diagnostics the real nft gives for the three changes the examples show it
// refusing, and lookups that find 192.0.2.10 and 2001:db8::1 and no other address. A "state"
// file (an example's "nft" member) swaps the listings for those of empty sets, of a missing
// table, of sets loaded without the timeout flag, of a set whose 192.0.2.0/24 expires in an
// hour, or of an nft that lacks its capability.
constexpr const char* kFakeNft = R"sh(#!/bin/sh
dir=$(dirname "$0")
state=$(cat "$dir/state" 2>/dev/null)
meta='{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}'
refuse() { printf '%s\n%s\n%*s%s\n' "$1" "$command" "$2" '' "$3" >&2; exit 1; }
if [ "$state" = no-permission ]; then
  printf 'Operation not permitted (you must be root)\nnetlink: Error: cache initialization failed: Operation not permitted\n' >&2
  exit 1
fi
# deploy/vyn-firewall.nft gives both sets the timeout flag; a ruleset loaded before it did not.
flags='"interval", "timeout"'
[ "$state" = no-timeout ] && flags='"interval"'
# Only the readiness check, and the one before a change that expires, ask for the structure
# alone (-t).
if [ "$2" = "-t" ]; then
  if [ "$state" = no-table ]; then printf '{"nftables": [%s]}\n' "$meta"; exit 0; fi
  printf '{"nftables": [%s, {"table": {"family": "bridge", "name": "vyn_firewall", "handle": 2}}, {"set": {"family": "bridge", "name": "smtp_blocked_v4", "table": "vyn_firewall", "type": "ipv4_addr", "handle": 2, "flags": [%s]}}, {"set": {"family": "bridge", "name": "smtp_blocked_v6", "table": "vyn_firewall", "type": "ipv6_addr", "handle": 3, "flags": [%s]}}]}\n' "$meta" "$flags" "$flags"
  exit 0
fi
if [ "$1" = "-j" ]; then
  shift
  command="$*"
  set_name=$5
  case "$state" in
    no-table) refuse 'Error: No such file or directory' 16 '^^^^^^^^^^^^';;
  esac
  case "$set_name" in
    smtp_blocked_v4) handle=1 type=ipv4_addr
      elem=', "elem": [{"prefix": {"addr": "192.0.2.0", "len": 24}}, "198.51.100.7"]'
      # nft wraps an element that carries a timeout, with the time it has left, or a comment.
      [ "$state" = expiring ] &&
        elem=', "elem": [{"elem": {"val": {"prefix": {"addr": "192.0.2.0", "len": 24}}, "timeout": 3600, "expires": 3599, "comment": "spam run"}}, "198.51.100.7"]';;
    *) handle=2 type=ipv6_addr
      elem=', "elem": [{"prefix": {"addr": "2001:db8::", "len": 32}}]';;
  esac
  [ "$state" = empty ] && elem=''
  printf '{"nftables": [%s, {"set": {"family": "bridge", "name": "%s", "table": "vyn_firewall", "type": "%s", "handle": %s, "flags": [%s]%s}}]}\n' \
    "$meta" "$set_name" "$type" "$handle" "$flags" "$elem"
  exit 0
fi
# A dry run has the same transaction checked (-c): it fails as the change would.
[ "$1" = "-c" ] && shift
command="$*"
# A lookup: nft prints the set in its own text with the element that holds the address, and
# refuses alike when no element does and when there is no set.
found() { printf 'table bridge vyn_firewall {\n\tset %s {\n\t\ttype %s\n\t\tflags interval,timeout\n\t\telements = { %s }\n\t}\n}\n' "$@"; exit 0; }
if [ "$state" != empty ] && [ "$state" != no-table ]; then
  case "$command" in
    "get element bridge vyn_firewall smtp_blocked_v4 { 192.0.2.10 }")
      found smtp_blocked_v4 ipv4_addr 192.0.2.0/24;;
    "get element bridge vyn_firewall smtp_blocked_v6 { 2001:db8::1 }")
      found smtp_blocked_v6 ipv6_addr 2001:db8::/32;;
  esac
fi
case "$command" in
  # On a set with the timeout flag a block tries create first, then three commands, which nft
  # quotes whole.
  "create element bridge vyn_firewall smtp_blocked_v6 { 2001:db8:1::/48 }")
    refuse 'Error: interval overlaps with an existing one' 53 '^^^^^^^^^^^^^^^';;
  "add element bridge vyn_firewall smtp_blocked_v6 { 2001:db8:1::/48 }"*)
    refuse 'Error: interval overlaps with an existing one' 50 '^^^^^^^^^^^^^^^';;
  "delete element bridge vyn_firewall smtp_blocked_v4 { 203.0.113.0/24 }")
    refuse 'Error: element does not exist' 53 '^^^^^^^^^^^^^^';;
  *"add element bridge vyn_firewall smtp_blocked_v4 { 192.0.2.0/24, 192.0.2.128/25 }")
    refuse 'Error: conflicting intervals specified' 146 '~~~~~~~~~~~~  ^^^^^^^^^^^^^^';;
  "get element "*)
    refuse 'Error: Could not process rule: No such file or directory' 0 "$(printf '%*s' ${#command} '' | tr ' ' ^)";;
esac
)sh";

// --- A JSON reader for the one-line values of the document ------------------------------------

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  std::string text;  // String: the decoded text; Number: as written
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json* Find(const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  std::string Str(const std::string& key) const {
    const Json* v = Find(key);
    return v && v->kind == String ? v->text : "";
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  // The whole text as one value; nothing when it is not exactly that.
  std::optional<Json> Document() {
    auto v = value();
    space();
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool eat(char c) {
    space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::optional<unsigned> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          appendUtf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<Json> value() {
    space();
    if (pos_ >= s_.size()) return std::nullopt;
    Json v;
    char c = s_[pos_];
    if (c == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      v.kind = Json::String;
      v.text = std::move(*text);
    } else if (c == '{') {
      ++pos_;
      v.kind = Json::Object;
      if (eat('}')) return v;
      do {
        auto key = string();
        if (!key || !eat(':')) return std::nullopt;
        auto member = value();
        if (!member) return std::nullopt;
        v.members.emplace_back(std::move(*key), std::move(*member));
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    } else if (c == '[') {
      ++pos_;
      v.kind = Json::Array;
      if (eat(']')) return v;
      do {
        auto item = value();
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
    } else {
      size_t end = s_.find_first_of(",]} \t", pos_);
      std::string word(s_.substr(pos_, end - pos_));
      pos_ = end == std::string_view::npos ? s_.size() : end;
      if (word == "null") {
        v.kind = Json::Null;
      } else if (word == "true" || word == "false") {
        v.kind = Json::Bool;
        v.text = word;
      } else if (!word.empty() && word.find_first_not_of("-0123456789.eE+") == std::string::npos) {
        v.kind = Json::Number;
        v.text = word;
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// --- The constrained YAML of docs/openapi.yaml (see the comment at its top) ---------------------

// Every "key: value" line with the keys of the mappings that enclose it.
struct Entry {
  std::vector<std::string> keys;  // from the top level down to the line's own key
  std::string value;              // the rest of the line, as written, or a block scalar's text
  int line = 0;
};

std::string unquoteKey(std::string key) {
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
    return key.substr(1, key.size() - 2);
  }
  return key;
}

std::vector<Entry> ReadEntries(const std::string& text, std::string* problem) {
  std::vector<Entry> entries;
  std::vector<std::pair<size_t, std::string>> open;  // indentation and key of enclosing mappings
  std::optional<size_t> blockScalar;                 // indentation of the key that opened one
  size_t textIndent = 0;                             // indentation of the block scalar's text
  std::string blankLines;  // kept only when more of the block scalar's text follows them
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) {
      if (blockScalar) blankLines += '\n';
      continue;
    }
    if (blockScalar) {
      if (indent > *blockScalar) {
        std::string& scalar = entries.back().value;
        if (scalar.empty()) textIndent = indent;
        scalar += blankLines + line.substr(std::min(indent, textIndent)) + '\n';
        blankLines.clear();
        continue;
      }
      blockScalar.reset();
      blankLines.clear();
    }
    if (line[indent] == '#') continue;
    if (line[indent] == '-' || line[indent] == '\t') {
      *problem = "line " + std::to_string(number) + ": block sequences and tabs are not read";
      return {};
    }
    size_t colon = line[indent] == '"' ? line.find("\":", indent + 1) + 1 : line.find(':', indent);
    if (colon == std::string::npos || colon == 0 ||
        (colon + 1 < line.size() && line[colon + 1] != ' ')) {
      *problem = "line " + std::to_string(number) + ": not a \"key: value\" line";
      return {};
    }
    while (!open.empty() && open.back().first >= indent) open.pop_back();
    std::string key = unquoteKey(line.substr(indent, colon - indent));
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    open.emplace_back(indent, key);
    Entry e;
    for (const auto& [i, k] : open) e.keys.push_back(k);
    e.value = value;
    e.line = number;
    if (value == "|") {
      blockScalar = indent;
      e.value.clear();
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// A body as documented: a JSON string stands for its text, any other value for itself.
std::string BodyText(const std::string& value) {
  if (!value.empty() && value.front() == '"') {
    auto s = JsonReader(value).Document();
    return s && s->kind == Json::String ? s->text : "<not a JSON string: " + value + ">";
  }
  return value;
}

struct Example {
  std::string where;  // "METHOD path status name", for the failure messages
  std::string method, path;
  int status = 0;
  std::string mediaType;
  std::string response;       // the documented body
  Json request;               // its x-request
  Json responseHeaders;       // its x-response-headers: fields the answer must carry, as written
  bool commentsOnly = false;  // x-replay-body: comments-only
};

struct Document {
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> requestBodies;  // "METHOD path name" -> body
  std::vector<Example> examples;
  std::set<std::string> operations;  // "METHOD path"
  std::string problem;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Document ReadDocument(const std::string& text) {
  Document doc;
  std::vector<Entry> entries = ReadEntries(text, &doc.problem);
  std::map<std::string, Example> byKey;  // "METHOD path status name"
  std::vector<std::string> order;
  auto bad = [&](const Entry& e, const std::string& why) {
    if (doc.problem.empty()) doc.problem = "line " + std::to_string(e.line) + ": " + why;
  };
  for (const Entry& e : entries) {
    const auto& k = e.keys;
    if (k.size() == 1 && k[0] == "x-replay-environment") {
      auto env = JsonReader(e.value).Document();
      if (!env || env->kind != Json::Object) {
        bad(e, "the environment is not a one-line JSON object");
        continue;
      }
      for (const auto& [name, v] : env->members) doc.environment[name] = v.text;
      continue;
    }
    if (k.size() < 3 || k[0] != "paths") continue;
    std::string operation = upper(k[2]) + " " + k[1];
    doc.operations.insert(operation);
    // paths / path / method / requestBody / content / type / examples / name / value
    if (k.size() == 9 && k[3] == "requestBody" && k[6] == "examples" && k[8] == "value") {
      doc.requestBodies[operation + " " + k[7]] = BodyText(e.value);
    }
    // paths / path / method / responses / status / content / type / examples / name / field
    if (k.size() == 10 && k[3] == "responses" && k[7] == "examples") {
      std::string key = operation + " " + k[4] + " " + k[8];
      Example& ex = byKey[key];
      if (ex.where.empty()) {
        order.push_back(key);
        ex.where = key;
        ex.method = upper(k[2]);
        ex.path = k[1];
        ex.status = std::atoi(k[4].c_str());
        ex.mediaType = k[6];
      }
      if (k[9] == "value") ex.response = BodyText(e.value);
      if (k[9] == "x-replay-body") {
        if (e.value != "comments-only") bad(e, "x-replay-body can only be comments-only");
        ex.commentsOnly = true;
      }
      if (k[9] == "x-request") {
        auto req = JsonReader(e.value).Document();
        if (!req || req->kind != Json::Object) bad(e, "x-request is not a one-line JSON object");
        if (req) ex.request = std::move(*req);
      }
      if (k[9] == "x-response-headers") {
        auto fields = JsonReader(e.value).Document();
        if (!fields || fields->kind != Json::Object) {
          bad(e, "x-response-headers is not a one-line JSON object");
        }
        if (fields) ex.responseHeaders = std::move(*fields);
      }
    }
  }
  for (const auto& key : order) doc.examples.push_back(byKey[key]);
  return doc;
}

// --- The replay ----------------------------------------------------------------------------

struct Answer {
  int status = 0;
  std::string contentType;  // the whole field, in lower case
  std::string body;
  std::map<std::string, std::string> fields;  // by lower-case name, values as sent
};

Answer Parse(const std::string& raw) {
  Answer a;
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.body = raw.substr(end + 4);
  std::string head = raw.substr(0, end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto field = [&](const std::string& name) -> std::optional<std::string> {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  };
  if (auto length = field("content-length")) a.body = a.body.substr(0, std::stoul(*length));
  a.contentType = field("content-type").value_or("");
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);  // the status line
  while (std::getline(lines, line)) {
    if (line.ends_with('\r')) line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    a.fields[lower(line.substr(0, colon))] = value == std::string::npos ? "" : line.substr(value);
  }
  return a;
}

// A documented media type with parameters stands for the whole Content-Type; one without
// them, for its type alone.
std::string MediaTypeAsDocumented(const Answer& a, const std::string& documented) {
  if (documented.find(';') != std::string::npos) return a.contentType;
  return a.contentType.substr(0, a.contentType.find(';'));
}

// The "#" lines of a Prometheus text: its HELP and TYPE lines, which never change while the
// samples between them do.
std::string CommentLines(const std::string& text) {
  std::istringstream in(text);
  std::string line, comments;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) comments += line + "\n";
  }
  return comments;
}

class OpenApi : public AgentSuite {
 protected:
  static inline std::string bin_;
  static inline Document doc_;

  static void SetUpTestSuite() {
    // The stand-in answers for nft alone. A lookup asks the kernel first, which holds none of
    // the stand-in's sets, so the agent runs without CAP_NET_ADMIN (gone from the bounding set
    // it inherits): the kernel refuses it, and nft answers. Only root can drop it, and only
    // root has it.
    ASSERT_TRUE(::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) == 0 || ::geteuid() != 0)
        << std::strerror(errno);
    doc_ = ReadDocument(ReadFile(std::string(VYN_SOURCE_DIR) + "/docs/openapi.yaml"));
    bin_ = FakeNftDir(kFakeNft);
    std::map<std::string, std::string> env = doc_.environment;
    env["PATH"] = bin_ + ":/usr/bin:/bin";
    StartAgent(env);
  }

  // Sends the request an example documents, over a connection of its own.
  static Answer Replay(const Example& ex, const std::string& body) {
    const Json& req = ex.request;
    std::string method = req.Find("method") ? req.Str("method") : ex.method;
    std::string path = req.Find("path") ? req.Str("path") : ex.path;
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool length = false;
    if (const Json* headers = req.Find("headers")) {
      for (const auto& [name, v] : headers->members) {
        head += name + ": " + v.text + "\r\n";
        length = length || upper(name) == "CONTENT-LENGTH";
      }
    }
    if (const Json* padding = req.Find("padding")) {
      head += "X-Padding: " + std::string(std::stoul(padding->text), 'x') + "\r\n";
    }
    if (!body.empty() && !length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";

    std::string state = req.Str("nft");
    if (!state.empty()) WriteFile(bin_ + "/state", state);
    Answer answer = Parse(RawExchange(port_, head + body));
    std::filesystem::remove(bin_ + "/state");
    return answer;
  }
};

TEST_F(OpenApi, EveryExampleIsWhatTheAgentAnswers) {
  ASSERT_EQ(doc_.problem, "");
  std::set<std::string> replayedOperations, usedBodies;
  std::chrono::steady_clock::time_point lastReadinessCheck;
  for (const Example& ex : doc_.examples) {
    SCOPED_TRACE(ex.where);
    ASSERT_EQ(ex.request.kind, Json::Object) << "every response example needs an x-request";
    std::string body;
    if (std::string name = ex.request.Str("body"); !name.empty()) {
      std::string key = ex.method + " " + ex.path + " " + name;
      ASSERT_TRUE(doc_.requestBodies.contains(key)) << "no request example " << name;
      body = doc_.requestBodies[key];
      usedBodies.insert(key);
    }
    // The agent keeps a readiness answer for a second, whatever the stand-in nft's state has
    // become since: each example the check answers must come after the last one has expired.
    bool readinessCheck = ex.path == "/api/ready" && ex.status != 401;
    if (readinessCheck) std::this_thread::sleep_until(lastReadinessCheck + 1100ms);
    Answer answer = Replay(ex, body);
    if (readinessCheck) lastReadinessCheck = std::chrono::steady_clock::now();
    EXPECT_EQ(answer.status, ex.status);
    EXPECT_EQ(MediaTypeAsDocumented(answer, ex.mediaType), ex.mediaType);
    if (ex.commentsOnly) {
      EXPECT_EQ(CommentLines(answer.body), CommentLines(ex.response));
    } else {
      EXPECT_EQ(answer.body, ex.response);
    }
    for (const auto& [name, value] : ex.responseHeaders.members) {
      auto field = answer.fields.find(lower(name));
      if (field == answer.fields.end()) {
        ADD_FAILURE() << "no " << name << " field in the answer";
      } else {
        EXPECT_EQ(field->second, value.text) << name;
      }
    }
    replayedOperations.insert(ex.method + " " + ex.path);
  }
  // Each endpoint has examples, and no request example is left out of the replay.
  EXPECT_EQ(replayedOperations,
            (std::set<std::string>{"GET /api/health", "GET /api/ready", "GET /api/metrics",
                                   "GET /api/smtp/blocked", "PUT /api/smtp/blocked",
                                   "POST /api/smtp/block", "DELETE /api/smtp/block",
                                   "GET /api/smtp/lookup"}));
  EXPECT_EQ(replayedOperations, doc_.operations);
  for (const auto& [key, body] : doc_.requestBodies) {
    EXPECT_TRUE(usedBodies.contains(key)) << key << " is never replayed";
  }
}

}  // namespace
}  // namespace vyn::testing
