#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/address.hpp"
#include "firewall/input_source.hpp"
#include "firewall/partition.hpp"
#include "json/text_list.hpp"

namespace vyn::firewall::detail {

// The texts of an element list, taken in place from the caller's list (all of them, or those of
// one family) so that a list of a million networks is never copied.
struct ElementList {
  const json::TextList* texts = nullptr;
  std::span<const Family> families;  // empty: every text
  Family family = Family::IPv4;
  // Written after every text, as nft reads it: " timeout 3600s" for elements that expire.
  std::string_view suffix = {};

  // Whether the list takes the text at this index of texts.
  bool Takes(std::size_t index) const { return OfFamily(families, index, family); }
  // Appends a text as nft must read it: a prefix length loses its leading zeros, because nft
  // reads "010" as octal 8 and would block another network than the decimal text names.
  // Everything else goes as written, followed by the suffix.
  void AppendText(std::string& out, std::string_view text) const;

  // Calls f with each text it takes, as nft must read it.
  template <class F>
  void ForEach(F&& f) const {
    std::string scratch;
    std::size_t index = 0;
    for (std::string_view text : *texts) {
      if (Takes(index++)) {
        scratch.clear();
        AppendText(scratch, text);
        f(std::string_view(scratch));
      }
    }
  }
};

// One nft command: its words, then optionally an element list "{ a, b }".
struct NftCommand {
  std::vector<std::string_view> words;
  std::optional<ElementList> elements;
};

struct ArgLimits {
  std::size_t perArgument = 0;  // longest argument, its terminating NUL not counted
  std::size_t total = 0;        // bytes for all argument texts, their NULs and their pointers
};

// The limits of execve(2) on this host, less the environment that the child inherits.
ArgLimits SystemArgLimits();

struct NftInvocation {
  std::vector<std::string> args;       // nft's arguments, the program name not included
  std::unique_ptr<InputSource> input;  // the script for "-f -"
};

// Builds one nft run that holds all commands, so that the kernel applies them as one
// transaction. Commands go on the command line, separated by ";", with an element list longer
// than one argument spread over several at ", " boundaries (nft joins its arguments with blanks,
// so the text reads the same). When the command line would exceed limits.total, the commands are
// handed to "-f -" on standard input instead, one per line; a long element list there is broken
// into lines as well, which nft reads the same and which keeps its diagnostics, which quote the
// whole offending line, short. The script is made as nft reads it, from the commands' lists,
// which must outlive the run.
NftInvocation BuildInvocation(const std::vector<NftCommand>& commands, const ArgLimits& limits);

}  // namespace vyn::firewall::detail
