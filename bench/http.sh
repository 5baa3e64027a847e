#!/usr/bin/env bash
# Request rate of the agent against nginx serving the same health answer, on loopback.
# A report, not a test: exits 0 whether or not the target ratio is reached.
#   BENCH_DURATION (10s)  BENCH_WARMUP (2s)  BENCH_ROUNDS (5)  BENCH_AGENT_PORT (18080)  BENCH_NGINX_PORT (18081)
#   BENCH_NGINX_AUTO=0    skips the second pair (worker_processes auto against the agent's
#                         default of one event loop per core)
#   BENCH_PIN=1           server on CPU 0, wrk on CPU 1: steadier, and shows each server's own
#                         cost without the scheduler's placement of threads in the figure
set -eEuo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

DURATION=${BENCH_DURATION:-10s}
ROUNDS=${BENCH_ROUNDS:-5}
WARMUP=${BENCH_WARMUP:-2s}
AGENT_PORT=${BENCH_AGENT_PORT:-18080}
NGINX_PORT=${BENCH_NGINX_PORT:-18081}
TARGET=0.90
WRK=(wrk -t1 -c64)
SRV=()
if [[ ${BENCH_PIN:-0} == 1 ]]; then WRK=(taskset -c 1 "${WRK[@]}") SRV=(taskset -c 0); fi
BODY='{"agent":"vyn-firewall-agent","status":"ok","version":"0.1.1"}'
CTYPE='application/json; charset=utf-8'
AGENT=$PWD/build/release/cmd/firewall-agent/vyn-firewall-agent

die() { echo "bench: $*" >&2; exit 1; }
trap 'echo "bench: line $LINENO failed: $BASH_COMMAND" >&2' ERR
[[ $(id -u) -eq 0 ]] || die "run as root (installs packages, nginx drops privileges)"

bash scripts/install-deps.sh --bench

TMP=$(mktemp -d /tmp/vyn-bench.XXXXXX)
PIDS=()
WRK_PID=""
stop() {  # SIGTERM first so both servers shut down as they would in production
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 100); do
    local alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "$@"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
