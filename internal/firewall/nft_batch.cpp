#include "firewall/nft_batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vyn::firewall::detail {

namespace {

// MAX_ARG_STRLEN: 32 pages of 4 KiB, the terminating NUL included. Larger pages only raise it.
constexpr std::size_t kMaxArgument = 32 * 4096 - 1;
// execve caps the argument space at three quarters of the 8 MiB default stack, whatever a
// larger stack limit makes sysconf report.
constexpr std::size_t kKernelArgCap = 6 * 1024 * 1024;
// Room for what sysconf does not show: the program path the kernel copies, and environment
// changes between now and the spawn.
constexpr std::size_t kArgMargin = 64 * 1024;
// Lines of an element list on standard input stay around this length.
constexpr std::size_t kScriptLine = 4096;

std::size_t longestText(const ElementList& list) {
  std::size_t longest = 0;
  list.ForEach([&](std::string_view text) { longest = std::max(longest, text.size()); });
  return longest;
}

// Argument form. Fails (returns nothing) as soon as the arguments outgrow the limits.
std::optional<std::vector<std::string>> buildArguments(const std::vector<NftCommand>& commands,
                                                       const ArgLimits& limits) {
  std::vector<std::string> args;
  // The program name and the closing null pointer are counted here, the name's text in the
  // margin of the limits.
  std::size_t used = 2 * sizeof(char*);
  bool fits = true;
  auto push = [&](std::string arg) {
    used += arg.size() + 1 + sizeof(char*);
    if (arg.size() > limits.perArgument || used > limits.total) fits = false;
    args.push_back(std::move(arg));
  };

  for (std::size_t c = 0; c < commands.size() && fits; ++c) {
    const NftCommand& command = commands[c];
    if (c > 0) push(";");
    for (std::string_view word : command.words) push(std::string(word));
    if (!command.elements || !fits) continue;

    // Every text must fit one argument together with "{ " and " }" or the ", " around it.
    if (longestText(*command.elements) + 4 > limits.perArgument) return std::nullopt;
    std::string chunk = "{ ";
    bool first = true;
    command.elements->ForEach([&](std::string_view text) {
      if (!fits) return;
      if (!first) {
        // Room is kept for what may close this argument: "," before a split or " }".
        if (chunk.size() + 2 + text.size() + 2 > limits.perArgument) {
          chunk += ',';
          push(std::move(chunk));
          chunk.clear();
        } else {
          chunk += ", ";
        }
      }
      chunk += text;
      first = false;
    });
    chunk += " }";
    push(std::move(chunk));
  }
  if (!fits) return std::nullopt;
  return args;
}

// Pieces of the script for standard input, of about this size each.
constexpr std::size_t kScriptPiece = 1 << 20;

// The commands as a script, one per line, made a piece at a time.
class ScriptSource final : public process::InputSource {
 public:
  explicit ScriptSource(std::vector<NftCommand> commands) : commands_(std::move(commands)) {}

  std::string_view Next() override {
    piece_.clear();
    while (piece_.size() < kScriptPiece && command_ < commands_.size()) step();
    return piece_;
  }

 private:
  // Writes the words of the current command, or the next text of its list, or its end.
  void step() {
    const NftCommand& command = commands_[command_];
    if (!started_) {
      for (std::size_t w = 0; w < command.words.size(); ++w) {
        if (w > 0) piece_ += ' ';
        piece_ += command.words[w];
      }
      if (command.elements) {
        piece_ += " { ";
        text_ = command.elements->texts->begin();
        index_ = 0;
        line_ = 0;
        first_ = true;
      }
      started_ = true;
      return;
    }
    if (command.elements) {
      const ElementList& list = *command.elements;
      const json::TextList::Iterator end = list.texts->end();
      while (text_ != end && !list.Takes(index_)) {
        ++text_;
        ++index_;
      }
      if (text_ != end) {
        if (!first_) {
          if (line_ >= kScriptLine) {
            piece_ += ",\n";
            line_ = 0;
          } else {
            piece_ += ", ";
            line_ += 2;
          }
        }
        const std::size_t before = piece_.size();
        list.AppendText(piece_, *text_);
        line_ += piece_.size() - before;
        first_ = false;
        ++text_;
        ++index_;
        return;
      }
      piece_ += " }";
    }
    piece_ += '\n';
    ++command_;
    started_ = false;
  }

  std::vector<NftCommand> commands_;
  std::string piece_;
  std::size_t command_ = 0;
  bool started_ = false;  // the current command's words are written
  json::TextList::Iterator text_;
  std::size_t index_ = 0;  // of text_ in its list
  std::size_t line_ = 0;   // bytes of the element list's current line
  bool first_ = true;
};

}  // namespace

