#!/usr/bin/env bash
# Cost of the agent's real-nft path against running nft by hand: small additions, a large
# listing, and a replacement of a million networks. A report, not a test: exits 0 whether or
# not the targets are met.
#
# Everything (ruleset, agent, nft, curl) runs inside a private network namespace of its own, so
# the host's firewall is never touched and no traffic leaves that namespace's loopback.
#
#   BENCH_POST_ROUNDS (30)      rounds of the addition comparison
#   BENCH_POST_SIZE (10)        networks per family in each addition
#   BENCH_LIST_SIZE (25000)     networks per family loaded for the listing comparison
#   BENCH_LIST_ROUNDS (7)       listings per side
#   BENCH_SYNC_SIZE (1000000)   IPv4 networks in the replacement (0 skips it)
#   BENCH_NFT_PORT (18090)      agent port inside the namespace
#   BENCH_NO_BUILD=1            use the existing release binary as it is
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

POST_ROUNDS=${BENCH_POST_ROUNDS:-30}
POST_SIZE=${BENCH_POST_SIZE:-10}
LIST_SIZE=${BENCH_LIST_SIZE:-25000}
LIST_ROUNDS=${BENCH_LIST_ROUNDS:-7}
SYNC_SIZE=${BENCH_SYNC_SIZE:-1000000}
PORT=${BENCH_NFT_PORT:-18090}
AGENT=$PWD/build/release/cmd/firewall-agent/vyn-firewall-agent
TABLE=(bridge vyn_firewall)
SET4=smtp_blocked_v4
SET6=smtp_blocked_v6
TARGET_POST_OVERHEAD_US=1000
TARGET_LIST_RATIO=1.10
TARGET_SYNC_HWM_KIB=$((256 * 1024))

die() { echo "bench: $*" >&2; exit 1; }

