#include "firewall/nft_batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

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

struct ListSize {
  std::size_t count = 0;
  std::size_t bytes = 0;  // of the texts alone
  std::size_t longest = 0;
};

ListSize measure(const ElementList& list) {
  ListSize size;
  list.ForEach([&](std::string_view text) {
    ++size.count;
    size.bytes += text.size();
    size.longest = std::max(size.longest, text.size());
  });
  return size;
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
    if (measure(*command.elements).longest + 4 > limits.perArgument) return std::nullopt;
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

std::string buildScript(const std::vector<NftCommand>& commands) {
  std::size_t total = 0;
  for (const NftCommand& command : commands) {
    for (std::string_view word : command.words) total += word.size() + 1;
    if (command.elements) {
      ListSize size = measure(*command.elements);
      total += size.bytes + 2 * size.count + 4;
    }
  }

  std::string script;
  script.reserve(total);
  for (const NftCommand& command : commands) {
    for (std::size_t w = 0; w < command.words.size(); ++w) {
      if (w > 0) script += ' ';
      script += command.words[w];
    }
    if (command.elements) {
      script += " { ";
      std::size_t lineStart = script.size();
      bool first = true;
      command.elements->ForEach([&](std::string_view text) {
        if (!first) {
          if (script.size() - lineStart >= kScriptLine) {
            script += ",\n";
            lineStart = script.size();
          } else {
            script += ", ";
          }
        }
        script += text;
        first = false;
      });
      script += " }";
    }
    script += '\n';
  }
  return script;
}

}  // namespace

ArgLimits SystemArgLimits() {
  long reported = ::sysconf(_SC_ARG_MAX);
  std::size_t limit = reported > 0 ? static_cast<std::size_t>(reported) : kMaxArgument + 1;
  limit = std::min(limit, kKernelArgCap);

  std::size_t environment = sizeof(char*);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment += std::strlen(*entry) + 1 + sizeof(char*);
  }
  std::size_t reserved = environment + kArgMargin;
  return ArgLimits{kMaxArgument, limit > reserved ? limit - reserved : 0};
}

NftInvocation BuildInvocation(const std::vector<NftCommand>& commands, const ArgLimits& limits) {
  if (auto args = buildArguments(commands, limits)) return NftInvocation{std::move(*args), {}};
  return NftInvocation{{"-f", "-"}, buildScript(commands)};
}

}  // namespace vyn::firewall::detail
