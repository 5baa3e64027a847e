#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks what it declares and holds, unpacks it into
# a throw-away root and runs the binary from there.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/vyn-package.XXXXXX)
agent_pid=""
cleanup() {
  [[ -n $agent_pid ]] && kill -KILL "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/*.deb)

depends=$(dpkg-deb --field "$deb" Depends)
for dep in nftables libssl3 libnghttp2-14 libstdc++6; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/sbin/vyn-firewall-agent ./lib/systemd/system/vyn-firewall-agent.service \
  ./usr/share/vyn-firewall-agent/vyn-firewall.nft ./usr/share/doc/vyn-firewall-agent/env.example \
  ./usr/share/doc/vyn-firewall-agent/README.md; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done
# Installing must not start anything: the operator writes the settings first.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qE 'postinst|prerm|postrm|preinst' &&
  fail "the package has maintainer scripts"

root=$work/root
dpkg-deb -x "$deb" "$root"
mkdir -p "$root/etc/systemd/system"
if ! systemd-analyze verify --root="$root" vyn-firewall-agent.service >"$work/verify.log" 2>&1; then
  # A bare root lacks the system's own targets; only the unit's own lines count.
  grep -v 'sysinit.target\|basic.target\|shutdown.target' "$work/verify.log" | grep . &&
    fail "systemd-analyze verify found problems"
fi

# The installed binary refuses to run without a key (78), and serves with one.
set +e
env -i "$root/usr/sbin/vyn-firewall-agent" >/dev/null 2>"$work/err"
status=$?
set -e
[[ $status -eq 78 ]] || fail "without API_KEY the agent exited $status, not 78"
grep -q "FATAL: Failed to load configuration" "$work/err" || fail "no configuration error line"

for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  (cd "$work" && exec env -i API_KEY=k API_HOST=127.0.0.1 API_PORT=$port \
    "$root/usr/sbin/vyn-firewall-agent" >/dev/null 2>"$work/agent.log") &
  agent_pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/api/health" >"$work/health" 2>/dev/null && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -s $work/health ]] && break
  kill -KILL "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null || true; agent_pid=""
done
[[ -s $work/health ]] || { cat "$work/agent.log"; fail "the installed agent did not answer"; }
grep -q '"status":"ok"' "$work/health" || fail "unexpected health answer: $(cat "$work/health")"
kill -TERM "$agent_pid"
wait "$agent_pid" || fail "the installed agent did not stop cleanly"
agent_pid=""
echo "package test: $(basename "$deb") ok"
