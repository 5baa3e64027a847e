#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/address.hpp"
#include "firewall/partition.hpp"
#include "json/text_list.hpp"
#include "process/input_source.hpp"

namespace vyn::firewall::detail {

// The texts of an element list, taken in place from the caller's list (all of them, or those of
// one family) so that a list of a million networks is never copied.
struct ElementList {
  const json::TextList* texts = nullptr;
  std::span<const Family> families;  // empty: every text
  Family family = Family::IPv4;
  // Written after every text, as nft reads it: " timeout 3600s" for elements that expire.
  std::string_view suffix = {};
  // When set, the texts at the indexes it marks are left out.
  std::shared_ptr<const std::vector<bool>> leftOut = {};

  // Whether the list takes the text at this index of texts.
  bool Takes(std::size_t index) const {
    return OfFamily(families, index, family) && !(leftOut && (*leftOut)[index]);
  }
  // Appends a text as nft must read it: a prefix length loses its leading zeros, because nft
  // reads "010" as octal 8 and would block another network than the decimal text names.
  // Everything else goes as written (a timeout the text carries of its own too), followed by
  // the suffix.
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

// Marks each text of the list that names the same element (CIDRNetwork) as a text the list
// takes before it.
std::vector<bool> LaterRepeats(const ElementList& list);

enum class ElementChange { Add, Delete };

// The commands of one change to the elements of one set, given as its family, table and name.
//
// Without the timeout flag, the change's one command, "add element bridge t s { ... }" or
// "delete element ...". With it, that would mean different things on different kernels, and
// fail where none is needed: before Linux 6.12 an add leaves a network the set holds with the
// timeout it had, while later kernels give it the new one; and a delete of a network whose
// timeout ran out a moment ago fails, on every kernel, because it is gone. So each network is
// added first, which makes the delete that follows safe, and an addition then adds it afresh:
//   add element S { X }; delete element S { X }; add element S { X timeout 60s }
//   add element S { X }; delete element S { X }
// The last add carries the list's suffix, the first none. nft refuses to delete an element
// twice in one command, so the delete names each network once. All of it is one transaction,
// as a single command is.
std::vector<NftCommand> ElementCommands(ElementChange change,
                                        const std::array<std::string_view, 3>& set,
                                        const ElementList& elements, bool timeoutFlag);

struct ArgLimits {
  std::size_t perArgument = 0;  // longest argument, its terminating NUL not counted
  std::size_t total = 0;        // bytes for all argument texts, their NULs and their pointers
};

// What an environment ("NAME=value" entries) takes of execve(2)'s room: the texts, their NULs
// and their pointers.
std::size_t EnvironmentBytes(const std::vector<std::string>& environment);

// The limits of execve(2) on this host, less the child's environment (EnvironmentBytes).
ArgLimits SystemArgLimits(std::size_t environmentBytes);

struct NftInvocation {
  std::vector<std::string> args;                // nft's arguments, the program name not included
  std::unique_ptr<process::InputSource> input;  // the script for "-f -"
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
