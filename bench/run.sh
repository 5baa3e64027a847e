#!/usr/bin/env bash
# Every benchmark of the agent in one run, reported as one table. A report, not a test: exits 0
# whether or not a figure reaches its target, non-zero only when a step cannot be run.
#
# Everything (ruleset, agent, nginx, nft, the clients) runs inside a private network namespace
# of its own, so the host's firewall is never touched and no traffic leaves that namespace's
# loopback. Where a row compares the agent with something else (nginx, nft run by hand), both
# are measured in the same run, in alternating order round after round, and the figure is the
# median over the rounds (of the per-round ratios, for request rates), so that a machine whose
# speed drifts (other work on the same cores) shifts both sides alike.
#
# Rows:
#   1  GET /api/health over HTTP/1.1, agent (VYN_THREADS=1) vs nginx (one worker), wrk
#   2  the same over HTTP/2 (TLS with ALPN, as the agent offers it), h2load
#   3  POST /api/smtp/block of a few networks vs the same 'nft add element' runs by hand
#   4  GET /api/smtp/blocked of LIST_SIZE networks vs two 'nft -j list set' runs
#   5  PUT /api/smtp/blocked of SYNC_SIZE networks vs 'nft -f -' of the same transaction,
#      and the agent's peak memory (VmHWM)
#   6  IDLE_CONNS idle keep-alive connections: the agent's memory, and one health request
#   7  the agent's memory idle and after REQUESTS health requests
#   8  H2LIST_STREAMS listings of an H2LIST_SIZE-network set at once over one HTTP/2
#      connection: answered within H2LIST_TIMEOUT, peak memory, nft runs started (counted by
#      an 'nft' wrapper first on the agent's PATH). The agent runs under a memory guard
#      (BENCH_MEM_MAX for it and its nft runs together, where cgroups allow) so this row
#      cannot take the machine down.
#   9  a mixed load of MIXED_CLIENTS clients (block, unblock, list, replace) for
#      MIXED_DURATION seconds, then a check that the sets hold what the answers imply.
#      Design (bench/mixed_load.py has the details): each client owns a disjoint range of
#      networks, blocks only networks it does not know to be present and unblocks only ones
#      it knows to be present, one request at a time, so its model of its own range is exact.
#      One designated client replaces both sets every MIXED_PUT_INTERVAL seconds with one
#      known list (a reserved range no client owns plus the first few networks of every
#      range); a writer-preferring read-write lock in the load orders each replacement
#      against all other requests (they run concurrently under the read lock, the replacement
#      alone under the write lock), and every client's model is reset from that list when it
#      is answered. Listings run under the read lock too, so each one is checked against the
#      model of its client's range. A failed request leaves its networks unknown (allowed
#      either way, and counted). At the end 'nft -j list set' must show every known network
#      as its model says and nothing else.
#  10  GET /api/health with a scrape of /api/metrics every second against none (one event
#      loop, rounds alternating): counting must not show in the throughput.
#  11  a conditional PUT (If-Match) of COND_SIZE networks against an unconditional one, each
#      from the same start: the check should cost about one listing more.
#  12  a PUT of COND_SIZE networks that expire ("timeout") against the same PUT without: the
#      look at the sets' flags first should cost one structure listing, a few milliseconds.
#  13  TLS 1.3 handshakes one after another (TLS_HANDSHAKES per group): the agent's CPU per
#      handshake with the client offering only X25519, P-256 or ffdhe8192. The finite-field
#      group is refused, so its row shows what a refusal costs rather than a handshake.
#  15  GET /api/health and GET /api/smtp/blocked (empty sets) with the key, HTTP/1.1, one event
#      loop: 100 more keys in API_KEYS_FILE against API_KEY alone, rounds alternating; the key
#      check should not show.
#  14  a snapshot of SNAP_SIZE IPv4 networks (every fourth expiring): the agent's own part of a
#      write (encoding and the atomic, synced file write; nft's listing is apart) and of a
#      restore's reading, timed by build/release/bench/vyn-snapshot-bench; then
#      'vyn-firewall-agent --restore-sets' into empty sets against 'nft -f' of the same
#      elements with the same timeouts.
#  16  GET /api/smtp/lookup of one address, blocked and not, with 10 networks in the set and
#      with LOOKUP_SIZE; beside it the same 'nft get element' by hand, and 'nft -j list set' of
#      the same set (what a listing and a search of one's own would start from).
#
# Settings (environment; BENCH_QUICK=1 shrinks every size so that the whole table takes about
# two minutes; the quick value follows the slash):
#   BENCH_ROUNDS (5/3)               rounds of rows 1 and 2, each side measured once a round
#   BENCH_DURATION (10/2)            seconds of each measured wrk or h2load run (rows 1, 2)
#   BENCH_WARMUP (2/1)               seconds of warm-up before each of them
#   BENCH_CONNS (64)                 wrk connections (rows 1, 7)
#   BENCH_H2_CONNS (16), BENCH_H2_STREAMS (8)   h2load connections and streams each (row 2)
#   BENCH_POST_ROUNDS (30/10), BENCH_POST_SIZE (10/5)   row 3: rounds, networks per family
#   BENCH_LIST_SIZE (50000/5000), BENCH_LIST_ROUNDS (7/3)   row 4: networks (half IPv4 /24s,
#                                    half IPv6 /64s), listings per side
#   BENCH_SYNC_SIZE (1000000/100000), BENCH_SYNC_ROUNDS (3/2)   row 5: IPv4 networks, rounds
#   BENCH_IDLE_CONNS (10000/1000)    row 6
#   BENCH_REQUESTS (1000000/100000)  row 7
#   BENCH_H2LIST_SIZE (300000/20000), BENCH_H2LIST_STREAMS (250), BENCH_H2LIST_TIMEOUT (120/60)
#                                    row 8: networks (half per family), listings, seconds
#   BENCH_MEM_MAX (8G)               memory guard of row 8
#   BENCH_MIXED_CLIENTS (64), BENCH_MIXED_DURATION (60/15), BENCH_MIXED_PUT_INTERVAL (5)
#                                    row 9: clients, seconds, seconds between replacements
#   BENCH_SNAP_SIZE (1000000/100000) row 14: networks; rounds as BENCH_SYNC_ROUNDS
#   BENCH_LOOKUP_SIZE (1000000/100000)  row 16: IPv4 networks of the large set; rounds as
#                                    BENCH_SYNC_ROUNDS
#   BENCH_ROWS ("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16") the rows to run
#   BENCH_OUT                        also write the table to this file
#   BENCH_NO_BUILD=1                 use the existing release binary as it is
set -eEuo pipefail
ORIG_PWD=$PWD
SELF=$(readlink -f "$0")
cd "$(dirname "$SELF")/.."

die() { echo "bench: $*" >&2; exit 1; }
say() { echo "bench: $*" >&2; }

QUICK=${BENCH_QUICK:-0}
pick() { if [[ $QUICK == 1 ]]; then echo "$2"; else echo "$1"; fi; }  # full quick
ROUNDS=${BENCH_ROUNDS:-$(pick 5 3)}
DURATION=${BENCH_DURATION:-$(pick 10 2)}
WARMUP=${BENCH_WARMUP:-$(pick 2 1)}
CONNS=${BENCH_CONNS:-64}
H2_CONNS=${BENCH_H2_CONNS:-16}
H2_STREAMS=${BENCH_H2_STREAMS:-8}
POST_ROUNDS=${BENCH_POST_ROUNDS:-$(pick 30 10)}
POST_SIZE=${BENCH_POST_SIZE:-$(pick 10 5)}
LIST_SIZE=${BENCH_LIST_SIZE:-$(pick 50000 5000)}
LIST_ROUNDS=${BENCH_LIST_ROUNDS:-$(pick 7 3)}
COND_SIZE=${BENCH_COND_SIZE:-$(pick 10000 2000)}
TLS_HANDSHAKES=${BENCH_TLS_HANDSHAKES:-$(pick 300 60)}
SYNC_SIZE=${BENCH_SYNC_SIZE:-$(pick 1000000 100000)}
SYNC_ROUNDS=${BENCH_SYNC_ROUNDS:-$(pick 3 2)}
SNAP_SIZE=${BENCH_SNAP_SIZE:-$(pick 1000000 100000)}
LOOKUP_SIZE=${BENCH_LOOKUP_SIZE:-$(pick 1000000 100000)}
IDLE_CONNS=${BENCH_IDLE_CONNS:-$(pick 10000 1000)}
REQUESTS=${BENCH_REQUESTS:-$(pick 1000000 100000)}
H2LIST_SIZE=${BENCH_H2LIST_SIZE:-$(pick 300000 20000)}
H2LIST_STREAMS=${BENCH_H2LIST_STREAMS:-250}
H2LIST_TIMEOUT=${BENCH_H2LIST_TIMEOUT:-$(pick 120 60)}
MEM_MAX=${BENCH_MEM_MAX:-8G}
MIXED_CLIENTS=${BENCH_MIXED_CLIENTS:-64}
MIXED_DURATION=${BENCH_MIXED_DURATION:-$(pick 60 15)}
MIXED_PUT_INTERVAL=${BENCH_MIXED_PUT_INTERVAL:-5}
ROWS_WANTED=${BENCH_ROWS:-1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16}

