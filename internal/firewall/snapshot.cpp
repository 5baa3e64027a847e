/*
 * Turns a Snapshot into JSON text and back. Encoding appends straight to one string. Decoding
 * checks the whole text as JSON first, then walks it once with a Cursor, filling the result
 * through nested callbacks that share one Reader. The callbacks cannot abort the walk, so a
 * failure is noted in the Reader and judged only after the walk, when the version and the required
 * members are checked too.
 */
#include "firewall/snapshot.hpp"

#include "firewall/reason.hpp"
#include "json/cursor.hpp"
#include "json/scan.hpp"
#include "json/writer.hpp"

namespace vyn::firewall {

namespace {

constexpr std::int64_t kVersion = 1;
constexpr std::string_view kSetNames[] = {"smtp_blocked_v4", "smtp_blocked_v6"};

using json::Cursor;

// The first failure found while walking; the walk goes on but reads nothing more into the
// result, as Cursor cannot stop inside a member.
struct Reader {
  // Once set, it is never cleared, so the whole decode fails even if later members are fine.
  std::optional<std::string> problem;

  void Fail(std::string what) {
    if (!problem) problem = std::move(what);
  }
  // Whether the value at the cursor starts with one of kinds; else skips it and says so.
  bool Expect(Cursor& c, char kind, std::string_view where, std::string_view wanted) {
    // A value's first character tells its kind, so nothing is consumed on success and the caller
    // still has to read the value. On failure the value is skipped, which lets a callback simply
    // return with the cursor past it.
    const char first = c.Next();
    // The kind '-' stands for numbers as a whole, so a value starting with 7 passes as well as one
    // starting with -.
    const bool number = kind == '-' && (first == '-' || (first >= '0' && first <= '9'));
    if (first == kind || number) return true;
    Fail(std::string(where) + " is " + json::KindName(first) + ", not " + std::string(wanted));
    c.SkipValue();
    return false;
  }
  std::optional<std::int64_t> Integer(Cursor& c, std::string_view where) {
    if (!Expect(c, '-', where, "a whole number")) return std::nullopt;
    std::optional<std::int64_t> value = json::IntegerLiteral(c.ReadNumber());
    if (!value) Fail(std::string(where) + " is not a whole number");
    return value;
  }
};

bool takesText(Family family, std::string_view cidr) {
  std::optional<Family> of = CIDRFamily(cidr);
  if (!of) return false;
  // The IPv6 set takes IPv4-mapped addresses too, written as IPv6; the IPv4 set only dotted ones.
  const bool colon = cidr.find(':') != std::string_view::npos;
  return family == Family::IPv4 ? *of == Family::IPv4 && !colon : colon;
}

void readEntries(Reader& r, Cursor& c, Family family, std::string_view set,
                 std::vector<SnapshotEntry>& out) {
  if (!r.Expect(c, '[', set, "an array")) return;
  std::size_t index = 0;
  c.ForEachElement([&](Cursor& e) {
    // The index counts every element, bad ones included, so a message such as "smtp_blocked_v4[2]"
    // points at the third element of the array.
    const std::string where = std::string(set) + "[" + std::to_string(index++) + "]";
    if (!r.Expect(e, '{', where, "an object")) return;
    SnapshotEntry entry;
    bool hasCIDR = false;
    e.ForEachMember([&](std::string_view name, Cursor& m) {
      if (name == "cidr") {
        if (r.Expect(m, '"', where + ".cidr", "a string")) {
          entry.cidr = m.ReadString();
          hasCIDR = true;
        }
      } else if (name == "reason") {
        // Only null starts with n in checked JSON. It counts as no reason, the same as leaving the
        // member out.
        if (m.Next() == 'n') {
          m.SkipValue();
        } else if (r.Expect(m, '"', where + ".reason", "a string")) {
          entry.reason = m.ReadString();
        }
      } else if (name == "expires_at") {
        if (m.Next() == 'n') {
          m.SkipValue();
        } else {
          // A bad number leaves expiresAt empty, which would read as a permanent block, but the
          // noted problem keeps the entry out and fails the snapshot.
          entry.expiresAt = r.Integer(m, where + ".expires_at");
        }
      } else {
        m.SkipValue();
      }
    });
    // A cidr of the wrong kind lands here as well, but its own message was noted first and is the
    // one kept.
    if (!hasCIDR) {
      r.Fail(where + " has no cidr");
    } else if (!takesText(family, entry.cidr)) {
      r.Fail(where + ": \"" + entry.cidr + "\" is no " +
             (family == Family::IPv4 ? "IPv4" : "IPv6") + " network");
    } else if (entry.reason && !IsReason(*entry.reason)) {
      // It goes to nft as written: the rule for a request's reason holds for a file's too.
      r.Fail(where + ".reason is no reason nft can keep");
    } else if (!r.problem) {
      out.push_back(std::move(entry));
    }
  });
}

}  // namespace

std::string EncodeSnapshot(const Snapshot& snapshot) {
  std::size_t entries = snapshot.sets[0].size() + snapshot.sets[1].size();
  std::string out;
  // Only a starting size, 64096 bytes for 1000 entries; the string grows if the entries are
  // longer.
  out.reserve(96 + entries * 64);
  out += "{\"version\":" + std::to_string(kVersion) +
         ",\"written_at\":" + std::to_string(snapshot.writtenAt) + ",\"sets\":{";
  for (std::size_t s = 0; s < 2; ++s) {
    out += s == 0 ? "\n" : ",\n";
    json::AppendQuoted(out, kSetNames[s]);
    out += ":[";
    bool first = true;
    for (const SnapshotEntry& entry : snapshot.sets[s]) {
      // The line break comes before each entry and not after it, so an empty set stays "[]" and no
      // comma trails the last entry.
      out += first ? "\n{\"cidr\":" : ",\n{\"cidr\":";
      first = false;
      json::AppendQuoted(out, entry.cidr);
      if (entry.expiresAt) out += ",\"expires_at\":" + std::to_string(*entry.expiresAt);
      if (entry.reason) {
        out += ",\"reason\":";
        json::AppendQuoted(out, *entry.reason);
      }
      out += '}';
    }
    out += ']';
  }
  out += "}}\n";
  return out;
}

Result<Snapshot> DecodeSnapshot(std::string_view text) {
  if (Status err = json::CheckDocument(text)) return Error::Wrap("not a JSON document: ", *err);
  Reader r;
  Snapshot snapshot;
  std::optional<std::int64_t> version, writtenAt;
  // Tells a set that is present but empty from one that is absent; only the second is an error.
  std::array<bool, 2> seen{};
  Cursor c(text);
  if (!r.Expect(c, '{', "the document", "an object")) return Error(*r.problem);
  c.ForEachMember([&](std::string_view name, Cursor& m) {
    if (name == "version") {
      version = r.Integer(m, "version");
    } else if (name == "written_at") {
      writtenAt = r.Integer(m, "written_at");
    } else if (name == "sets") {
      if (!r.Expect(m, '{', "sets", "an object")) return;
      m.ForEachMember([&](std::string_view set, Cursor& s) {
        for (std::size_t i = 0; i < 2; ++i) {
          if (set != kSetNames[i]) continue;
          seen[i] = true;
          // If a set's name comes twice, the last array replaces the first instead of adding to
          // it, though a problem noted in the first still fails the snapshot.
          snapshot.sets[i].clear();
          readEntries(r, s, i == 0 ? Family::IPv4 : Family::IPv6, set, snapshot.sets[i]);
          return;
        }
        s.SkipValue();
      });
    } else {
      m.SkipValue();
    }
  });
  // Another version may be laid out otherwise: that, not what this reading makes of it, is
  // the reason to give.
  if (version && *version != kVersion) {
    return Error("version " + std::to_string(*version) + " is not known");
  }
  // Comes before the checks for absent members: a version of the wrong kind also leaves version
  // empty, and its own message says more than "no version".
  if (r.problem) return Error(*r.problem);
  if (!version) return Error("no version");
  if (!writtenAt) return Error("no written_at");
  for (std::size_t i = 0; i < 2; ++i) {
    if (!seen[i]) return Error("no set " + std::string(kSetNames[i]));
  }
  snapshot.writtenAt = *writtenAt;
  return snapshot;
}

}  // namespace vyn::firewall
