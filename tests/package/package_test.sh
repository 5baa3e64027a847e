#!/usr/bin/env bash
# Builds the Debian packages from a build tree and checks what they declare and hold (lintian
# included), runs the maintainer scripts against a throw-away root as dpkg does with --root,
# unpacks the package into another and runs the binary from there.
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
deb=$(ls "$work"/out/vyn-firewall-agent_*.deb)
ddeb=$(ls "$work"/out/vyn-firewall-agent-dbgsym_*.ddeb) || fail "cpack made no -dbgsym package"

# lintian may not even take a note, but of what holds for any package made this way: no System V
# script (systemd is Debian's init), and the .comment section that CPack's strip keeps. Sanitizer
# and debug builds lack the checked libc calls on purpose.
suppress=package-supports-alternative-init-but-no-init.d-script,binary-has-unneeded-section
grep -qE '^(VYN_SANITIZE|VYN_TSAN):BOOL=ON|^CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt" &&
  suppress+=,hardening-no-fortify-functions
lintian --fail-on error,warning,info --display-info --suppress-tags "$suppress" "$deb" "$ddeb" \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian found problems"; }

depends=$(dpkg-deb --field "$deb" Depends)
for dep in nftables init-system-helpers libssl3 libnghttp2-14 libstdc++6; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
# A CMake list set as the description shows as lines that start with ';'.
dpkg-deb --field "$deb" Description | grep -q '^ *;' && fail "the description has ';' lines"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/sbin/vyn-firewall-agent ./lib/systemd/system/vyn-firewall-agent.service \
  ./lib/systemd/system/vyn-firewall-restore.service ./usr/share/vyn-firewall-agent/vyn-firewall.nft \
  ./usr/share/doc/vyn-firewall-agent/env.example \
  ./usr/share/doc/vyn-firewall-agent/README.md ./usr/share/doc/vyn-firewall-agent/copyright \
  ./usr/share/doc/vyn-firewall-agent/changelog.gz ./usr/share/man/man8/vyn-firewall-agent.8.gz; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
binary=$root/usr/sbin/vyn-firewall-agent

# The binary carries no symbols and finds them by its build ID in the -dbgsym package; it is
# linked with Debian's hardening.
readelf -SW "$binary" >"$work/sections"
grep -qE ' \.(symtab|debug_[a-z]+) ' "$work/sections" && fail "the binary is not stripped"
build_id=$(readelf -n "$binary" | awk '/Build ID:/ {print $3}')
[[ -n $build_id ]] || fail "the binary has no build ID"
dpkg-deb -x "$ddeb" "$work/dbgsym"
debug_file=$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[[ -f $debug_file ]] || fail "the -dbgsym package lacks the symbols of build ID $build_id"
# objdump, not readelf: the debug file's program headers point at contents it no longer has.
objdump -h "$debug_file" >"$work/debug_sections"
grep -q ' \.debug_info ' "$work/debug_sections" || fail "$debug_file holds no debugging data"
readelf -dlW "$binary" >"$work/headers"
grep -q 'FLAGS_1.*NOW' "$work/headers" || fail "the binary is not linked with -z now"
grep -q GNU_RELRO "$work/headers" || fail "the binary is not linked with -z relro"

# The units among this host's own, beside one that configures the network before sysinit.target,
# as cloud-init does: the restore, ordered before network-pre.target, must not close a cycle
# with it (systemd would break it by dropping a unit from the boot). The manual page is in that
# root, where man does not look.
units=(vyn-firewall-agent.service vyn-firewall-restore.service)
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
# The reload command of the agent's unit (procps), which verify looks for in that root.
install -D /bin/kill "$root/bin/kill"
mkdir -p "$root/etc/systemd/system/sysinit.target.wants"
printf '%s\n' '[Unit]' DefaultDependencies=no After=network-pre.target Before=sysinit.target \
  '[Service]' Type=oneshot ExecStart=/bin/true >"$root/etc/systemd/system/early-network.service"
ln -s ../early-network.service "$root/etc/systemd/system/sysinit.target.wants/"
if ! systemd-analyze verify --man=no --root="$root" "${units[@]}" >"$work/verify.log" 2>&1 ||
  grep -q . "$work/verify.log"; then
  cat "$work/verify.log"
  fail "systemd-analyze verify found problems"