AGENT=$PWD/build/release/cmd/firewall-agent/vyn-firewall-agent
TABLE=(bridge vyn_firewall)
SET4=smtp_blocked_v4
SET6=smtp_blocked_v6
KEY=bench
BODY='{"agent":"vyn-firewall-agent","status":"ok","version":"0.1.1"}'
# Ports of the namespace's own loopback: nothing else listens there.
AGENT_PORT=8080 AGENT_TLS_PORT=8443 NGINX_PORT=8081 NGINX_TLS_PORT=8444

# ---------------------------------------------------------------------------------------------
# Outside the namespace: checks, packages, build, limits; then the same script again inside.

if [[ -z ${VYN_BENCH_NETNS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root (nft, network namespaces and nginx need it)"
  for v in ROUNDS DURATION WARMUP CONNS H2_CONNS H2_STREAMS POST_ROUNDS POST_SIZE LIST_SIZE \
    LIST_ROUNDS SYNC_SIZE SYNC_ROUNDS SNAP_SIZE LOOKUP_SIZE IDLE_CONNS REQUESTS H2LIST_SIZE \
    H2LIST_STREAMS H2LIST_TIMEOUT MIXED_CLIENTS MIXED_DURATION; do
    [[ ${!v} =~ ^[0-9]+$ && ${!v} -gt 0 ]] || die "BENCH_$v must be a positive whole number, not '${!v}'"
  done
  [[ $MIXED_PUT_INTERVAL =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "BENCH_MIXED_PUT_INTERVAL must be a number of seconds"
  ((POST_SIZE <= 65536 && LIST_SIZE <= 2097152 && SYNC_SIZE <= 4194304 && H2LIST_SIZE <= 2097152 && SNAP_SIZE <= 4194304 &&
    LOOKUP_SIZE <= 4194304)) ||
    die "sizes beyond the generated address ranges"
  for n in $ROWS_WANTED; do [[ $n =~ ^([1-9]|1[0-6])$ ]] || die "BENCH_ROWS holds row numbers 1 to 16, not '$n'"; done
  ((MIXED_CLIENTS <= 250)) || die "BENCH_MIXED_CLIENTS is at most 250 (one address range each)"
  numfmt --from=iec "$MEM_MAX" >/dev/null 2>&1 || die "BENCH_MEM_MAX must be a size such as 8G"
  bash scripts/install-deps.sh --bench
  if [[ ${BENCH_NO_BUILD:-} != 1 ]]; then
    log=$(mktemp /tmp/vyn-bench-build.XXXXXX)
    if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYN_TESTS=OFF &&
      cmake --build build/release --target vyn-firewall-agent vyn-snapshot-bench; } >"$log" 2>&1; then
      tail -40 "$log" >&2
      rm -f "$log"
      die "release build failed"
    fi
    rm -f "$log"
  fi
  [[ -x $AGENT ]] || die "no agent binary at $AGENT"
  for tool in wrk curl openssl nft ip unshare numfmt; do
    command -v "$tool" >/dev/null || die "$tool is missing"
  done
  [[ -x /usr/sbin/nginx ]] || die "nginx is missing (package nginx-light)"
  # Each idle connection takes a descriptor in the agent and one in the client holding it.
  want=$((IDLE_CONNS + 1024))
  if (($(ulimit -Hn) < want)); then ulimit -Hn "$want" || die "cannot raise the descriptor limit to $want"; fi
  ulimit -Sn "$(ulimit -Hn)"
  if [[ -n ${BENCH_OUT:-} ]]; then
    [[ $BENCH_OUT == /* ]] || BENCH_OUT=$ORIG_PWD/$BENCH_OUT
    export BENCH_OUT
  fi
  export VYN_BENCH_NETNS=1 VYN_BENCH_STARTED=$EPOCHSECONDS
  exec unshare -n -- bash "$SELF" "$@"
fi

# ---------------------------------------------------------------------------------------------
# Inside the private namespace.

[[ -z $(nft list tables 2>/dev/null) ]] || die "namespace is not empty; refusing to go on"
ip link set lo up
nft -f deploy/vyn-firewall.nft
NFT=$(command -v nft)
HAVE_H2LOAD=0; command -v h2load >/dev/null && HAVE_H2LOAD=1
HAVE_PY=0; command -v python3 >/dev/null && HAVE_PY=1
HZ=$(getconf CLK_TCK)
TICK_US=$((1000000 / HZ))
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)

TMP=$(mktemp -d /tmp/vyn-bench.XXXXXX)
PIDS=()          # servers started by this script, stopped by it
GUARD_DIR=""     # memory cgroup created by this script, removed by it
trap 'echo "bench: line $LINENO failed: $BASH_COMMAND" >&2' ERR

stop() {  # pids...: SIGTERM first so servers shut down as they would in production
  local p alive
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 150); do
    alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "$@"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  local keep=() q
  for q in "${PIDS[@]}"; do [[ " $* " == *" $q "* ]] || keep+=("$q"); done
  PIDS=("${keep[@]}")
}
guard_empty() {  # ends what is left in the guard's cgroup: only processes this script started
  [[ -n $GUARD_DIR && -d $GUARD_DIR ]] || return 0
  local p
  for _ in $(seq 50); do
    [[ -s $GUARD_DIR/cgroup.procs ]] || break
    while read -r p; do kill -KILL "$p" 2>/dev/null || true; done <"$GUARD_DIR/cgroup.procs"
    sleep 0.1
  done
}
cleanup() {
  trap - EXIT INT TERM
  ((${#PIDS[@]})) && stop "${PIDS[@]}"
  guard_empty
  [[ -z $GUARD_DIR ]] || rmdir "$GUARD_DIR" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------------------------
# Helpers

# Microseconds from bash's own clock into the named variable, without starting a process.
stamp() { local t=$EPOCHREALTIME; printf -v "$1" '%s' "${t//[!0-9]/}"; }
median() {  # numbers... (the mean of the middle two for an even count)
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
calc() { awk "BEGIN { printf $1 }"; }  # printf-format-and-expression
ms() { calc "\"%.2f\", $1 / 1000"; }
sec() { calc "\"%.2f\", $1 / 1000000"; }
mib() { calc "\"%.0f\", $1 / 1024"; }
ratio() { calc "\"%.2f\", $1 / $2"; }

flush_sets() { nft flush set "${TABLE[@]}" "$SET4" \; flush set "${TABLE[@]}" "$SET6"; }
# Networks numbered from an offset, so that different lists never overlap: consecutive /24s
# from 1.0.0.0 and consecutive /64s in 2001:db8::/32.
gen_v4() { awk -v n="$1" -v o="${2:-0}" 'BEGIN { for (i = o; i < o + n; i++)
  printf "%d.%d.%d.0/24\n", 1 + int(i / 65536), int(i / 256) % 256, i % 256 }'; }
gen_v6() { awk -v n="$1" -v o="${2:-0}" 'BEGIN { for (i = o; i < o + n; i++)
  printf "2001:db8:%x:%x::/64\n", int(i / 65536), i % 65536 }'; }
json_body() {  # files of networks...
  cat "$@" | awk 'BEGIN { printf "{\"cidrs\":[" }
    { printf "%s\"%s\"", (NR > 1 ? "," : ""), $0 }
    END { print "]}" }'
}
# The same argument shape the agent hands nft for short lists: the braces in one argument.
nft_list_arg() { paste -sd, "$1" | sed 's/,/, /g; s/^/{ /; s/$/ }/'; }
# A replacement's transaction in the shape the agent feeds nft on standard input for long
# lists: both flushes, then lines of about 4 KiB of elements.
sync_script() {  # file of IPv4 networks
  echo "flush set ${TABLE[*]} $SET4"
  echo "flush set ${TABLE[*]} $SET6"
  awk -v w="add element ${TABLE[*]} $SET4 { " '
    NR == 1 { printf "%s", w; n = 0 }
    NR > 1 { if (n >= 4096) { printf ",\n"; n = 0 } else { printf ", "; n += 2 } }
    { printf "%s", $0; n += length($0) }
    END { print " }" }' "$1"
}

URL=http://127.0.0.1:$AGENT_PORT  # the running agent's, https when it serves TLS
CURL_CODE="" CURL_TOTAL="" CURL_WALL=""
# One request in its own curl process, timed by the same clock as the bare nft runs.
request() {  # method path body-file|"" out-file [max-time]
  local args=(-sk -o "$4" -w '%{http_code} %{time_total}' --max-time "${5:-60}" -X "$1"
    -H "Authorization: Bearer $KEY")
  [[ -n $3 ]] && args+=(-H 'Content-Type: application/json' --data-binary "@$3")
  local t0 t1 w
  stamp t0
  w=$(curl "${args[@]}" "$URL$2") || true
  stamp t1
  CURL_WALL=$((t1 - t0))
  CURL_CODE=${w%% *}
  CURL_TOTAL=$(calc "\"%.0f\", ${w##* } * 1000000")
}
expect_ok() {  # what
  [[ $CURL_CODE == 200 ]] && return
  say "$1 answered HTTP $CURL_CODE: $(head -c 600 "$TMP/answer" 2>/dev/null)"
  die "$1 failed"
}

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
ticks() { local p t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
access_lines() { wc -l <"$AGENT_DIR/access.log"; }

# A self-signed P-256 certificate, for the HTTP/2 rows (HTTP/2 comes over TLS with ALPN).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null

# ---------------------------------------------------------------------------------------------
# Servers

ready() {  # pid url log
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || { cat "$3" >&2; die "server for $2 exited on start"; }
    curl -sk -o /dev/null --max-time 1 "$2" && return
    sleep 0.1
  done
  die "$2 did not answer within 10 s"
}
expect_health() {  # url
  local got
  got=$(curl -sk --max-time 5 "$1") || true
  [[ $got == "$BODY" ]] || die "$1 answered '$got', not the health answer"
}

# The memory guard of row 8: a memory cgroup of its own (cgroup v1, as found here, or a
# systemd scope), so that the agent and its nft runs together are bounded; otherwise an
# address-space limit, which bounds each process alone.
GUARD_KIND="" GUARD_PREFIX=()
guard_setup() {
  local bytes own
  bytes=$(numfmt --from=iec "$MEM_MAX")
  own=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
  if [[ -n $own && -w /sys/fs/cgroup/memory$own/cgroup.procs ]]; then
    GUARD_DIR=/sys/fs/cgroup/memory${own%/}/vyn-bench-$$
    if mkdir "$GUARD_DIR" 2>/dev/null && echo "$bytes" >"$GUARD_DIR/memory.limit_in_bytes"; then
      GUARD_KIND="cgroup v1, agent and its nft runs together at most $MEM_MAX"
      return
    fi
    rmdir "$GUARD_DIR" 2>/dev/null || true
    GUARD_DIR=""
  fi
  if [[ -d /run/systemd/system ]] && command -v systemd-run >/dev/null; then
    GUARD_PREFIX=(systemd-run --quiet --scope -p MemoryMax="$MEM_MAX" -p MemorySwapMax=0 --)
    GUARD_KIND="systemd scope, agent and its nft runs together at most $MEM_MAX"
    return
  fi
  GUARD_PREFIX=(prlimit --as="$bytes" --)
  GUARD_KIND="prlimit --as=$MEM_MAX, each process alone (no cgroup available)"
}

AGENT_PID="" AGENT_DIR=""
# Options as variables: A_THREADS (VYN_THREADS, empty for the default), A_KEYS_FILE
# (API_KEYS_FILE, besides API_KEY), A_TLS=1 (HTTPS on
# AGENT_TLS_PORT instead of plain HTTP), A_GUARD=1 (under the memory guard), A_PATH (the
# agent's PATH).
start_agent() {  # name
  AGENT_DIR=$TMP/agent-$1
  mkdir -p "$AGENT_DIR"
  local env=(PATH="${A_PATH:-/usr/sbin:/usr/bin:/sbin:/bin}" API_KEY="$KEY" API_HOST=127.0.0.1
    API_PORT="$AGENT_PORT")
  [[ -n ${A_THREADS:-} ]] && env+=(VYN_THREADS="$A_THREADS")
  [[ -n ${A_KEYS_FILE:-} ]] && env+=(API_KEYS_FILE="$A_KEYS_FILE")
  URL=http://127.0.0.1:$AGENT_PORT
  if [[ ${A_TLS:-0} == 1 ]]; then
    env+=(TLS_CERT_FILE="$TMP/cert.pem" TLS_KEY_FILE="$TMP/key.pem" TLS_PORT="$AGENT_TLS_PORT")
    URL=https://127.0.0.1:$AGENT_TLS_PORT
  fi
  local prefix=() cg=""
  if [[ ${A_GUARD:-0} == 1 ]]; then prefix=("${GUARD_PREFIX[@]}") cg=$GUARD_DIR; fi
  # An empty working directory and a bare environment: a .env or a stray variable would
  # change the agent's settings.
  (
    [[ -n $cg ]] && echo "$BASHPID" >"$cg/cgroup.procs"
    cd "$AGENT_DIR" && exec "${prefix[@]}" env -i "${env[@]}" "$AGENT" >"$AGENT_DIR/access.log" \
      2>"$AGENT_DIR/agent.err"
  ) &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
  ready "$AGENT_PID" "$URL/api/health" "$AGENT_DIR/agent.err"
  expect_health "$URL/api/health"
  [[ $(readlink "/proc/$AGENT_PID/exe") == "$AGENT" ]] || die "pid $AGENT_PID is not the agent"
}
stop_agent() { [[ -n $AGENT_PID ]] && stop "$AGENT_PID"; AGENT_PID=""; }

NGINX_PIDS=()
start_nginx() {  # worker_processes
  local dir=$TMP/nginx
  mkdir -p "$dir/tmp"
  cp "$TMP/cert.pem" "$TMP/key.pem" "$dir/"
  sed -e "s|@WORKERS@|$1|" -e "s|@PREFIX@|$dir|g" -e "s|@PORT@|$NGINX_PORT|" \
    -e "s|@TLS_PORT@|$NGINX_TLS_PORT|" bench/nginx-health.conf.in >"$dir/nginx.conf"
  /usr/sbin/nginx -q -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log" &
  local master=$!
  PIDS+=("$master")
  ready "$master" "http://127.0.0.1:$NGINX_PORT/api/health" "$dir/error.log"
  expect_health "http://127.0.0.1:$NGINX_PORT/api/health"
  local workers
  mapfile -t workers < <(ps -o pid= --ppid "$master" | tr -d ' ')
  NGINX_PIDS=("$master" "${workers[@]}")
}

# ---------------------------------------------------------------------------------------------
# The table

ROWS=()
row() { local out="|" f; for f in "$@"; do out+=" $f |"; done; ROWS+=("$out"); }
RUN_START=$EPOCHSECONDS
section() { say "$* ($((EPOCHSECONDS - RUN_START)) s into the run)"; }
want() { [[ " $ROWS_WANTED " == *" $1 "* ]]; }
order() { if (($1 % 2)); then echo "$3 $2"; else echo "$2 $3"; fi; }  # round a b

# ---------------------------------------------------------------------------------------------
# 1, 2. Health: agent with one event loop against nginx with one worker.

RPS="" CPU_US="" ERRS="" WRK_ARGS=()
h1_measure() {  # url pids...: a warm-up, then the measured run (wrk also gets WRK_ARGS)
  local url=$1; shift
  wrk -t1 -c"$CONNS" -d"${WARMUP}s" "${WRK_ARGS[@]}" "$url" >/dev/null
  local t0 reqs
  t0=$(ticks "$@")
  wrk -t1 -c"$CONNS" -d"${DURATION}s" "${WRK_ARGS[@]}" "$url" >"$TMP/wrk.out"
  RPS=$(awk '/^Requests\/sec:/ { print $2 }' "$TMP/wrk.out")
  reqs=$(awk '/ requests in / { print $1 }' "$TMP/wrk.out")
  [[ -n $RPS && -n $reqs ]] || { cat "$TMP/wrk.out" >&2; die "wrk gave no result for $url"; }
  CPU_US=$(calc "\"%.1f\", $(($(ticks "$@") - t0)) * $TICK_US / $reqs")
  ERRS=$(awk '/Socket errors|Non-2xx/ { sub(/^ +/, ""); printf "%s; ", $0 }' "$TMP/wrk.out")
}
h2_measure() {  # url pids...
  local url=$1; shift
  local t0 done
  t0=$(ticks "$@")
  h2load -t1 -c"$H2_CONNS" -m"$H2_STREAMS" -D"$DURATION" --warm-up-time="$WARMUP" "$url" \
    >"$TMP/h2.out" 2>&1
  RPS=$(awk '/^finished in/ { print $4 }' "$TMP/h2.out")
  done=$(awk '/^requests:/ { print $8 }' "$TMP/h2.out")
  [[ -n $RPS && -n $done ]] || { cat "$TMP/h2.out" >&2; die "h2load gave no result for $url"; }
  ((done > 0)) || { cat "$TMP/h2.out" >&2; die "h2load got no answer from $url"; }
  # The CPU window includes the warm-up, which the request count leaves out; the same for both.
  CPU_US=$(calc "\"%.1f\", $(($(ticks "$@") - t0)) * $TICK_US / ($RPS * ($DURATION + $WARMUP))")
  ERRS=$(awk '/^requests:/ && ($10 + $12 + $14) > 0 { printf "%s failed, %s errored, %s timed out", $10, $12, $14 }
    /^status codes:/ && ($5 + $7 + $9) > 0 { printf "; %s 3xx, %s 4xx, %s 5xx", $5, $7, $9 }' "$TMP/h2.out")
}
health_pair() {  # kind(h1|h2) row-number label
  local kind=$1 n=$2 label=$3 r side ratios=() arps=() nrps=() acpu=() ncpu=() errs=""
  local aurl nurl
  if [[ $kind == h1 ]]; then
    aurl=http://127.0.0.1:$AGENT_PORT/api/health nurl=http://127.0.0.1:$NGINX_PORT/api/health
  else
    aurl=https://127.0.0.1:$AGENT_TLS_PORT/api/health nurl=https://127.0.0.1:$NGINX_TLS_PORT/api/health
  fi
  for ((r = 0; r < ROUNDS; r++)); do
    local a="" b=""
    for side in $(order "$r" agent nginx); do
      if [[ $side == agent ]]; then
        "${kind}_measure" "$aurl" "$AGENT_PID"
        a=$RPS; arps+=("$RPS"); acpu+=("$CPU_US")
        [[ -n $ERRS ]] && errs+="agent: ${ERRS%; }; "
      else
        "${kind}_measure" "$nurl" "${NGINX_PIDS[@]}"
        b=$RPS; nrps+=("$RPS"); ncpu+=("$CPU_US")
        [[ -n $ERRS ]] && errs+="nginx: ${ERRS%; }; "
      fi
    done
    ratios+=("$(ratio "$a" "$b")")
  done
  row "$n" "$label" "$(calc "\"%.0f\", $(median "${arps[@]}")") req/s" \
    "$(calc "\"%.0f\", $(median "${nrps[@]}")") req/s" "$(calc "\"%.2f\", $(median "${ratios[@]}")")" \
    "rounds: ${ratios[*]}; server CPU/request $(calc "\"%.1f\", $(median "${acpu[@]}")") vs $(calc "\"%.1f\", $(median "${ncpu[@]}")") µs${errs:+; ${errs%; }}"
}

if want 1 || want 2; then
section "rows 1-2: health, agent vs nginx"
start_nginx 1
[[ $(curl -sk --http2 -o /dev/null -w '%{http_version}' "https://127.0.0.1:$NGINX_TLS_PORT/api/health") == 2 ]] ||
  die "nginx does not answer HTTP/2 over TLS"
NGINX_VERSION=$(/usr/sbin/nginx -v 2>&1 | sed 's|.*/||')
if want 1; then
  A_THREADS=1 start_agent health
  health_pair h1 1 "GET /api/health, HTTP/1.1, wrk -t1 -c$CONNS, ${DURATION} s × $ROUNDS rounds; agent VYN_THREADS=1 vs nginx $NGINX_VERSION 1 worker"
  stop_agent
fi
if ! want 2; then
  :
elif ((HAVE_H2LOAD)); then
  A_THREADS=1 A_TLS=1 start_agent health-tls
  [[ $(curl -sk --http2 -o /dev/null -w '%{http_version}' "$URL/api/health") == 2 ]] ||
    die "the agent does not answer HTTP/2 over TLS"
  health_pair h2 2 "GET /api/health, HTTP/2 over TLS, h2load -t1 -c$H2_CONNS -m$H2_STREAMS, ${DURATION} s × $ROUNDS rounds; same servers"
else
  row 2 "GET /api/health, HTTP/2" "not measured" "" "" "h2load is not installed (package nghttp2-client)"
fi
stop_agent
stop "${NGINX_PIDS[@]}"
fi

# ---------------------------------------------------------------------------------------------
# 3. Small additions: one POST against the two nft runs it stands for.

if want 3; then
section "row 3: POST of $POST_SIZE+$POST_SIZE networks vs nft add element"
start_agent nft
gen_v4 "$POST_SIZE" 0 >"$TMP/post4"
gen_v6 "$POST_SIZE" 0 >"$TMP/post6"
json_body "$TMP/post4" "$TMP/post6" >"$TMP/post.json"
POST4_ARG=$(nft_list_arg "$TMP/post4")
POST6_ARG=$(nft_list_arg "$TMP/post6")
bare_add() {
  nft add element "${TABLE[@]}" "$SET4" "$POST4_ARG"
  nft add element "${TABLE[@]}" "$SET6" "$POST6_ARG"
}
agent_add() {
  request POST /api/smtp/block "$TMP/post.json" "$TMP/answer"
  expect_ok "POST /api/smtp/block"
}
post_a=() post_b=() health_wall=() health_total=()
flush_sets; agent_add; flush_sets; bare_add  # warm-up: page cache, nft's first netlink setup
for ((r = 0; r < POST_ROUNDS; r++)); do
  for side in $(order "$r" agent bare); do
    flush_sets
    if [[ $side == agent ]]; then
      agent_add
      post_a+=("$CURL_WALL")
    else
      stamp t0; bare_add; stamp t1
      post_b+=($((t1 - t0)))
    fi
  done
  request GET /api/health "" "$TMP/answer"
  expect_ok "health"
  health_wall+=("$CURL_WALL") health_total+=("$CURL_TOTAL")
done
count=$(nft -j list set "${TABLE[@]}" "$SET4" | grep -o '"prefix"' | wc -l || true)
((count == POST_SIZE)) || die "after the additions $SET4 holds $count networks, not $POST_SIZE"
pa=$(median "${post_a[@]}") pb=$(median "${post_b[@]}")
# curl's own start and teardown, which no server can save: a health request's wall time beyond
# its transfer time.
curl_fixed=$(calc "\"%.0f\", $(median "${health_wall[@]}") - $(median "${health_total[@]}")")
row 3 "POST /api/smtp/block of $POST_SIZE IPv4 + $POST_SIZE IPv6 networks (one curl) vs the two 'nft add element' runs by hand, median of $POST_ROUNDS" \
  "$(ms "$pa") ms" "$(ms "$pb") ms" "+$(ms "$(calc "\"%.0f\", $pa - $pb")") ms" \
  "of which curl's own start and exit ~$(ms "$curl_fixed") ms (a health request's wall time beyond curl's time_total): agent overhead ~$(ms "$(calc "\"%.0f\", $pa - $pb - $curl_fixed")") ms"
stop_agent
fi

# ---------------------------------------------------------------------------------------------
# 4. Listing: one GET against the two nft listings it stands for.

gen_v4 $((LIST_SIZE / 2)) 0 >"$TMP/list4"
gen_v6 $((LIST_SIZE - LIST_SIZE / 2)) 0 >"$TMP/list6"
# The same contents by hand: row 5 starts each replacement from them.
{ echo "flush set ${TABLE[*]} $SET4"; echo "flush set ${TABLE[*]} $SET6"
  echo "add element ${TABLE[*]} $SET4 {"; sed '$!s/$/,/' "$TMP/list4"; echo "}"
  echo "add element ${TABLE[*]} $SET6 {"; sed '$!s/$/,/' "$TMP/list6"; echo "}"
} >"$TMP/list.nft"

if want 4; then
section "row 4: GET of $LIST_SIZE networks vs nft -j list set"
start_agent list
flush_sets
json_body "$TMP/list4" "$TMP/list6" >"$TMP/list.json"
request PUT /api/smtp/blocked "$TMP/list.json" "$TMP/answer" 600
expect_ok "PUT /api/smtp/blocked ($LIST_SIZE networks)"
bare_list() {
  nft -j list set "${TABLE[@]}" "$SET4" >"$TMP/bare4.out"
  nft -j list set "${TABLE[@]}" "$SET6" >"$TMP/bare6.out"
}
list_a=() list_b=()
request GET /api/smtp/blocked "" "$TMP/answer" 300; bare_list  # warm-up
for ((r = 0; r < LIST_ROUNDS; r++)); do
  for side in $(order "$r" agent bare); do
    if [[ $side == agent ]]; then
      request GET /api/smtp/blocked "" "$TMP/answer" 300
      expect_ok "GET /api/smtp/blocked"
      list_a+=("$CURL_WALL")
    else
      stamp t0; bare_list; stamp t1
      list_b+=($((t1 - t0)))
    fi
  done
done
listed=$(tr -cd / <"$TMP/answer" | wc -c)
((listed == LIST_SIZE)) || die "GET listed $listed networks, not $LIST_SIZE"
la=$(median "${list_a[@]}") lb=$(median "${list_b[@]}")
row 4 "GET /api/smtp/blocked of $LIST_SIZE networks (half IPv4, half IPv6; one curl) vs two 'nft -j list set' runs, median of $LIST_ROUNDS" \
  "$(ms "$la") ms" "$(ms "$lb") ms" "$(ratio "$la" "$lb")" \
  "answer $(($(wc -c <"$TMP/answer") / 1024)) KiB JSON vs $((($(wc -c <"$TMP/bare4.out") + $(wc -c <"$TMP/bare6.out")) / 1024)) KiB from nft"
stop_agent
fi

# ---------------------------------------------------------------------------------------------
# 5. Replacing both sets with SYNC_SIZE networks: one PUT against 'nft -f -' of the same
# transaction, each from the same start (the listing's contents, put back by hand).

if want 5; then
section "row 5: PUT of $SYNC_SIZE networks vs nft -f -"
start_agent sync
gen_v4 "$SYNC_SIZE" 0 >"$TMP/sync4"
json_body "$TMP/sync4" >"$TMP/sync.json"
sync_script "$TMP/sync4" >"$TMP/sync.nft"
rm -f "$TMP/sync4"
TIME=(); [[ -x /usr/bin/time ]] && TIME=(/usr/bin/time -f %M -o "$TMP/nft.mem")
sync_a=() sync_b=() nft_mem=()
hwm_before=$(status_kib "$AGENT_PID" VmHWM)
for ((r = 0; r < SYNC_ROUNDS; r++)); do
  for side in $(order "$r" agent bare); do
    nft -f "$TMP/list.nft"
    if [[ $side == agent ]]; then
      request PUT /api/smtp/blocked "$TMP/sync.json" "$TMP/answer" 1800
      expect_ok "PUT /api/smtp/blocked ($SYNC_SIZE networks)"
      grep -q "\"ipv4_count\":$SYNC_SIZE," "$TMP/answer" || die "unexpected answer: $(head -c 300 "$TMP/answer")"
      sync_a+=("$CURL_WALL")
    else
      stamp t0; "${TIME[@]}" nft -f - <"$TMP/sync.nft"; stamp t1
      sync_b+=($((t1 - t0)))
      ((${#TIME[@]})) && nft_mem+=("$(tail -1 "$TMP/nft.mem")")
    fi
  done
done
hwm=$(status_kib "$AGENT_PID" VmHWM)
rss=$(status_kib "$AGENT_PID" VmRSS)
count=$(nft -j list set "${TABLE[@]}" "$SET4" | grep -o '"prefix"' | wc -l || true)
sa=$(median "${sync_a[@]}") sb=$(median "${sync_b[@]}")
row 5 "PUT /api/smtp/blocked of $SYNC_SIZE IPv4 networks (body $(($(wc -c <"$TMP/sync.json") / 1048576)) MiB) vs 'nft -f -' of the same transaction, median of $SYNC_ROUNDS" \
  "$(sec "$sa") s, VmHWM $(mib "$hwm") MiB" "$(sec "$sb") s${nft_mem[0]:+, nft peak RSS $(mib "$(median "${nft_mem[@]}")") MiB}" \
  "$(ratio "$sa" "$sb")" "agent VmHWM before $(mib "$hwm_before") MiB, VmRSS after $(mib "$rss") MiB"
stop_agent
rm -f "$TMP/sync.json" "$TMP/sync.nft"
fi

# ---------------------------------------------------------------------------------------------
# 6. Idle keep-alive connections.

if want 6; then
section "row 6: $IDLE_CONNS idle keep-alive connections"
if ((HAVE_PY)); then
  start_agent idle
  rss_idle=$(status_kib "$AGENT_PID" VmRSS)
  coproc IDLE { exec python3 bench/idle_conns.py 127.0.0.1 "$AGENT_PORT" "$IDLE_CONNS" 2>"$TMP/idle.err"; }
  idle_pid=$IDLE_PID
  PIDS+=("$idle_pid")
  read -r -t 300 -u "${IDLE[0]}" word opened answered || { cat "$TMP/idle.err" >&2; die "the idle-connection client did not get ready"; }
  [[ $word == ready ]] || die "the idle-connection client said '$word'"
  rss_open=$(status_kib "$AGENT_PID" VmRSS)
  request GET /api/health "" "$TMP/answer" 10
  health_code=$CURL_CODE health_total=$CURL_TOTAL
  echo >&"${IDLE[1]}"
  read -r -t 60 -u "${IDLE[0]}" word still || true
  wait "$idle_pid" || true
  stop "$idle_pid"
  sleep 0.5
  rss_after=$(status_kib "$AGENT_PID" VmRSS)
  fds=$(($(ls "/proc/$AGENT_PID/fd" | wc -l)))
  row 6 "$IDLE_CONNS idle keep-alive HTTP/1.1 connections (each past one health request), default VYN_THREADS" \
    "VmRSS $(mib "$rss_open") MiB with them open" "VmRSS $(mib "$rss_idle") MiB before" \
    "+$(calc "\"%.1f\", ($rss_open - $rss_idle) / $IDLE_CONNS") KiB/connection" \
    "opened $opened, answered $answered, still open after: ${still:-?}; one health request meanwhile: HTTP $health_code in $(ms "$health_total") ms; VmRSS $(mib "$rss_after") MiB after closing"
  stop_agent
else
  row 6 "$IDLE_CONNS idle keep-alive connections" "not measured" "" "" "python3 is not installed"
fi
fi

# ---------------------------------------------------------------------------------------------
# 7. Memory idle and after many requests.

if want 7; then
section "row 7: memory after $REQUESTS health requests"
start_agent requests
rss_idle=$(status_kib "$AGENT_PID" VmRSS)
hwm_idle=$(status_kib "$AGENT_PID" VmHWM)
# wrk runs for a time, not a count: run it in stretches until the access log counts enough.
base=$(access_lines)
stamp t0
while (( $(access_lines) - base < REQUESTS )); do
  done_so_far=$(($(access_lines) - base))
  stamp t1
  if ((done_so_far > 0)); then
    left=$(calc "\"%d\", ($REQUESTS - $done_so_far) / ($done_so_far / (($t1 - $t0) / 1000000)) + 1")
  else
    left=2
  fi
  ((left > 60)) && left=60
  wrk -t1 -c"$CONNS" -d"${left}s" "$URL/api/health" >"$TMP/wrk.out"
done
stamp t1
served=$(($(access_lines) - base))
sleep 0.5
rss_after=$(status_kib "$AGENT_PID" VmRSS)
hwm_after=$(status_kib "$AGENT_PID" VmHWM)
row 7 "resident memory idle and after $REQUESTS GET /api/health (wrk -t1 -c$CONNS), default VYN_THREADS" \
  "VmRSS $(mib "$rss_after") MiB after" "VmRSS $(mib "$rss_idle") MiB idle" \
  "+$(mib $((rss_after - rss_idle))) MiB" \
  "$served requests in $(sec $((t1 - t0))) s; VmHWM $(mib "$hwm_idle") → $(mib "$hwm_after") MiB"
stop_agent
fi

# ---------------------------------------------------------------------------------------------
# 10. Health throughput while Prometheus scrapes once a second, against no scrape at all.

if want 10; then
section "row 10: health with and without a scrape every second"
A_THREADS=1 start_agent scrape
scrape_loop() {
  while :; do
    curl -s -o /dev/null -H "Authorization: Bearer $KEY" "$URL/api/metrics"
    sleep 1
  done
}
plain=() scraped=() ratios=()
for ((r = 0; r < ROUNDS; r++)); do
  a="" b=""
  for side in $(order "$r" none scrape); do
    if [[ $side == scrape ]]; then
      scrape_loop & SCRAPER=$!
      h1_measure "$URL/api/health" "$AGENT_PID"
      kill "$SCRAPER" 2>/dev/null; wait "$SCRAPER" 2>/dev/null || true
      b=$RPS; scraped+=("$RPS")
    else
      h1_measure "$URL/api/health" "$AGENT_PID"
      a=$RPS; plain+=("$RPS")
    fi
  done
  ratios+=("$(ratio "$b" "$a")")
done
row 10 "GET /api/health, HTTP/1.1, wrk -t1 -c$CONNS, VYN_THREADS=1: a scrape of /api/metrics every second vs none, ${DURATION} s × $ROUNDS rounds" \
  "$(calc "\"%.0f\", $(median "${scraped[@]}")") req/s" "$(calc "\"%.0f\", $(median "${plain[@]}")") req/s" \
  "$(calc "\"%.2f\", $(median "${ratios[@]}")")" "rounds: ${ratios[*]}; within noise when near 1"
stop_agent
fi

# ---------------------------------------------------------------------------------------------
# 11. A conditional replacement against an unconditional one.

if want 11; then
section "row 11: PUT of $COND_SIZE networks with and without If-Match"
start_agent cond
gen_v4 "$COND_SIZE" 0 >"$TMP/condA4"
gen_v4 "$COND_SIZE" "$COND_SIZE" >"$TMP/condB4"
json_body "$TMP/condA4" >"$TMP/condA.json"
json_body "$TMP/condB4" >"$TMP/condB.json"
plain=() cond=() lists=()
for ((r = 0; r < LIST_ROUNDS; r++)); do
  for side in $(order "$r" plain cond); do
    # The same start for both: the sets hold list A, and its tag is known.
    request PUT /api/smtp/blocked "$TMP/condA.json" "$TMP/answer" 300
    expect_ok "PUT /api/smtp/blocked (reset)"
    stamp t0
    tag=$(curl -s -D - -o /dev/null -H "Authorization: Bearer $KEY" "$URL/api/smtp/blocked" |
      awk -F': ' 'tolower($1) == "etag" { print $2 }' | tr -d '\r')
    stamp t1
    lists+=($((t1 - t0)))
    [[ -n $tag ]] || die "GET /api/smtp/blocked gave no ETag"
    if [[ $side == plain ]]; then
      request PUT /api/smtp/blocked "$TMP/condB.json" "$TMP/answer" 300
      expect_ok "PUT /api/smtp/blocked"
      plain+=("$CURL_WALL")
    else
      stamp t0
      code=$(curl -s -o "$TMP/answer" -w '%{http_code}' -X PUT -H "Authorization: Bearer $KEY" \
        -H "If-Match: $tag" -H 'Content-Type: application/json' \
        --data-binary "@$TMP/condB.json" "$URL/api/smtp/blocked")
      stamp t1
      [[ $code == 200 ]] || die "conditional PUT answered HTTP $code: $(head -c 300 "$TMP/answer")"
      cond+=($((t1 - t0)))
    fi
  done
done
pc=$(median "${cond[@]}") pp=$(median "${plain[@]}") pl=$(median "${lists[@]}")
row 11 "PUT /api/smtp/blocked of $COND_SIZE networks with If-Match vs without, from the same start, median of $LIST_ROUNDS" \
  "$(ms "$pc") ms" "$(ms "$pp") ms" "+$(ms $((pc - pp))) ms" \
  "one GET listing of the same sets: $(ms "$pl") ms; the check should cost about that"
stop_agent
fi

# ---------------------------------------------------------------------------------------------
# 12. A replacement whose networks expire against the same one without a timeout.

if want 12; then
section "row 12: PUT of $COND_SIZE networks with and without a timeout"
start_agent expiring
gen_v4 "$COND_SIZE" 0 >"$TMP/exp4"
json_body "$TMP/exp4" >"$TMP/plain.json"
sed 's/}$/,"timeout":3600}/' "$TMP/plain.json" >"$TMP/expiring.json"
echo '{"cidrs":[]}' >"$TMP/empty.json"
plain=() expiring=()
for ((r = 0; r < LIST_ROUNDS; r++)); do
  for side in $(order "$r" plain expiring); do
    request PUT /api/smtp/blocked "$TMP/empty.json" "$TMP/answer" 300
    expect_ok "PUT /api/smtp/blocked (reset)"
    request PUT /api/smtp/blocked "$TMP/$side.json" "$TMP/answer" 300
    expect_ok "PUT /api/smtp/blocked ($side)"
    if [[ $side == plain ]]; then plain+=("$CURL_WALL"); else expiring+=("$CURL_WALL"); fi
  done
done
pe=$(median "${expiring[@]}") pp=$(median "${plain[@]}")
row 12 "PUT /api/smtp/blocked of $COND_SIZE networks with \"timeout\":3600 vs without, from empty sets, median of $LIST_ROUNDS" \
  "$(ms "$pe") ms" "$(ms "$pp") ms" "+$(ms $((pe - pp))) ms" \
  "the look at the sets' flags: one nft -j -t list ruleset run"
stop_agent
fi

# ---------------------------------------------------------------------------------------------
# 13. What a TLS handshake costs the agent, by the group the client offers.

if want 13; then
section "row 13: $TLS_HANDSHAKES TLS 1.3 handshakes per key-exchange group"
A_THREADS=1 A_TLS=1 start_agent handshakes
declare -A per_ms=() done_n=()
for group in X25519 P-256 ffdhe8192; do
  t0=$(ticks "$AGENT_PID") ok=0
  for ((i = 0; i < TLS_HANDSHAKES; i++)); do
    openssl s_client -connect "127.0.0.1:$AGENT_TLS_PORT" -tls1_3 -groups "$group" \
      </dev/null >/dev/null 2>&1 && ok=$((ok + 1))
  done
  t1=$(ticks "$AGENT_PID")
  per_ms[$group]=$(calc "\"%.2f\", ($t1 - $t0) * 1000 / $(getconf CLK_TCK) / $TLS_HANDSHAKES")
  done_n[$group]=$ok
done
row 13 "agent CPU per TLS 1.3 handshake, $TLS_HANDSHAKES in a row per group offered (P-256 certificate)" \
  "X25519 ${per_ms[X25519]} ms (${done_n[X25519]} completed)" "P-256 ${per_ms[P-256]} ms (${done_n[P-256]} completed)" \
  "ffdhe8192 only: ${per_ms[ffdhe8192]} ms (${done_n[ffdhe8192]} completed)" \
  "finite-field groups are refused; a refusal costs the agent no key exchange"
stop_agent
fi

# ---------------------------------------------------------------------------------------------
# 15. The key check with many keys against one.

if want 15; then
section "row 15: health and listing with 100 more keys in API_KEYS_FILE vs API_KEY alone"
install -m 0600 /dev/null "$TMP/keys"
for ((i = 0; i < 100; i++)); do
  printf 'key-%d\n' "$i" | "$AGENT" --hash-key "bench-$i" write >>"$TMP/keys" || die "--hash-key failed"
done
WRK_ARGS=(-H "Authorization: Bearer $KEY")
declare -A rates=()
hr=() lr=()
for ((r = 0; r < ROUNDS; r++)); do
  for side in $(order "$r" one many); do
    if [[ $side == many ]]; then A_THREADS=1 A_KEYS_FILE=$TMP/keys start_agent keys; else A_THREADS=1 start_agent key; fi
    h1_measure "$URL/api/health" "$AGENT_PID"; rates[$side-health]=$RPS
    [[ -z $ERRS ]] || die "row 15: $ERRS"
    h1_measure "$URL/api/smtp/blocked" "$AGENT_PID"; rates[$side-list]=$RPS
    [[ -z $ERRS ]] || die "row 15: $ERRS"
    stop_agent
  done
  hr+=("$(ratio "${rates[many-health]}" "${rates[one-health]}")")
  lr+=("$(ratio "${rates[many-list]}" "${rates[one-list]}")")
done
WRK_ARGS=()
row 15 "GET /api/health and GET /api/smtp/blocked (empty sets) with the key, HTTP/1.1, wrk -t1 -c$CONNS, VYN_THREADS=1: 100 more keys in API_KEYS_FILE vs API_KEY alone, ${DURATION} s × $ROUNDS rounds" \
  "health $(calc "\"%.0f\", ${rates[many-health]}") req/s, listing $(calc "\"%.0f\", ${rates[many-list]}") req/s (last round)" \
  "health $(calc "\"%.0f\", ${rates[one-health]}") req/s, listing $(calc "\"%.0f\", ${rates[one-list]}") req/s" \
  "health $(calc "\"%.2f\", $(median "${hr[@]}")"), listing $(calc "\"%.2f\", $(median "${lr[@]}")")" \
  "rounds: health ${hr[*]}; listing ${lr[*]}"
fi

# ---------------------------------------------------------------------------------------------
# 14. The snapshot of a large set: writing and reading it, and a restore against nft -f.

if want 14; then
section "row 14: a snapshot of $SNAP_SIZE networks, written and restored"
SNAP_BENCH=$PWD/build/release/bench/vyn-snapshot-bench
[[ -x $SNAP_BENCH ]] || die "no $SNAP_BENCH: build the target vyn-snapshot-bench"
mkdir -p "$TMP/snap"
writes=() reads=() restores=() bares=() bytes=0
for ((r = 0; r < SYNC_ROUNDS; r++)); do
  # A fresh snapshot each round: its expiry times are from now.
  out=$("$SNAP_BENCH" "$SNAP_SIZE" "$TMP/snap") || die "vyn-snapshot-bench failed"
  writes+=("$(sed 's/.*write_us=\([0-9]*\).*/\1/' <<<"$out")")
  reads+=("$(sed 's/.*read_us=\([0-9]*\).*/\1/' <<<"$out")")
  bytes=$(sed 's/.*bytes=\([0-9]*\).*/\1/' <<<"$out")
  for side in $(order "$r" agent bare); do
    flush_sets
    if [[ $side == agent ]]; then
      stamp t0
      env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin VYN_SNAPSHOT_FILE="$TMP/snap/snapshot.json" \
        "$AGENT" --restore-sets 2>"$TMP/restore.err" || { cat "$TMP/restore.err" >&2; die "--restore-sets failed"; }
      stamp t1
      grep -q "smtp_blocked_v4 $SNAP_SIZE restored" "$TMP/restore.err" ||
        die "unexpected restore: $(cat "$TMP/restore.err")"
      restores+=($((t1 - t0)))
    else
      stamp t0; nft -f "$TMP/snap/restore.nft"; stamp t1
      bares+=($((t1 - t0)))
    fi
  done
done
flush_sets
sr=$(median "${restores[@]}") sb=$(median "${bares[@]}")
row 14 "a snapshot of $SNAP_SIZE IPv4 networks, every fourth expiring ($((bytes / 1048576)) MiB): the agent's write and read; --restore-sets into empty sets vs 'nft -f' of the same elements, median of $SYNC_ROUNDS" \
  "write $(sec "$(median "${writes[@]}")") s, read $(sec "$(median "${reads[@]}")") s; restore $(sec "$sr") s" \
  "nft -f $(sec "$sb") s" "$(ratio "$sr" "$sb")" \
  "the write leaves out nft's listing of the set (as in row 4), which comes before it"
rm -rf "$TMP/snap"
fi

# ---------------------------------------------------------------------------------------------
# 16. Looking up one address in a small set and in a large one.

if want 16; then
section "row 16: lookups in 10 and in $LOOKUP_SIZE networks"
start_agent lookup
# An address inside the middle network of n (gen_v4's numbering), and one outside them all.
inside() { local i=$(($1 / 2)); echo "$((1 + i / 65536)).$((i / 256 % 256)).$((i % 256)).77"; }
outside=203.0.113.5
declare -A took=()
lookup_sizes() {  # networks: fills took[<networks>-<side>] with the medians, in microseconds
  local n=$1 ip want side r
  gen_v4 "$n" 0 >"$TMP/lookup4"
  sync_script "$TMP/lookup4" | nft -f -
  rm -f "$TMP/lookup4"
  ip=$(inside "$n")
  want="{\"success\":true,\"blocked\":true,\"cidr\":\"${ip%.*}.0/24\"}"
  local blocked=() missed=() bare=() listed=() health_wall=() health_total=()
  request GET "/api/smtp/lookup?ip=$ip" "" "$TMP/answer" 900  # warm-up
  for ((r = 0; r < SYNC_ROUNDS; r++)); do
    for side in $(order "$r" agent bare); do
      if [[ $side == agent ]]; then
        request GET "/api/smtp/lookup?ip=$ip" "" "$TMP/answer" 900
        expect_ok "GET /api/smtp/lookup?ip=$ip"
        [[ $(cat "$TMP/answer") == "$want" ]] || die "lookup of $ip answered $(head -c 300 "$TMP/answer")"
        blocked+=("$CURL_WALL")
        request GET "/api/smtp/lookup?ip=$outside" "" "$TMP/answer" 900
        expect_ok "GET /api/smtp/lookup?ip=$outside"
        [[ $(cat "$TMP/answer") == '{"success":true,"blocked":false}' ]] ||
          die "lookup of $outside answered $(head -c 300 "$TMP/answer")"
        missed+=("$CURL_WALL")
        request GET /api/health "" "$TMP/answer"
        expect_ok "health"
        health_wall+=("$CURL_WALL") health_total+=("$CURL_TOTAL")
      else
        stamp t0; nft get element "${TABLE[@]}" "$SET4" "{ $ip }" >/dev/null; stamp t1
        bare+=($((t1 - t0)))
        stamp t0; nft -j list set "${TABLE[@]}" "$SET4" >"$TMP/lookup.list"; stamp t1
        listed+=($((t1 - t0)))
      fi
    done
  done
  took[$n-blocked]=$(median "${blocked[@]}") took[$n-missed]=$(median "${missed[@]}")
  took[$n-bare]=$(median "${bare[@]}") took[$n-list]=$(median "${listed[@]}")
  # As in row 3: curl's own start and exit, a health request's wall time beyond its transfer.
  took[$n-curl]=$(calc "\"%.0f\", $(median "${health_wall[@]}") - $(median "${health_total[@]}")")
  LOOKUP_LIST_KIB=$(($(wc -c <"$TMP/lookup.list") / 1024))
  rm -f "$TMP/lookup.list"
}
lookup_sizes 10
lookup_sizes "$LOOKUP_SIZE"
flush_sets
row 16 "GET /api/smtp/lookup of one IPv4 address (one curl) with 10 vs $LOOKUP_SIZE networks in the set, median of $SYNC_ROUNDS" \
  "10: $(ms "${took[10-blocked]}") ms blocked, $(ms "${took[10-missed]}") ms not; $LOOKUP_SIZE: $(ms "${took[$LOOKUP_SIZE-blocked]}") ms blocked, $(ms "${took[$LOOKUP_SIZE-missed]}") ms not" \
  "'nft get element' by hand: $(ms "${took[10-bare]}") ms vs $(ms "${took[$LOOKUP_SIZE-bare]}") ms; 'nft -j list set': $(ms "${took[10-list]}") ms vs $(ms "${took[$LOOKUP_SIZE-list]}") ms" \
  "lookup $(ratio "${took[$LOOKUP_SIZE-blocked]}" "${took[10-blocked]}")× slower with $LOOKUP_SIZE; there a listing takes $(ratio "${took[$LOOKUP_SIZE-list]}" "${took[$LOOKUP_SIZE-bare]}")× a 'get element'" \
  "of each lookup, curl's own start and exit ~$(ms "${took[10-curl]}") ms; the agent asks the kernel over netlink (at most four one-element queries), so a lookup does not grow with the set, while nft $("$NFT" --version | awk '{print $2}') by hand reads the whole interval set for 'get element'; not blocked adds one nft run (the ruleset's structure, no elements); the large listing is $LOOKUP_LIST_KIB KiB of JSON"
stop_agent
fi

# ---------------------------------------------------------------------------------------------
# 8. Many listings of a large set at once over one HTTP/2 connection.

if want 8; then
section "row 8: $H2LIST_STREAMS concurrent listings of $H2LIST_SIZE networks over HTTP/2"
if ((HAVE_H2LOAD)); then
  guard_setup
  mkdir -p "$TMP/wrap"
  : >"$TMP/nft.count"
  # The agent runs nft by name from its PATH: this one counts each run, then becomes nft.
  printf '#!/bin/sh\necho run >>%s\nexec %s "$@"\n' "$TMP/nft.count" "$NFT" >"$TMP/wrap/nft"
  chmod +x "$TMP/wrap/nft"
  A_TLS=1 A_GUARD=1 A_PATH="$TMP/wrap:/usr/sbin:/usr/bin:/sbin:/bin" start_agent h2list
  # Loaded by hand, so that only the listings run under the guard.
  gen_v4 $((H2LIST_SIZE / 2)) 0 >"$TMP/h2l4"
  gen_v6 $((H2LIST_SIZE - H2LIST_SIZE / 2)) 0 >"$TMP/h2l6"
  { echo "flush set ${TABLE[*]} $SET4"; echo "flush set ${TABLE[*]} $SET6"
    echo "add element ${TABLE[*]} $SET4 {"; sed '$!s/$/,/' "$TMP/h2l4"; echo "}"
    echo "add element ${TABLE[*]} $SET6 {"; sed '$!s/$/,/' "$TMP/h2l6"; echo "}"
  } | nft -f -
  rm -f "$TMP/h2l4" "$TMP/h2l6"
  request GET /api/smtp/blocked "" "$TMP/answer" 300
  one_time="$(sec "$CURL_WALL") s" one_listing=""
  if [[ $CURL_CODE == 200 ]]; then
    one_listing=$(wc -c <"$TMP/answer")
    listed=$(tr -cd / <"$TMP/answer" | wc -c)
    ((listed == H2LIST_SIZE)) || die "GET listed $listed networks, not $H2LIST_SIZE"
  else
    one_time="HTTP $CURL_CODE after $one_time"
  fi
  [[ -n $GUARD_DIR ]] && echo 0 >"$GUARD_DIR/memory.max_usage_in_bytes"
  : >"$TMP/nft.count"
  # The run count alone cannot tell a bound on concurrent runs from shared ones.
  ( peak=0
    while :; do
      n=$(pgrep -c -P "$AGENT_PID" 2>/dev/null || true)
      ((n > peak)) && { peak=$n; echo "$peak" >"$TMP/nft.peak"; }
      sleep 0.1
    done ) &
  sampler=$!
  PIDS+=("$sampler")
  stamp t0
  h2_rc=0
  timeout -k 5 $((H2LIST_TIMEOUT + 30)) h2load -t1 -c1 -m"$H2LIST_STREAMS" -n"$H2LIST_STREAMS" \
    -T"$H2LIST_TIMEOUT" -H "authorization: Bearer $KEY" \
    "$URL/api/smtp/blocked" >"$TMP/h2l.out" 2>&1 || h2_rc=$?
  stamp t1
  stop "$sampler"
  runs=$(wc -l <"$TMP/nft.count")
  alive=$(pgrep -c -P "$AGENT_PID" 2>/dev/null || true)
  agent_alive=yes; kill -0 "$AGENT_PID" 2>/dev/null || agent_alive="no (killed: $(tail -2 "$AGENT_DIR/agent.err" | tr '\n' ' '))"
  hwm=$(status_kib "$AGENT_PID" VmHWM)
  ok2xx=$(awk '/^status codes:/ { print $3 }' "$TMP/h2l.out")
  failed=$(awk '/^requests:/ { printf "%s failed, %s errored, %s timed out", $10, $12, $14 }
    /^status codes:/ { printf " (%s 4xx, %s 5xx)", $7, $9 }' "$TMP/h2l.out")
  data=$(awk '/^traffic:/ { for (i = 1; i <= NF; i++) if ($i == "data") { gsub(/[()]/, "", $(i - 1)); print $(i - 1) } }' "$TMP/h2l.out")
  answered=${ok2xx:-0}
  cg_note=""
  if [[ -n $GUARD_DIR ]]; then
    cg_note="; agent+nft cgroup peak $(($(cat "$GUARD_DIR/memory.max_usage_in_bytes") / 1048576)) MiB, OOM kills $(awk '$1 == "oom_kill" { print $2 }' "$GUARD_DIR/memory.oom_control")"
  fi
  timed_out=""
  ((h2_rc == 124 || h2_rc == 137)) && timed_out="; h2load killed after $((H2LIST_TIMEOUT + 30)) s"
  complete=""
  [[ -n $data && -n $one_listing ]] && complete="; body bytes $data = $(calc "\"%.2f\", $data / $one_listing") full listings"
  row 8 "$H2LIST_STREAMS listings of $H2LIST_SIZE networks at once over one HTTP/2 connection (h2load -c1 -m$H2LIST_STREAMS -n$H2LIST_STREAMS, timeout ${H2LIST_TIMEOUT} s), agent under memory guard" \
    "$answered/$H2LIST_STREAMS answered 200 in $(sec $((t1 - t0))) s" "one listing alone: $one_time" \
    "nft runs started: $runs (at most $(cat "$TMP/nft.peak" 2>/dev/null || echo 0) alive at once, sampled every 0.1 s; $alive alive at the end)" \
    "agent VmHWM $([[ -n $hwm ]] && echo "$(mib "$hwm") MiB" || echo unknown); agent alive after: $agent_alive; ${failed:-h2load printed no summary}$complete$cg_note$timed_out; guard: $GUARD_KIND"
  stop_agent
  guard_empty
  if [[ -n $GUARD_DIR ]]; then rmdir "$GUARD_DIR" 2>/dev/null || true; GUARD_DIR=""; fi
else
  row 8 "$H2LIST_STREAMS concurrent listings over HTTP/2" "not measured" "" "" "h2load is not installed (package nghttp2-client)"
fi
fi

# ---------------------------------------------------------------------------------------------
# 9. Mixed load against real nft, then the sets checked against what the answers imply.

if want 9; then
section "row 9: mixed load of $MIXED_CLIENTS clients for $MIXED_DURATION s"
if ((HAVE_PY)); then
  start_agent mixed
  flush_sets
  python3 bench/mixed_load.py "$AGENT_PORT" "$KEY" "$MIXED_CLIENTS" "$MIXED_DURATION" \
    "$MIXED_PUT_INTERVAL" 1 >"$TMP/mixed.out" 2>"$TMP/mixed.err" || {
    cat "$TMP/mixed.err" >&2; die "the mixed load failed"; }
  declare -A M=()
  while IFS='=' read -r k v; do M[$k]=$v; done <"$TMP/mixed.out"
  samples=$(grep '^error: ' "$TMP/mixed.err" | head -3 | tr '\n' ' ' || true)
  row 9 "mixed load: $MIXED_CLIENTS clients (block, unblock, list, and a replacement every $MIXED_PUT_INTERVAL s by one of them), ${M[wall]} s, default VYN_THREADS" \
    "sets as expected: ${M[expected]}" "" "errors: ${M[errors]}" \
    "block ${M[ops_block]}; unblock ${M[ops_unblock]}; list ${M[ops_list]}; replace ${M[ops_replace]} (each first waited for the requests in flight: ${M[drain]}); listings disagreeing with the model: ${M[listings]}${samples:+; first errors: $samples}"
  stop_agent
else
  row 9 "mixed load" "not measured" "" "" "python3 is not installed"
fi
fi

# ---------------------------------------------------------------------------------------------
# Report

total=$((EPOCHSECONDS - ${VYN_BENCH_STARTED:-$RUN_START}))
{
  echo "## vyn-firewall-agent benchmarks"
  echo
  echo "$(date -u '+%F %T UTC'), $(git log -1 --format='commit %h' 2>/dev/null || echo 'no git'), nft $("$NFT" --version | awk '{print $2}'), kernel $(uname -r), $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "mode: $( [[ $QUICK == 1 ]] && echo quick || echo full ), run took $((total / 60)) min $((total % 60)) s; load average at start $LOAD_START, at end $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "Medians over alternating rounds; times include each side's process starts (curl for the agent, nft by hand for the reference)."
  echo
  echo "| # | measure | agent | reference | ratio / difference | notes |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
} >"$TMP/table.md"
echo
cat "$TMP/table.md"
[[ -n ${BENCH_OUT:-} ]] && cp "$TMP/table.md" "$BENCH_OUT"
exit 0
