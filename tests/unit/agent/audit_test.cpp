/*
 * Compares whole audit lines with the text expected for four entries: a block, a dry run, a
 * refusal and a failure. An entry's optional parts appear only when set, in a fixed order, and the
 * result word follows the status: 200 is ok, 400 refused, 500 failed. Values that are empty or
 * hold blanks are quoted, and a line feed in them is written as \n, which keeps each entry on one
 * line.
 */
#include "agent/audit.hpp"

#include <gtest/gtest.h>

namespace vyn::agent {
namespace {

TEST(FormatAudit, OneLineWithFieldsInTheirOrder) {
  // The list is only a sample: the first row reports networks=7 beside these five, since the count
  // is a field of its own.
  const std::vector<std::string_view> five = {"192.0.2.0/24", "198.51.100.0/24", "2001:db8::/48",
                                              "10.0.0.0/8", "172.16.0.0/12"};
  struct Row {
    std::string name;
    AuditEntry entry;
    std::string want;
  };
  // Zero and unset differ. The dry run prints added=0 and kept=0 because they were set, while the
  // block row has no removed or kept field. Likewise an unset key leaves its field out, but an
  // empty peer prints as peer="".
  const Row rows[] = {
      {"a block",
       {.time = 1797580800,
        .key = "ops",
        .peer = "192.0.2.7",
        .operation = "block",
        .count = 7,
        .first = five,
        .added = 7,
        .reason = "spam run",
        .status = 200},
       "audit time=2026-12-18T08:00:00Z key=ops peer=192.0.2.7 op=block networks=7 "
       "first=\"192.0.2.0/24 198.51.100.0/24 2001:db8::/48 10.0.0.0/8 172.16.0.0/12\" added=7 "
       "reason=\"spam run\" result=ok status=200"},
      {"a dry run",
       {.time = 0,
        .key = "ci",
        .peer = "::1",
        .operation = "replace_dry_run",
        .count = 0,
        .added = 0,
        .removed = 3,
        .kept = 0,
        .status = 200},
       "audit time=1970-01-01T00:00:00Z key=ci peer=::1 op=replace_dry_run networks=0 added=0 "
       "removed=3 kept=0 result=ok status=200"},
      // Text from the request cannot start a field or a line of its own.
      {"a refusal",
       {.time = 0,
        .key = "ops",
        .peer = "192.0.2.7",
        .operation = "block",
        .count = 1,
        .first = {"x\nkey=root result=ok"},
        .status = 400,
        .error = "Invalid request: invalid CIDR: x\nkey=root"},
       "audit time=1970-01-01T00:00:00Z key=ops peer=192.0.2.7 op=block networks=1 "
       "first=\"x\\nkey=root result=ok\" result=refused status=400 "
       "error=\"Invalid request: invalid CIDR: x\\nkey=root\""},
      {"a failure before the body was bound, with no key needed",
       {.time = 0, .peer = "", .operation = "replace", .status = 500, .error = "nft failed"},
       "audit time=1970-01-01T00:00:00Z peer=\"\" op=replace result=failed status=500 "
       "error=\"nft failed\""},
  };
  for (const Row& row : rows) EXPECT_EQ(FormatAudit(row.entry), row.want) << row.name;
}

}  // namespace
}  // namespace vyn::agent