fi
for unit in "${units[@]}"; do
  docs=$(sed -n 's/^Documentation=//p' "$root/lib/systemd/system/$unit")
  for doc in $docs; do
    [[ $doc != file:* || -f $root${doc#file:} ]] || fail "$unit's $doc is not in the package"
  done
done

# The maintainer scripts, run as dpkg runs them for another root (DPKG_ROOT): the systemd of this
# host is left alone, and what they do to the files shows in that root.
ctrl=$work/control
dpkg-deb --control "$deb" "$ctrl"
for script in postinst prerm postrm; do
  [[ -x $ctrl/$script ]] || fail "the package has no executable $script"
  sh -n "$ctrl/$script" || fail "$script is not valid sh"
done
target=$work/target
unit=vyn-firewall-agent.service
wants=$target/etc/systemd/system/multi-user.target.wants/$unit
restore_wants=$target/etc/systemd/system/multi-user.target.wants/vyn-firewall-restore.service
settings=$target/etc/vyn-firewall-agent/env
maint() {
  DPKG_ROOT=$target DPKG_MAINTSCRIPT_PACKAGE=vyn-firewall-agent DPKG_MAINTSCRIPT_NAME=$1 \
    "$ctrl/$1" "${@:2}" || fail "$* failed"
}
dpkg-deb -x "$deb" "$target"
maint postinst configure
[[ -e $wants || -L $wants ]] && fail "installing enabled the service"
# What the operator does: the settings from the example, an enablement, a first start that makes
# the state.
mkdir -p "$target/etc/vyn-firewall-agent" "$(dirname "$wants")" \
  "$target/var/lib/private/vyn-firewall-agent/certs"
sed 's/^API_KEY=.*/API_KEY=k/' "$target/usr/share/doc/vyn-firewall-agent/env.example" >"$settings"
echo ca >"$target/etc/vyn-firewall-agent/clients-ca.pem"
echo '# named keys' >"$target/etc/vyn-firewall-agent/keys"
ln -s /lib/systemd/system/$unit "$wants"
ln -s private/vyn-firewall-agent "$target/var/lib/vyn-firewall-agent"
echo key >"$target/var/lib/private/vyn-firewall-agent/certs/account.key"
maint postinst configure 0.1.0
[[ -L $wants ]] || fail "an upgrade dropped the operator's enablement"
# The restore follows the settings: off with the example's commented line or an empty value, on
# once snapshots are asked for, and still on at the next upgrade.
echo 'VYN_SNAPSHOT_FILE=""' >>"$settings"
maint postinst configure 0.1.0
[[ -e $restore_wants || -L $restore_wants ]] && fail "the restore was enabled without snapshots"
echo 'VYN_SNAPSHOT_FILE=/var/lib/vyn-firewall-agent/snapshot.json' >>"$settings"
maint postinst configure 0.1.0
[[ -L $restore_wants ]] || fail "snapshots on, but the restore was not enabled"
maint postinst configure 0.1.1
[[ -L $restore_wants ]] || fail "an upgrade dropped the restore's enablement"
echo '{}' >"$target/var/lib/private/vyn-firewall-agent/snapshot.json"
# Removal: dpkg runs prerm, deletes the package's files, runs postrm.
maint prerm remove
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | (cd "$target" && xargs rm -f)
maint postrm remove
for link in "$wants" "$restore_wants"; do
  [[ -e $link || -L $link ]] && fail "removal left the enablement $link, a link to no unit"
done
for kept in etc/vyn-firewall-agent/env etc/vyn-firewall-agent/keys var/lib/vyn-firewall-agent/certs/account.key \
  var/lib/vyn-firewall-agent/snapshot.json; do
  [[ -f $target/$kept ]] || fail "removal deleted $kept"
done
maint postrm purge
left=$(cd "$target" && find . ! -type d | sort)
[[ $left == ./etc/vyn-firewall-agent/clients-ca.pem ]] ||
  fail "after a purge, more than the operator's own file is left: $left"

# The installed binary refuses to run without a key (78), and serves with one. Its lines have the
# date in front, unless standard error is the journal (JOURNAL_STREAM names it): then a priority.
journal=$work/journal
: >"$journal"
journal_stream=$(stat -c %d:%i "$journal")
set +e
env -i JOURNAL_STREAM="$journal_stream" "$binary" >/dev/null 2>"$work/err"
status=$?
env -i JOURNAL_STREAM="$journal_stream" "$binary" >/dev/null 2>"$journal"
journal_status=$?
set -e
[[ $status -eq 78 && $journal_status -eq 78 ]] ||
  fail "without API_KEY the agent exited $status and $journal_status, not 78"
fatal='FATAL: Failed to load configuration: API_KEY environment variable is required'
grep -qxE "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} $fatal" "$work/err" ||
  fail "unexpected configuration error line: $(cat "$work/err")"
[[ $(cat "$journal") == "<2>$fatal" ]] || fail "unexpected journal entry: $(cat "$journal")"

for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  (cd "$work" && exec env -i API_KEY=k API_HOST=127.0.0.1 API_PORT=$port \
    "$binary" >/dev/null 2>"$work/agent.log") &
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
echo "package test: $(basename "$deb") and $(basename "$ddeb") ok"