cleanup() {
  trap - EXIT INT TERM
  [[ -n $WRK_PID ]] && stop "$WRK_PID"
  ((${#PIDS[@]})) && stop "${PIDS[@]}"
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYN_TESTS=OFF &&
  cmake --build build/release --target vyn-firewall-agent; } >"$TMP/build.log" 2>&1; then
  tail -40 "$TMP/build.log" >&2
  die "release build failed"
fi

port_free() {
  [[ -z $(ss -Hltn "sport = :$1") ]] || die "port $1 is busy (set BENCH_AGENT_PORT/BENCH_NGINX_PORT)"
}

# Waits until the server answers at all; a server that dies on start shows its log.
ready() {  # pid url log
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || { cat "$3" >&2; die "server for $2 exited"; }
    curl -s -o /dev/null --max-time 1 "$2" && return
    sleep 0.1
  done
  die "$2 did not answer within 10 s"
}

CODE=""
# Whether the answer is the one the comparison assumes; a mismatch says what came instead.
expect() {  # url status body content-type
  CODE=$(curl -s -o "$TMP/body" -D "$TMP/head" -w '%{http_code}' --max-time 2 "$1") || true
  [[ $CODE == "$2" && $(<"$TMP/body") == "$3" ]] &&
    grep -qixF "content-type: $4"$'\r' "$TMP/head" && return
  echo "bench: $1 answered $CODE $(grep -i '^content-type' "$TMP/head" | tr -d '\r') $(<"$TMP/body")" >&2
  return 1
}

cpu_ticks() { local p t=0; for p in "$@"; do t=$((t + $(awk '{print $14+$15}' "/proc/$p/stat"))); done; echo "$t"; }
children_ticks() { awk '{print $16+$17}' "/proc/$$/stat"; }
# Loopback work done in softirq context is charged to no process; the machine's total shows it.
busy_ticks() { awk '$1 == "cpu" {print $2+$3+$4+$7+$8+$9}' /proc/stat; }
HZ=$(getconf CLK_TCK)
# Other work on the same cores (another build, say) would be charged to whichever server is
# being measured, so each run starts on a quiet machine if one comes within a minute.
wait_quiet() {
  local b
  for _ in $(seq 60); do
    b=$(busy_ticks); sleep 1
    (($(busy_ticks) - b < HZ / 5)) && return
  done
  echo "bench: the machine stayed busy for a minute; measuring anyway" >&2
}
ROWS=()
RPS="" US=""

# Warm-up, then the measured run; records req/s, latency and where the CPU time went.
measure() {  # server setup answer url pid...
  local server=$1 setup=$2 answer=$3 url=$4; shift 4
  wait_quiet
  "${WRK[@]}" -d"$WARMUP" "$url" >/dev/null &
  WRK_PID=$!
  wait $WRK_PID
  local s0 w0 m0 t0
  s0=$(cpu_ticks "$@"); w0=$(children_ticks); m0=$(busy_ticks); t0=$EPOCHREALTIME
  "${WRK[@]}" -d"$DURATION" "$url" >"$TMP/wrk.out" &
  WRK_PID=$!
  wait $WRK_PID
  WRK_PID=""
  local wall srv wrk all
  wall=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {print b - a}')
  all=$(($(busy_ticks) - m0)) srv=$(($(cpu_ticks "$@") - s0)) wrk=$(($(children_ticks) - w0))
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out")
  [[ -n $RPS ]] || { cat "$TMP/wrk.out" >&2; die "wrk gave no result for $url"; }
  local lat errs
  lat=$(awk '$1 == "Latency" {print $2}' "$TMP/wrk.out")
  errs=$(awk '/Socket errors|Non-2xx/ {sub(/^ +/, ""); printf "%s; ", $0}' "$TMP/wrk.out")
  US=$(awk -v s="$srv" -v k="$HZ" -v r="$RPS" -v t="$wall" 'BEGIN {printf "%.1f", 1e6*s/k/(r*t)}')
  ROWS+=("$(awk -v a="$server" -v b="$setup" -v c="$answer" -v r="$RPS" -v l="$lat" -v s="$srv" \
    -v w="$wrk" -v m="$all" -v k="$HZ" -v t="$wall" -v e="${errs%; }" 'BEGIN {
      o = 100 * (m - s - w) / k / t; if (o < 0) o = 0
      if (o > 30) e = "busy machine, figures doubtful" (e == "" ? "" : "; " e)
      printf "%-18s %-34s %-22s %8.0f %7s %5.0f%% %6.1f %5.0f%% %5.0f%%  %s", a, b, c, r, l,
        100*s/k/t, 1e6*s/k/(r*t), 100*w/k/t, o, e }')")
}

NGINX_PIDS=() NGINX_SETUP=""
start_nginx() {  # worker_processes value
  local dir=$TMP/nginx-$1
  mkdir -p "$dir/tmp"
  sed -e "s|@WORKERS@|$1|" -e "s|@PREFIX@|$dir|g" -e "s|@PORT@|$NGINX_PORT|" \
    bench/nginx-health.conf.in >"$dir/nginx.conf"
  port_free "$NGINX_PORT"
  "${SRV[@]}" /usr/sbin/nginx -q -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log" &
  local master=$!
  PIDS+=("$master")
  ready "$master" "http://127.0.0.1:$NGINX_PORT/api/health" "$dir/error.log"
  expect "http://127.0.0.1:$NGINX_PORT/api/health" 200 "$BODY" "$CTYPE" || die "nginx answers differently"
  local workers
  mapfile -t workers < <(ps -o pid= --ppid "$master" | tr -d ' ')
  PIDS+=("${workers[@]}")
  NGINX_PIDS=("$master" "${workers[@]}")
  NGINX_SETUP="worker_processes $1 (${#workers[@]} proc)"
}

AGENT_PID="" AGENT_SETUP=""
start_agent() {  # VYN_THREADS value, "" for the agent's default (one event loop per core)
  local dir=$TMP/agent-${1:-default}
  mkdir -p "$dir"
  port_free "$AGENT_PORT"
  # An empty cwd and a bare environment: the agent would pick up a .env or mode variable otherwise.
  (cd "$dir" && exec "${SRV[@]}" env -i PATH="$PATH" API_KEY=bench API_HOST=127.0.0.1 \
    API_PORT="$AGENT_PORT" VYN_THREADS="$1" "$AGENT" >"$dir/access.log" 2>"$dir/agent.err") &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
  ready "$AGENT_PID" "http://127.0.0.1:$AGENT_PORT/api/health" "$dir/agent.err"
  expect "http://127.0.0.1:$AGENT_PORT/api/health" 200 "$BODY" "$CTYPE" || die "agent answers differently"
  local threads
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$AGENT_PID/status")
  AGENT_SETUP="VYN_THREADS=${1:-(default)}: $((threads - 1)) loop(s)"
}

# Both servers run side by side (an idle one costs nothing) and are measured in turns, so a
# change in the machine's speed during the run shifts both sides of a round alike; the pair's
# ratio is the median of the rounds' ratios. Leaves it in PAIR_RATIO.
PAIR_RATIO=""
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
pair() {  # nginx workers, agent VYN_THREADS
  start_nginx "$1"
  start_agent "$2"
  local nginx_name ratios=() nus=() aus=() r
  nginx_name="nginx $(/usr/sbin/nginx -v 2>&1 | sed 's|.*/||')"
  for ((r = 1; r <= ROUNDS; r++)); do
    measure "$nginx_name" "$NGINX_SETUP" "200 /api/health" \
      "http://127.0.0.1:$NGINX_PORT/api/health" "${NGINX_PIDS[@]}"
    local n=$RPS
    nus+=("$US")
    measure "vyn-firewall-agent" "$AGENT_SETUP" "200 /api/health" \
      "http://127.0.0.1:$AGENT_PORT/api/health" "$AGENT_PID"
    aus+=("$US")
    ratios+=("$(awk -v a="$RPS" -v b="$n" 'BEGIN{printf "%.3f", a/b}')")
  done
  # A build whose route or key check is missing or broken still gets its actual answer
  # measured, flagged in the table, rather than no figure at all.
  local url=http://127.0.0.1:$AGENT_PORT/api/smtp/blocked answer
  if expect "$url" 401 '{"error":"Authorization header required","success":false}' "$CTYPE"; then
    answer="401 /api/smtp/blocked"
  else
    answer="$CODE(!) /api/smtp/blocked"
  fi
  measure "vyn-firewall-agent" "$AGENT_SETUP" "$answer" "$url" "$AGENT_PID"
  stop "${PIDS[@]}"
  PIDS=()
  PAIR_RATIO=$(median "${ratios[@]}")
  ROWS+=("health ratio agent/nginx per round: ${ratios[*]} -> median $PAIR_RATIO")
  ROWS+=("server CPU per health answer, median: nginx $(median "${nus[@]}") us, agent $(median "${aus[@]}") us")
}

# Like for like first: one event loop against one nginx worker; then each server's default.
pair 1 1
R1=$PAIR_RATIO
RA=""
if [[ ${BENCH_NGINX_AUTO:-1} != 0 ]]; then
  pair auto ""
  RA=$PAIR_RATIO
fi

echo
echo "${WRK[*]} -d$DURATION (warm-up $WARMUP), loopback, $(nproc) cores${SRV[*]:+, servers on ${SRV[*]}}; servers measured in turns"
echo "CPU in % of one core (machine: $(($(nproc) * 100))%): the server's processes, wrk, and the rest (kernel softirq, other work);"
echo "us/req: the server's CPU time per answer, steadier than req/s on a machine whose speed drifts"
printf '%-18s %-34s %-22s %8s %7s %6s %6s %6s %6s  %s\n' server setup answer "req/s" latency srv "us/req" wrk rest notes
printf '%s\n' "${ROWS[@]}"
echo
echo "health ratio agent/nginx (median of $ROUNDS rounds), one loop vs worker_processes 1: $R1${RA:+; defaults (one loop per core vs worker_processes auto): $RA}"
if awk -v r="$R1" -v t="$TARGET" 'BEGIN{exit !(r >= t)}'; then
  echo "target met (>= $TARGET, one loop vs worker_processes 1)"
else
  echo "target missed (>= $TARGET, one loop vs worker_processes 1)"
fi