if [[ -z ${VYN_BENCH_NFT_NETNS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root (nft and network namespaces need it)"
  for v in POST_ROUNDS POST_SIZE LIST_SIZE LIST_ROUNDS SYNC_SIZE PORT; do
    [[ ${!v} =~ ^[0-9]+$ ]] || die "$v must be a whole number, not '${!v}'"
  done
  ((POST_ROUNDS > 0 && LIST_ROUNDS > 0)) || die "round counts must be positive"
  ((POST_SIZE <= 65536 && LIST_SIZE <= 1048576 && SYNC_SIZE <= 4194304)) ||
    die "sizes beyond the generated address ranges"
  bash scripts/install-deps.sh
  if [[ ${BENCH_NO_BUILD:-} != 1 ]]; then
    log=$(mktemp /tmp/vyn-bench-nft-build.XXXXXX)
    if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYN_TESTS=OFF &&
      cmake --build build/release --target vyn-firewall-agent; } >"$log" 2>&1; then
      tail -30 "$log"
      rm -f "$log"
      die "release build failed"
    fi
    rm -f "$log"
  fi
  [[ -x $AGENT ]] || die "no agent binary at $AGENT"
  export VYN_BENCH_NFT_NETNS=1
  exec unshare -n -- "$0" "$@"
fi

# From here on: inside the private namespace.
[[ -z $(nft list tables 2>/dev/null) ]] || die "namespace is not empty; refusing to go on"
ip link set lo up
nft -f tests/support/ruleset.nft

TMP=$(mktemp -d /tmp/vyn-bench-nft.XXXXXX)
AGENT_PID=""
stop_agent() {
  [[ -n $AGENT_PID ]] || return 0
  kill -TERM "$AGENT_PID" 2>/dev/null || true
  for _ in $(seq 150); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null || true
  AGENT_PID=""
}
cleanup() {
  trap - EXIT INT TERM
  stop_agent
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------------------------
# Helpers

# Microseconds from bash's own clock into the named variable. Neither a process nor a subshell
# is started to read it, so the only process starts inside a timed span are those of the
# command being timed.
stamp() { local t=$EPOCHREALTIME; printf -v "$1" '%s' "${t//[!0-9]/}"; }

median() {  # file with one number a line
  sort -n "$1" | awk '{v[NR] = $1} END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ms() { awk -v u="$1" 'BEGIN { printf "%.3f", u / 1000 }'; }
sec() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000000 }'; }
secs_to_us() { awk -v s="$1" 'BEGIN { printf "%.0f", s * 1000000 }'; }

flush_sets() { nft flush set "${TABLE[@]}" "$SET4" \; flush set "${TABLE[@]}" "$SET6"; }

# Networks of each family, numbered from an offset so that different lists never overlap:
# consecutive /24s from 1.0.0.0 and consecutive /64s in 2001:db8::/32.
gen_v4() { awk -v n="$1" -v o="${2:-0}" 'BEGIN { for (i = o; i < o + n; i++)
  printf "%d.%d.%d.0/24\n", 1 + int(i / 65536), int(i / 256) % 256, i % 256 }'; }
gen_v6() { awk -v n="$1" -v o="${2:-0}" 'BEGIN { for (i = o; i < o + n; i++)
  printf "2001:db8:%x:%x::/64\n", int(i / 65536), i % 65536 }'; }

json_body() {  # files of networks...
  cat "$@" | awk 'BEGIN { printf "{\"cidrs\":[" }
    { printf "%s\"%s\"", (NR > 1 ? "," : ""), $0 }
    END { print "]}" }'
}

nft_list_arg() { paste -sd, "$1" | sed 's/,/, /g; s/^/{ /; s/$/ }/'; }

URL=http://127.0.0.1:$PORT
AUTH=(-H "Authorization: Bearer bench")
CURL_CODE="" CURL_TOTAL="" CURL_WALL=""
# One request in its own curl process, timed by the same clock as the bare nft runs.
request() {  # method path body-file|"" out-file [max-time]
  local args=(-s -o "$4" -w '%{http_code} %{time_total}' --max-time "${5:-60}" -X "$1" "${AUTH[@]}")
  [[ -n $3 ]] && args+=(-H 'Content-Type: application/json' --data-binary "@$3")
  local t0 t1 w
  stamp t0
  w=$(curl "${args[@]}" "$URL$2") || true
  stamp t1
  CURL_WALL=$((t1 - t0))
  CURL_CODE=${w%% *}
  CURL_TOTAL=$(secs_to_us "${w##* }")
}
expect_ok() {  # what
  [[ $CURL_CODE == 200 ]] && return
  echo "bench: $1 answered HTTP $CURL_CODE:" >&2
  head -c 600 "$TMP/answer" >&2 || true
  echo >&2
  die "$1 failed"
}

hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$AGENT_PID/status"; }
# CPU time of a process itself and of the children it has reaped, in microseconds, into the
# named variable: what the wall time alone cannot split. Read without starting a process, so
# that reading it from this shell adds nothing to this shell's own children. The name in
# parentheses may hold spaces, hence the cut at the last ")".
TICK_US=$((1000000 / $(getconf CLK_TCK)))
cpu_of() {  # pid variable
  local line f
  read -r line <"/proc/$1/stat"
  read -ra f <<<"${line##*) }"
  printf -v "$2" '%s %s' $(((f[11] + f[12]) * TICK_US)) $(((f[13] + f[14]) * TICK_US))
}
cpu_delta() {  # "self children" before, after -> sets CPU_SELF CPU_KIDS
  local a=($1) b=($2)
  CPU_SELF=$((b[0] - a[0]))
  CPU_KIDS=$((b[1] - a[1]))
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$AGENT_PID/status"; }

ROWS=()
row() {  # measure agent bare target verdict
  ROWS+=("$(printf '%-44s %14s %14s %16s  %s' "$@")")
}
order() { if (($1 % 2)); then echo bare agent; else echo agent bare; fi; }
verdict() { if (($1)); then echo "target met"; else echo "target missed"; fi; }

# ---------------------------------------------------------------------------------------------
# Agent

mkdir "$TMP/cwd"  # empty, so no .env is read
(cd "$TMP/cwd" && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin API_KEY=bench \
  API_HOST=127.0.0.1 API_PORT="$PORT" "$AGENT" >"$TMP/agent.out" 2>"$TMP/agent.err") &
AGENT_PID=$!
for _ in $(seq 100); do
  kill -0 "$AGENT_PID" 2>/dev/null || { cat "$TMP/agent.err" >&2; die "agent exited on start"; }
  curl -s -o /dev/null --max-time 1 "$URL/api/health" && break
  sleep 0.1
done
request GET /api/health "" "$TMP/answer"
expect_ok "health check"
[[ $(readlink "/proc/$AGENT_PID/exe") == "$AGENT" ]] || die "pid $AGENT_PID is not the agent"

echo "bench: agent $AGENT (pid $AGENT_PID) on $URL in a private network namespace" >&2

# ---------------------------------------------------------------------------------------------
# 1. Small additions: one POST against the two nft runs it stands for.

gen_v4 "$POST_SIZE" 0 >"$TMP/post4"
gen_v6 "$POST_SIZE" 0 >"$TMP/post6"
json_body "$TMP/post4" "$TMP/post6" >"$TMP/post.json"
# The same argument shape the agent hands nft for short lists: the braces in one argument.
POST4_ARG=$(nft_list_arg "$TMP/post4")
POST6_ARG=$(nft_list_arg "$TMP/post6")

bare_add() {
  ((POST_SIZE == 0)) || nft add element "${TABLE[@]}" "$SET4" "$POST4_ARG"
  ((POST_SIZE == 0)) || nft add element "${TABLE[@]}" "$SET6" "$POST6_ARG"
}
agent_add() {
  request POST /api/smtp/block "$TMP/post.json" "$TMP/answer"
  expect_ok "POST /api/smtp/block"
}
# What a bare round trip costs the client: curl's own start plus one HTTP exchange with no nft.
: >"$TMP/health.wall"
: >"$TMP/health.total"
: >"$TMP/post.wall"
: >"$TMP/post.total"
: >"$TMP/bare.wall"

flush_sets; agent_add; flush_sets; bare_add  # warm-up: page cache, nft's first netlink setup
for ((r = 0; r < POST_ROUNDS; r++)); do
  # Alternating the order keeps a drift over the run from favouring one side.
  for side in $(order "$r"); do
    flush_sets
    if [[ $side == agent ]]; then
      agent_add
      echo "$CURL_WALL" >>"$TMP/post.wall"
      echo "$CURL_TOTAL" >>"$TMP/post.total"
    else
      stamp t0; bare_add; stamp t1
      echo $((t1 - t0)) >>"$TMP/bare.wall"
    fi
  done
  request GET /api/health "" "$TMP/answer"
  expect_ok "health check"
  echo "$CURL_WALL" >>"$TMP/health.wall"
  echo "$CURL_TOTAL" >>"$TMP/health.total"
done
count=$(nft -j list set "${TABLE[@]}" "$SET4" | grep -o '"prefix"' | wc -l || true)
((count == POST_SIZE)) || die "after the additions $SET4 holds $count networks, not $POST_SIZE"

post_wall=$(median "$TMP/post.wall")
post_total=$(median "$TMP/post.total")
bare_wall=$(median "$TMP/bare.wall")
health_wall=$(median "$TMP/health.wall")
health_total=$(median "$TMP/health.total")
over_wall=$((post_wall - bare_wall))
over_total=$((post_total - bare_wall))
# curl's own process start, which no server can save, is what a health request costs beyond
# its transfer; taking it out leaves what the agent adds.
client_start=$((health_wall - health_total))
over_net=$((post_wall - client_start - bare_wall))

# ---------------------------------------------------------------------------------------------
# 2. Listing a large pair of sets: one GET against the two nft listings it stands for.

flush_sets
gen_v4 "$LIST_SIZE" 0 >"$TMP/list4"
gen_v6 "$LIST_SIZE" 0 >"$TMP/list6"
json_body "$TMP/list4" "$TMP/list6" >"$TMP/list.json"
request PUT /api/smtp/blocked "$TMP/list.json" "$TMP/answer" 300
expect_ok "PUT /api/smtp/blocked ($((2 * LIST_SIZE)) networks)"
list_put_wall=$CURL_WALL

bare_list() {
  nft -j list set "${TABLE[@]}" "$SET4" >"$TMP/bare4.out"
  nft -j list set "${TABLE[@]}" "$SET6" >"$TMP/bare6.out"
}
: >"$TMP/get.wall"
: >"$TMP/get.total"
: >"$TMP/lbare.wall"
request GET /api/smtp/blocked "" "$TMP/answer" 300; bare_list  # warm-up
cpu_of "$AGENT_PID" get_cpu_before
bare_cpu=0
for ((r = 0; r < LIST_ROUNDS; r++)); do
  for side in $(order "$r"); do
    if [[ $side == agent ]]; then
      request GET /api/smtp/blocked "" "$TMP/answer" 300
      expect_ok "GET /api/smtp/blocked"
      echo "$CURL_WALL" >>"$TMP/get.wall"
      echo "$CURL_TOTAL" >>"$TMP/get.total"
    else
      cpu_of $$ c0
      stamp t0; bare_list; stamp t1
      cpu_of $$ c1
      cpu_delta "$c0" "$c1"
      echo $((t1 - t0)) >>"$TMP/lbare.wall"
      bare_cpu=$((bare_cpu + CPU_KIDS))
    fi
  done
done
cpu_of "$AGENT_PID" get_cpu_after
cpu_delta "$get_cpu_before" "$get_cpu_after"
get_cpu_self=$((CPU_SELF / LIST_ROUNDS))
get_cpu_kids=$((CPU_KIDS / LIST_ROUNDS))
lbare_cpu=$((bare_cpu / LIST_ROUNDS))
listed=$(tr -cd / <"$TMP/answer" | wc -c)
((listed == 2 * LIST_SIZE)) || die "GET listed $listed networks, not $((2 * LIST_SIZE))"
get_bytes=$(wc -c <"$TMP/answer")
nft_bytes=$(($(wc -c <"$TMP/bare4.out") + $(wc -c <"$TMP/bare6.out")))

get_wall=$(median "$TMP/get.wall")
get_total=$(median "$TMP/get.total")
lbare_wall=$(median "$TMP/lbare.wall")
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
list_ratio=$(ratio_of "$get_wall" "$lbare_wall")
list_ratio_total=$(ratio_of "$get_total" "$lbare_wall")
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

# ---------------------------------------------------------------------------------------------
# 3. Replacing both sets with a million networks.

sync_done=0
if ((SYNC_SIZE > 0)); then
  gen_v4 "$SYNC_SIZE" 0 >"$TMP/sync4"
  json_body "$TMP/sync4" >"$TMP/sync.json"
  sync_body_bytes=$(wc -c <"$TMP/sync.json")
  # nft alone on the same transaction, from the same starting contents, for how much of the
  # agent's wall time is nft's own. Twice: as a file with one network a line, and in the shape
  # the agent feeds nft for lists too long for arguments (lines of about 4 KiB on standard
  # input), since nft reading standard input may be slower than reading a named file.
  head="flush set ${TABLE[*]} $SET4"$'\n'"flush set ${TABLE[*]} $SET6"
  { echo "$head"; echo "add element ${TABLE[*]} $SET4 {"; sed '$!s/$/,/' "$TMP/sync4"; echo "}"
  } >"$TMP/sync.nft"
  { echo "$head"; awk -v w="add element ${TABLE[*]} $SET4 { " '
      NR == 1 { printf "%s", w; n = 0 }
      NR > 1 { if (n >= 4096) { printf ",\n"; n = 0 } else { printf ", "; n += 2 } }
      { printf "%s", $0; n += length($0) }
      END { print " }" }' "$TMP/sync4"
  } >"$TMP/sync-stdin.nft"
  rm -f "$TMP/sync4"
  bare_sync() {  # file, "file" or "stdin"; sets SYNC_BARE (us) and SYNC_MEM (KiB, or empty)
    local run=(nft -f "$1") t0 t1
    [[ $2 == stdin ]] && run=(nft -f -)
    [[ -x /usr/bin/time ]] && run=(/usr/bin/time -f %M -o "$TMP/nft.mem" "${run[@]}")
    stamp t0
    "${run[@]}" <"$1"
    stamp t1
    SYNC_BARE=$((t1 - t0))
    SYNC_MEM=""
    [[ -x /usr/bin/time ]] && SYNC_MEM=$(tail -1 "$TMP/nft.mem")
    # Back to the starting contents for whatever runs next.
    request PUT /api/smtp/blocked "$TMP/list.json" "$TMP/answer" 600
    expect_ok "PUT /api/smtp/blocked (restoring $((2 * LIST_SIZE)) networks)"
  }
  bare_sync "$TMP/sync.nft" file
  sync_bare_file=$SYNC_BARE
  nft_mem=$SYNC_MEM
  bare_sync "$TMP/sync-stdin.nft" stdin
  sync_bare_stdin=$SYNC_BARE
  nft_mem_stdin=$SYNC_MEM
  rm -f "$TMP/sync.nft" "$TMP/sync-stdin.nft"

  hwm_before=$(hwm_kib)
  cpu_of "$AGENT_PID" sync_cpu_before
  request PUT /api/smtp/blocked "$TMP/sync.json" "$TMP/answer" 1800
  expect_ok "PUT /api/smtp/blocked ($SYNC_SIZE networks)"
  sync_wall=$CURL_WALL
  sync_total=$CURL_TOTAL
  hwm_after=$(hwm_kib)
  cpu_of "$AGENT_PID" sync_cpu_after
  cpu_delta "$sync_cpu_before" "$sync_cpu_after"
  rss_after=$(rss_kib)
  grep -q "\"ipv4_count\":$SYNC_SIZE," "$TMP/answer" ||
    die "unexpected answer: $(head -c 300 "$TMP/answer")"
  rm -f "$TMP/sync.json"
  sync_done=1
fi

stop_agent

# ---------------------------------------------------------------------------------------------
# Report

row "measure (median unless said)" "agent" "bare nft" "target" "verdict"
row "POST $POST_SIZE+$POST_SIZE nets, ms (wall)" "$(ms "$post_wall")" "$(ms "$bare_wall")" "" ""
row "  overhead, ms (wall - wall)" "$(ms "$over_wall")" "" "< 1.000" \
  "$(verdict $((over_wall < TARGET_POST_OVERHEAD_US)))"
row "  overhead, ms (wall - curl start - wall)" "$(ms "$over_net")" "" "< 1.000" \
  "$(verdict $((over_net < TARGET_POST_OVERHEAD_US)))"
row "  curl time_total, ms" "$(ms "$post_total")" "" "" ""
row "  overhead, ms (time_total - wall)" "$(ms "$over_total")" "" "< 1.000" \
  "$(verdict $((over_total < TARGET_POST_OVERHEAD_US)))"
row "  health GET, ms (wall / time_total)" "$(ms "$health_wall")/$(ms "$health_total")" "" "" ""
row "GET $LIST_SIZE+$LIST_SIZE nets, ms (wall)" "$(ms "$get_wall")" "$(ms "$lbare_wall")" "" ""
row "  ratio (wall / wall)" "${list_ratio}x" "" "<= ${TARGET_LIST_RATIO}x" \
  "$(verdict "$(le "$list_ratio" "$TARGET_LIST_RATIO" && echo 1 || echo 0)")"
row "  curl time_total, ms" "$(ms "$get_total")" "" "" ""
row "  ratio (time_total / wall)" "${list_ratio_total}x" "" "<= ${TARGET_LIST_RATIO}x" \
  "$(verdict "$(le "$list_ratio_total" "$TARGET_LIST_RATIO" && echo 1 || echo 0)")"
row "  output bytes (agent JSON / nft -j)" "$get_bytes" "$nft_bytes" "" ""
row "  CPU per GET, ms (agent itself / its nfts)" \
  "$(ms "$get_cpu_self")/$(ms "$get_cpu_kids")" "$(ms "$lbare_cpu")" "" ""
if ((sync_done)); then
  row "PUT $SYNC_SIZE IPv4 nets, s (wall)" "$(sec "$sync_wall")" "$(sec "$sync_bare_stdin")" "" ""
  row "  bare nft -f FILE, one network a line, s" "" "$(sec "$sync_bare_file")" "" ""
  row "  curl time_total, s" "$(sec "$sync_total")" "" "" ""
  row "  CPU, s (agent itself / its nft)" "$(sec "$CPU_SELF")/$(sec "$CPU_KIDS")" "" "" ""
  row "  agent VmHWM after, MiB" "$((hwm_after / 1024))" "" "< 256" \
    "$(verdict $((hwm_after < TARGET_SYNC_HWM_KIB)))"
  row "  agent VmHWM before / VmRSS after, MiB" \
    "$((hwm_before / 1024))/$((rss_after / 1024))" "" "" ""
  [[ -n $nft_mem ]] && row "  nft peak RSS (stdin / FILE), MiB" "" \
    "$((nft_mem_stdin / 1024))/$((nft_mem / 1024))" "" ""
fi

cat <<EOF

vyn-firewall-agent, real nft $(nft --version | awk '{print $2}'), kernel $(uname -r), $(nproc) CPUs
Method: every request is one curl process; wall = bash's \$EPOCHREALTIME read around that curl
process and around the bare nft process(es), so both sides include their process starts.
"curl start" = median(health wall) - median(health time_total), curl's fixed client cost.
POST: $POST_ROUNDS rounds, both sets flushed before each side, order alternating; bare = two
  'nft add element' runs (one per family, braces in one argument, as the agent does).
GET: $((2 * LIST_SIZE)) networks ($LIST_SIZE IPv4 /24 + $LIST_SIZE IPv6 /64) loaded by one PUT
  ($(ms "$list_put_wall") ms); $LIST_ROUNDS listings per side; bare = two 'nft -j list set' runs
  to a file. CPU: utime+stime of the agent and of its reaped nft children, /proc/<pid>/stat.
EOF
if ((sync_done)); then
  cat <<EOF
PUT: $SYNC_SIZE distinct IPv4 /24s (body $((sync_body_bytes / 1024)) KiB) into sets holding the
  listing data, each side from that same start; bare = 'nft -f -' fed the same flush+add
  transaction in the agent's shape (and 'nft -f FILE' of it, one network a line); VmHWM
  read from /proc/<agent pid>/status right after the answer.
EOF
fi
echo
printf '%s\n' "${ROWS[@]}"