std::vector<bool> LaterRepeats(const ElementList& list) {
  std::size_t taken = 0;
  for (std::size_t index = 0; index < list.texts->size(); ++index) taken += list.Takes(index);
  // Networks alone, sorted, to find the repeated ones: no more than 17 bytes a text, and the
  // texts are read again only when some network repeats, which is rare.
  std::vector<Network> networks;
  networks.reserve(taken);
  std::size_t index = 0;
  for (std::string_view text : *list.texts) {
    if (list.Takes(index++)) {
      if (std::optional<Network> network = CIDRNetwork(text)) networks.push_back(*network);
    }
  }
  std::sort(networks.begin(), networks.end());
  std::vector<Network> repeated;
  for (std::size_t i = 1; i < networks.size(); ++i) {
    if (networks[i] == networks[i - 1] && (repeated.empty() || repeated.back() != networks[i])) {
      repeated.push_back(networks[i]);
    }
  }
  networks = {};
  if (repeated.empty()) return {};

  std::vector<bool> named(repeated.size());
  std::vector<bool> later(list.texts->size());
  index = 0;
  for (std::string_view text : *list.texts) {
    if (list.Takes(index)) {
      std::optional<Network> network = CIDRNetwork(text);
      auto it =
          network ? std::lower_bound(repeated.begin(), repeated.end(), *network) : repeated.end();
      if (it != repeated.end() && *it == *network) {
        auto at = static_cast<std::size_t>(it - repeated.begin());
        later[index] = named[at];
        named[at] = true;
      }
    }
    ++index;
  }
  return later;
}

std::vector<NftCommand> ElementCommands(ElementChange change,
                                        const std::array<std::string_view, 3>& set,
                                        const ElementList& elements, bool timeoutFlag) {
  auto words = [&](std::string_view verb) {
    return std::vector<std::string_view>{verb, "element", set[0], set[1], set[2]};
  };
  if (!timeoutFlag) {
    return {{words(change == ElementChange::Add ? "add" : "delete"), elements}};
  }
  ElementList bare = elements;
  bare.suffix = {};
  ElementList once = bare;
  std::vector<bool> repeats = LaterRepeats(bare);
  if (!repeats.empty()) {
    if (bare.leftOut) {
      for (std::size_t i = 0; i < repeats.size(); ++i) {
        if ((*bare.leftOut)[i]) repeats[i] = true;
      }
    }
    once.leftOut = std::make_shared<const std::vector<bool>>(std::move(repeats));
  }
  std::vector<NftCommand> commands{{words("add"), bare}, {words("delete"), once}};
  if (change == ElementChange::Add) commands.push_back({words("add"), elements});
  return commands;
}

void ElementList::AppendText(std::string& out, std::string_view text) const {
  // The length ends at the first byte that is no digit: a text may carry its own timeout.
  std::size_t slash = text.find('/');
  std::size_t end = slash == std::string_view::npos
                        ? slash
                        : std::min(text.find_first_not_of("0123456789", slash + 1), text.size());
  if (slash != std::string_view::npos && slash + 2 < end && text[slash + 1] == '0') {
    std::size_t digits = std::min(text.find_first_not_of('0', slash + 1), end - 1);
    out.append(text.substr(0, slash + 1));
    out.append(text.substr(digits));
  } else {
    out.append(text);
  }
  out.append(suffix);
}

std::size_t EnvironmentBytes(const std::vector<std::string>& environment) {
  std::size_t bytes = sizeof(char*);
  for (const std::string& entry : environment) bytes += entry.size() + 1 + sizeof(char*);
  return bytes;
}

ArgLimits SystemArgLimits(std::size_t environmentBytes) {
  long reported = ::sysconf(_SC_ARG_MAX);
  std::size_t limit = reported > 0 ? static_cast<std::size_t>(reported) : kMaxArgument + 1;
  limit = std::min(limit, kKernelArgCap);

  std::size_t reserved = environmentBytes + kArgMargin;
  return ArgLimits{kMaxArgument, limit > reserved ? limit - reserved : 0};
}

NftInvocation BuildInvocation(const std::vector<NftCommand>& commands, const ArgLimits& limits) {
  if (auto args = buildArguments(commands, limits)) return NftInvocation{std::move(*args), {}};
  return NftInvocation{{"-f", "-"}, std::make_unique<ScriptSource>(commands)};
}

}  // namespace vyn::firewall::detail
