#!/usr/bin/env bash
# Proves the package on Debian 12 itself: builds the .deb, boots a Debian 12 virtual machine
# (its own kernel, systemd and nft, under qemu's software emulation), installs the package with
# apt as an operator would, and checks the unit, the API on real nft, expiring blocks on that
# kernel, restarts, the journal, a reboot with blocks kept across it, and removal. One line per
# check, then a summary; exits non-zero when any check fails.
#
# The image is made once from the Debian mirror that apt on this machine uses, and kept outside
# the work tree in VYN_VM_CACHE (default /var/cache/vyn-firewall-agent-vm), under a key of its
# package list and recipe, for a week. Needs root (mmdebstrap, the image's file ownership).
#   VYN_VM_KEEP=1   leave the machine running at the end, for a look over ssh
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

bash scripts/install-deps.sh --vm

cache=${VYN_VM_CACHE:-/var/cache/vyn-firewall-agent-vm}
work=$(mktemp -d /tmp/vyn-vm.XXXXXX)
qemu_pid=""
cleanup() {
  if [[ -n $qemu_pid && -z ${VYN_VM_KEEP:-} ]]; then kill "$qemu_pid" 2>/dev/null || true; fi
  [[ -n ${VYN_VM_KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
say() { printf 'vm-test: %s\n' "$*" >&2; }

# --- the package: an optimised build, as Debian builds it ---------------------------------
build=build/vm
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYN_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(ls "$work"/deb/vyn-firewall-agent_*.deb)
say "built $(basename "$deb") in $((SECONDS - started)) s"

# --- the image ------------------------------------------------------------------------------
# What the package depends on is in the image already, so that apt installs it offline.
mapfile -t depends < <(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed -E 's/[|(].*//; s/ //g' | grep .)
packages=(linux-image-amd64 systemd systemd-sysv udev dbus openssh-server nftables procps
  iproute2 apt "${depends[@]}")
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $file ]] && sources+=("$file")
done
# The recipe's version: raise it when the steps below change what the image holds.
recipe=2
key=$( (
  echo "$recipe"
  printf '%s\n' "${packages[@]}" | sort -u
  cat "${sources[@]}"
) | sha256sum | cut -c1-16)
image=$cache/$key
# A week old, the image is made again, so that it follows Debian's updates (a new 6.1 kernel).
if [[ ! -f $image/done || -n $(find "$image/done" -mtime +6) ]]; then
  say "making the Debian 12 image $image (once)"
  image_started=$SECONDS
  rm -rf "$image" && mkdir -p "$image"
  ssh-keygen -q -t ed25519 -N '' -C vm-test -f "$image/id_ed25519"
  root=$image/root
  mkdir -p "$root"
  # Only what the checks need: no documentation, manual pages or locales while the image is
  # made (the package is installed later in full), and no timers that would compete with the
  # checks for the emulated processors. The hooks' "$1" is for mmdebstrap's shell to expand.
  # shellcheck disable=SC2016
  mmdebstrap --variant=apt --include="$(IFS=,; echo "${packages[*]}")" \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --customize-hook="install -d -m 0700 \"\$1/root/.ssh\" && install -m 0600 '$image/id_ed25519.pub' \"\$1/root/.ssh/authorized_keys\"" \
    --customize-hook='echo vm-test > "$1/etc/hostname"' \
    --customize-hook='printf "/dev/vda / ext4 defaults 0 1\n" > "$1/etc/fstab"' \
    --customize-hook='printf "[Match]\nName=e*\n\n[Network]\nDHCP=yes\n" > "$1/etc/systemd/network/10-wired.network"' \
    --customize-hook='chroot "$1" systemctl enable systemd-networkd >/dev/null 2>&1' \
    --customize-hook='chroot "$1" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer systemd-tmpfiles-clean.timer >/dev/null 2>&1' \
    --customize-hook='cp "$1"/boot/vmlinuz-* "$1/../vmlinuz" && cp "$1"/boot/initrd.img-* "$1/../initrd.img"' \
    --customize-hook='rm "$1/etc/dpkg/dpkg.cfg.d/99mmdebstrap"' \
    bookworm "$root" "${sources[@]}" >"$image/mmdebstrap.log" 2>&1 || {
    tail -30 "$image/mmdebstrap.log"
    exit 1
  }
  truncate -s 3G "$image/root.img"
  mkfs.ext4 -q -L root -d "$root" "$image/root.img"
  rm -rf "$root"
  touch "$image/done"
  say "image made in $((SECONDS - image_started)) s"
fi

# --- the machine ----------------------------------------------------------------------------
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}
ssh_port=$(free_port)
api_port=$(free_port)
while [[ $api_port == "$ssh_port" ]]; do api_port=$(free_port); done
ssh_options=(-q -i "$image/id_ed25519" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=5 -o ServerAliveCountMax=3)
vm() { ssh "${ssh_options[@]}" -p "$ssh_port" root@127.0.0.1 "$@"; }

# No KVM here: qemu translates every instruction (TCG), one host thread per virtual processor.
# The disk is a snapshot: what the machine writes, a reboot included, is lost when qemu stops.
qemu-system-x86_64 -nodefaults -display none -machine q35 -accel tcg,thread=multi -cpu max \
  -smp 2 -m 2048 -serial "file:$work/console.log" \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 net.ifnames=0" \
  -drive "file=$image/root.img,if=virtio,format=raw,snapshot=on,cache=unsafe" \
  -netdev "user,id=net0,hostfwd=tcp:127.0.0.1:$ssh_port-:22,hostfwd=tcp:127.0.0.1:$api_port-:8080" \
  -device virtio-net-pci,netdev=net0 >"$work/qemu.log" 2>&1 &
qemu_pid=$!

# Waits until the machine answers over ssh, for at most $1 seconds.
wait_for_ssh() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    kill -0 "$qemu_pid" 2>/dev/null || { cat "$work/qemu.log" >&2; return 1; }
    vm true 2>/dev/null && return 0
    sleep 2
  done
  return 1
}
boot_started=$SECONDS
if ! wait_for_ssh 600; then
  say "the machine did not come up; its console:"
  tail -40 "$work/console.log" >&2
  exit 1
fi
say "booted in $((SECONDS - boot_started)) s: $(vm uname -sr), $(vm nft --version)"

# --- the checks -----------------------------------------------------------------------------
checks=0
failed=0
# Runs one check (a function) and prints one line for it, with what it printed on a failure.
check() {
  local name=$1 t=$SECONDS
  shift
  checks=$((checks + 1))
  # In a subshell of its own, where -e holds: a check stops at its first failing step (within
  # an "if", bash would ignore -e).
  set +e
  (
    set -e
    "$@"
  ) >"$work/check.log" 2>&1
  local status=$?
  set -e
  if ((status == 0)); then
    printf 'vm-test: ok   %-66s %4d s\n' "$name" $((SECONDS - t))
    [[ -s $work/check.log ]] && sed 's/^/vm-test:        /' "$work/check.log"
  else
    failed=$((failed + 1))
    printf 'vm-test: FAIL %-66s %4d s\n' "$name" $((SECONDS - t))
    sed 's/^/vm-test:        /' "$work/check.log" | tail -40
  fi
  return 0
}
expect() { # what it is, what it should be, what it is
  [[ $2 == "$3" ]] || { echo "$1: expected '$2', got '$3'"; return 1; }
}

key=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')
# An API request from the host through the forwarded port: prints the status, keeps the body.
api() {
  local method=$1 path=$2
  shift 2
  curl -sS -o "$work/body" -w '%{http_code}' -X "$method" -H "Authorization: Bearer $key" \
    --max-time 60 "http://127.0.0.1:$api_port$path" "$@"
}
post() { api POST /api/smtp/block -H 'Content-Type: application/json' -d "$1"; }
unblock() { api DELETE /api/smtp/block -H 'Content-Type: application/json' -d "$1"; }
main_pid() { vm systemctl show -P MainPID vyn-firewall-agent; }
# The set's elements as nft shows them, one a line.
elements_v4() {
  vm nft list set bridge vyn_firewall smtp_blocked_v4 |
    tr -d '\n\t' | sed -nE 's/.*elements = \{ *([^}]*)\}.*/\1/p' | tr ',' '\n' |
    sed 's/^ *//; s/ *$//'
}
# Waits until the unit is active with a new main process (not $1), for at most $2 seconds.
wait_for_restart() {
  local old=$1 deadline=$((SECONDS + $2)) pid
  while ((SECONDS < deadline)); do
    pid=$(main_pid 2>/dev/null || true)
    if [[ -n $pid && $pid != 0 && $pid != "$old" ]] &&
      [[ $(vm systemctl is-active vyn-firewall-agent) == active ]]; then
      return 0
    fi
    sleep 1
  done
  echo "the agent was not back within $2 s"
  return 1
}
answers() { expect "GET /api/smtp/blocked" 200 "$(api GET /api/smtp/blocked)"; }

install_package() {
  vm rm -f /tmp/vyn.deb
  scp "${ssh_options[@]}" -P "$ssh_port" "$deb" root@127.0.0.1:/tmp/vyn.deb
  vm DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/vyn.deb >/dev/null 2>&1
  # As docs/operations.md tells an operator: the ruleset from nftables.service, the settings
  # from the example, then the unit.
  vm "echo 'include \"/usr/share/vyn-firewall-agent/vyn-firewall.nft\"' >> /etc/nftables.conf"
  vm systemctl enable --now nftables.service 2>/dev/null
  vm "install -d -m 0755 /etc/vyn-firewall-agent && umask 077 &&
      sed 's/^API_KEY=.*/API_KEY=$key/' /usr/share/doc/vyn-firewall-agent/env.example \
        > /etc/vyn-firewall-agent/env"
  vm systemctl enable --now vyn-firewall-agent 2>/dev/null
}

unit_ready() {
  # Type=notify: "active" only once the agent sent READY=1.
  expect "Type" notify "$(vm systemctl show -P Type vyn-firewall-agent)"
  expect "is-active" active "$(vm systemctl is-active vyn-firewall-agent)"
  local pid
  pid=$(main_pid)
  local uid
  uid=$(vm ps -o uid= -p "$pid" | tr -d ' ')
  [[ -n $uid && $uid != 0 ]] || { echo "the agent runs as root"; return 1; }
  # CAP_NET_BIND_SERVICE (10) and CAP_NET_ADMIN (12), nothing else.
  expect "effective capabilities" 0000000000001400 \
    "$(vm "awk '/^CapEff/ {print \$2}' /proc/$pid/status")"
  echo "main process $pid, user $uid (DynamicUser)"
}

api_on_real_nft() {
  answers
  expect "POST" 200 "$(post '{"cidrs":["192.0.2.0/24","2001:db8::/48"]}')"
  elements_v4 | grep -qx '192.0.2.0/24' || { echo "192.0.2.0/24 is not in the set"; return 1; }
  vm nft list set bridge vyn_firewall smtp_blocked_v6 | grep -q '2001:db8::/48' ||
    { echo "2001:db8::/48 is not in the set"; return 1; }
  expect "DELETE" 200 "$(unblock '{"cidrs":["192.0.2.0/24","2001:db8::/48"]}')"
  ! elements_v4 | grep -qx '192.0.2.0/24' || { echo "192.0.2.0/24 is still in the set"; return 1; }
}

# The last caller's timeout or permanence wins, and an unblock after expiry is no error. Short
# timeouts stand for long ones: what differs between kernels is whether a second add of a
# network changes it at all.
expiry_on_this_kernel() {
  local t=$SECONDS
  expect "block for 4 s" 200 "$(post '{"cidrs":["198.51.100.1/32"],"timeout":4}')"
  expect "again for 3600 s" 200 "$(post '{"cidrs":["198.51.100.1/32"],"timeout":3600}')"
  expect "permanent block" 200 "$(post '{"cidrs":["198.51.100.2/32"]}')"
  expect "again for 4 s" 200 "$(post '{"cidrs":["198.51.100.2/32"],"timeout":4}')"
  expect "block for 4 s" 200 "$(post '{"cidrs":["198.51.100.3/32"],"timeout":4}')"
  expect "again for ever" 200 "$(post '{"cidrs":["198.51.100.3/32"]}')"
  expect "block for 2 s" 200 "$(post '{"cidrs":["198.51.100.4/32"],"timeout":2}')"
  # Given again after their first 4 s had run out, the blocks would prove nothing.
  ((SECONDS - t < 4)) || { echo "the requests took $((SECONDS - t)) s, too long to tell"; return 1; }
  sleep 7
  local now
  now=$(elements_v4)
  echo "after 7 s: $(tr '\n' ' ' <<<"$now")"
  grep -q '^198\.51\.100\.1 timeout 1h' <<<"$now" || { echo "4 s then 3600 s: not blocked for 1h"; return 1; }
  ! grep -q '^198\.51\.100\.2' <<<"$now" || { echo "permanent then 4 s: still blocked"; return 1; }
  grep -qx '198\.51\.100\.3' <<<"$now" || { echo "4 s then permanent: not blocked for ever"; return 1; }
  ! grep -q '^198\.51\.100\.4' <<<"$now" || { echo "2 s: still blocked"; return 1; }
  expect "unblock after expiry" 200 "$(unblock '{"cidrs":["198.51.100.4/32"]}')"
  expect "unblock of the rest" 200 \
    "$(unblock '{"cidrs":["198.51.100.1/32","198.51.100.3/32"]}')"
}

# A refused nft run is logged once, at priority "err", with nft's lines in the one entry.
nft_failure_in_journal() {
  local since
  since=$(vm date +%s)
  expect "block a /16" 200 "$(post '{"cidrs":["10.9.0.0/16"]}')"
  expect "unblock a /24 inside it" 500 "$(unblock '{"cidrs":["10.9.1.0/24"]}')"
  expect "unblock the /16" 200 "$(unblock '{"cidrs":["10.9.0.0/16"]}')"
  local entries
  entries=$(vm journalctl -q -p warning -u vyn-firewall-agent --since "@$since" -o json)
  vm journalctl -q -p warning -u vyn-firewall-agent --since "@$since" -o cat
  expect "entries at warning or above" 1 "$(grep -c . <<<"$entries")"
  grep -q '"PRIORITY":"3"' <<<"$entries" || { echo "not at priority err"; return 1; }
  grep -q 'failed to remove IPv4 elements.*Error:' <<<"$entries" ||
    { echo "the entry lacks nft's diagnostic"; return 1; }
}

# Reasons kept by this kernel with interval elements that expire, the reblock that replaces
# one, lookups, a dry run checked by nft -c, and one audit line per change in the journal.
who_and_why() {
  local since
  since=$(vm date +%s)
  expect "block with a reason" 200 \
    "$(post '{"cidrs":["192.0.2.0/24"],"timeout":600,"reason":"spam run"}')"
  expect "again with another" 200 \
    "$(post '{"cidrs":["192.0.2.0/24"],"timeout":600,"reason":"second look"}')"
  expect "a permanent one" 200 "$(post '{"cidrs":["198.51.100.0/24"],"reason":"x"}')"
  expect "the detail listing" 200 "$(api GET '/api/smtp/blocked?detail=true')"
  cat "$work/body"
  echo
  grep -qE '\{"cidr":"192\.0\.2\.0/24","expires_in":[0-9]+,"reason":"second look"\}' "$work/body" ||
    { echo "192.0.2.0/24 lacks its time or its latest reason"; return 1; }
  grep -qF '{"cidr":"198.51.100.0/24","reason":"x"}' "$work/body" ||
    { echo "198.51.100.0/24 lacks its reason"; return 1; }
  expect "a lookup inside a block" 200 "$(api GET '/api/smtp/lookup?ip=192.0.2.77')"
  cat "$work/body"
  echo
  # The time left and the reason come only from the kernel's own answer over netlink.
  grep -qE '^\{"success":true,"blocked":true,"cidr":"192\.0\.2\.0/24","expires_in":[0-9]+,"reason":"second look"\}$' \
    "$work/body" || { echo "192.0.2.77: not the kernel's answer for 192.0.2.0/24"; return 1; }
  expect "a lookup outside" 200 "$(api GET '/api/smtp/lookup?ip=203.0.113.1')"
  expect "its answer" '{"success":true,"blocked":false}' "$(cat "$work/body")"
  # Where this kernel's answers could differ: the first address of a network right after
  # another, the last before the next, a range made by hand, the last address there is.
  local elements='10.0.0.0/24, 10.0.1.0/24, 172.16.0.1-172.16.0.9, 255.255.255.255'
  vm "nft 'add element bridge vyn_firewall smtp_blocked_v4 { $elements }'"
  local pair
  for pair in 10.0.1.0=10.0.1.0/24 10.0.0.255=10.0.0.0/24 172.16.0.9=172.16.0.8/31 \
    172.16.0.1=172.16.0.1/32 255.255.255.255=255.255.255.255/32; do
    expect "a lookup of ${pair%%=*}" 200 "$(api GET "/api/smtp/lookup?ip=${pair%%=*}")"
    expect "its network" "{\"success\":true,\"blocked\":true,\"cidr\":\"${pair#*=}\"}" \
      "$(cat "$work/body")"
  done
  expect "a lookup of 10.0.2.0" 200 "$(api GET '/api/smtp/lookup?ip=10.0.2.0')"
  expect "its answer" '{"success":true,"blocked":false}' "$(cat "$work/body")"
  vm "nft 'delete element bridge vyn_firewall smtp_blocked_v4 { $elements }'"
  expect "a dry run" 200 "$(api PUT '/api/smtp/blocked?dry_run=true' \
    -d '{"cidrs":["198.51.100.0/24","203.0.113.0/24"]}')"
  expect "its counts" '{"success":true,"dry_run":true,"added":1,"removed":1,"kept":1}' \
    "$(cat "$work/body")"
  expect "a dry run of overlapping networks" 500 "$(api PUT '/api/smtp/blocked?dry_run=true' \
    -d '{"cidrs":["10.0.0.0/8","10.1.0.0/16"]}')"
  expect "the sets after the dry runs" "192.0.2.0/24 timeout 10m expires" \
    "$(elements_v4 | grep '^192' | cut -d' ' -f1-4)"
  expect "unblock" 200 "$(unblock '{"cidrs":["192.0.2.0/24","198.51.100.0/24"]}')"
  local lines
  lines=$(vm journalctl -q -u vyn-firewall-agent --since "@$since" -o cat | grep '^audit ' || true)
  echo "$lines"
  expect "audit lines" 6 "$(grep -c . <<<"$lines")"
  expect "lines with the key's name" 6 "$(grep -c ' key=default peer=' <<<"$lines")"
  ! grep -qF "$key" <<<"$(vm journalctl -q -u vyn-firewall-agent -o cat)" ||
    { echo "the key is in the journal"; return 1; }
}

restart() {
  local pid
  pid=$(main_pid)
  vm systemctl restart vyn-firewall-agent
  wait_for_restart "$pid" 30
  answers
}

# Named keys as docs/operations.md sets them up: a read key, then a write key added by a reload
# (ExecReload, SIGHUP), the same process answering throughout and API_KEY still working.
keys_reload() {
  local pid readkey=r-$key writekey=w-$key block='{"cidrs":["192.0.2.77/32"]}'
  vm "install -m 0644 /dev/null /etc/vyn-firewall-agent/keys &&
      printf '%s\n' '$readkey' | vyn-firewall-agent --hash-key dashboards read \
        >> /etc/vyn-firewall-agent/keys &&
      echo API_KEYS_FILE=/etc/vyn-firewall-agent/keys >> /etc/vyn-firewall-agent/env"
  pid=$(main_pid)
  vm systemctl restart vyn-firewall-agent
  wait_for_restart "$pid" 30
  expect "GET with the read key" 200 "$(key=$readkey api GET /api/smtp/blocked)"
  expect "POST with the read key" 403 "$(key=$readkey post "$block")"
  expect "POST with a key not yet in the file" 401 "$(key=$writekey post "$block")"
  vm "printf '%s\n' '$writekey' | vyn-firewall-agent --hash-key controller write \
        >> /etc/vyn-firewall-agent/keys"
  pid=$(main_pid)
  vm systemctl reload vyn-firewall-agent
  expect "is-active after the reload" active "$(vm systemctl is-active vyn-firewall-agent)"
  expect "main process after the reload" "$pid" "$(main_pid)"
  expect "POST with the key the reload added" 200 "$(key=$writekey post "$block")"
  expect "DELETE with API_KEY" 200 "$(unblock "$block")"
  vm journalctl -b -u vyn-firewall-agent --no-pager | grep -q 'Received SIGHUP: 3 keys in use' ||
    { echo "no reload line in the journal"; return 1; }
}

killed() {
  local pid t=$SECONDS restarts
  pid=$(main_pid)
  restarts=$(vm systemctl show -P NRestarts vyn-firewall-agent)
  vm kill -9 "$pid"
  # RestartSec=5s, and an emulated machine is slow to start the agent again.
  wait_for_restart "$pid" 30
  echo "back after $((SECONDS - t)) s"
  expect "NRestarts" $((restarts + 1)) "$(vm systemctl show -P NRestarts vyn-firewall-agent)"
  answers
}

broken_settings() {
  vm cp /etc/vyn-firewall-agent/env /root/env.good
  vm "echo API_PORT=http >> /etc/vyn-firewall-agent/env"
  vm systemctl restart vyn-firewall-agent 2>/dev/null && { echo "the restart succeeded"; return 1; }
  local restarts
  restarts=$(vm systemctl show -P NRestarts vyn-firewall-agent)
  # Three times RestartSec: a restart loop would have started again by now.
  sleep 15
  expect "exit status" 78 "$(vm systemctl show -P ExecMainStatus vyn-firewall-agent)"
  expect "state" failed "$(vm systemctl is-active vyn-firewall-agent)"
  expect "NRestarts" "$restarts" "$(vm systemctl show -P NRestarts vyn-firewall-agent)"
  vm journalctl -q -u vyn-firewall-agent -n 3 -o cat
  vm cp /root/env.good /etc/vyn-firewall-agent/env
  vm systemctl reset-failed vyn-firewall-agent
  vm systemctl start vyn-firewall-agent
  answers
}

# The exposure systemd-analyze gives the units, at most the level the agent's had when this check
# was made.
security_exposure() {
  local unit line level
  for unit in vyn-firewall-agent vyn-firewall-restore; do
    line=$(vm systemd-analyze security "$unit" | tail -1)
    echo "$unit: $line"
    level=$(sed -nE 's/.*: ([0-9.]+) .*/\1/p' <<<"$line")
    awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 1.9) }' || { echo "above 1.9"; return 1; }
  done
}

# Blocks kept across the reboot below, turned on as docs/operations.md tells an operator: a
# permanent block and one for 600 s, both in the snapshot before the machine goes down.
snapshot=/var/lib/vyn-firewall-agent/snapshot.json
snapshot_on() {
  vm "echo VYN_SNAPSHOT_FILE=$snapshot >> /etc/vyn-firewall-agent/env"
  vm systemctl enable vyn-firewall-restore 2>/dev/null
  restart
  vm date +%s >"$work/blocked_at"
  expect "permanent block" 200 "$(post '{"cidrs":["203.0.113.0/24"]}')"
  expect "block for 600 s" 200 "$(post '{"cidrs":["2001:db8:5::/48"],"timeout":600}')"
  local deadline=$((SECONDS + 10))
  until vm "grep -qF 203.0.113.0/24 $snapshot && grep -qF 2001:db8:5::/48 $snapshot" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "not both in the snapshot after 10 s:"; vm cat "$snapshot"; return 1; }
    sleep 1
  done
  expect "the snapshot's mode" 600 "$(vm stat -c %a "$snapshot")"
}

reboot_machine() {
  local down_from=$SECONDS
  vm systemctl reboot || true
  # Until sshd is gone, "up" would mean the machine before the reboot.
  local deadline=$((SECONDS + 120))
  while vm true 2>/dev/null && ((SECONDS < deadline)); do sleep 1; done
  wait_for_ssh 600 || { echo "the machine did not come back"; tail -20 "$work/console.log"; return 1; }
  echo $((SECONDS - down_from)) >"$work/down"
  local deadline=$((SECONDS + 120))
  until [[ $(vm systemctl is-active vyn-firewall-agent) == active ]]; do
    ((SECONDS < deadline)) || { echo "the agent is not active after the reboot"; return 1; }
    sleep 2
  done
  vm nft list set bridge vyn_firewall smtp_blocked_v4 >/dev/null
  answers
  expect "POST after the reboot" 200 "$(post '{"cidrs":["192.0.2.9/32"]}')"
  echo "up again, $(vm uptime -p)"
}

# Both blocks are back before the controller could put them back, the expiring one with the time
# it had left: less than 600 s by at least the time the machine was down, and about what remains
# of the 600 s given before the reboot.
blocks_restored() {
  expect "GET ?detail=true" 200 "$(api GET '/api/smtp/blocked?detail=true')"
  local body left elapsed down set
  body=$(cat "$work/body")
  grep -qF '{"cidr":"203.0.113.0/24"}' <<<"$body" ||
    { echo "no permanent 203.0.113.0/24: $body"; return 1; }
  left=$(grep -oE '"cidr":"2001:db8:5::/48","expires_in":[0-9]+' <<<"$body" | sed 's/.*://' || true)
  [[ -n $left ]] || { echo "no expiring 2001:db8:5::/48: $body"; return 1; }
  elapsed=$(($(vm date +%s) - $(cat "$work/blocked_at")))
  down=$(cat "$work/down")
  echo "expires in $left s, blocked $elapsed s ago, the machine down for $down s"
  ((left > 0 && left <= 600 - down)) || { echo "not within 1 to $((600 - down)) s"; return 1; }
  ((left >= 600 - elapsed - 3)) || { echo "less than the $((600 - elapsed)) s left"; return 1; }
  expect "GET /api/metrics" 200 "$(api GET /api/metrics)"
  for set in smtp_blocked_v4 smtp_blocked_v6; do
    grep -qx "vyn_snapshot_restored_networks{set=\"$set\"} 1" "$work/body" ||
      { echo "not 1 for $set:"; grep '^vyn_snapshot_restored' "$work/body"; return 1; }
  done
}

# The restore ran this boot, left its line in the journal, and ended before the network was
# configured and before the agent started, in a boot without ordering cycles.
restore_ran() {
  vm journalctl -b -q -o cat _SYSTEMD_UNIT=vyn-firewall-restore.service | grep . ||
    { echo "no line of the restore in this boot's journal"; return 1; }
  expect "exit status" 0 "$(vm systemctl show -P ExecMainStatus vyn-firewall-restore)"
  local ended network agent cycles
  ended=$(vm systemctl show -P ExecMainExitTimestampMonotonic vyn-firewall-restore)
  network=$(vm systemctl show -P ActiveEnterTimestampMonotonic network-pre.target)
  agent=$(vm systemctl show -P ExecMainStartTimestampMonotonic vyn-firewall-agent)
  ((ended > 0 && ended <= network && ended <= agent)) ||
    { echo "ended at $ended µs; network-pre.target at $network, the agent at $agent"; return 1; }
  cycles=$(vm journalctl -b -q -o cat | grep -i 'ordering cycle' || true)
  [[ -z $cycles ]] || { echo "$cycles"; return 1; }
}

# Nothing of the agent runs or points nowhere after a removal; the settings stay until a purge,
# which leaves nothing.
no_dangling_links() {
  local links
  links=$(vm find /etc/systemd/system -xtype l)
  [[ -z $links ]] || { echo "dangling: $links"; return 1; }
}
remove_package() {
  vm DEBIAN_FRONTEND=noninteractive apt-get remove -y -q vyn-firewall-agent >/dev/null
  vm pgrep -f '^/usr/sbin/vyn-firewall-agent' && { echo "the agent still runs"; return 1; }
  no_dangling_links
  vm test -f /etc/vyn-firewall-agent/env || { echo "the settings were removed"; return 1; }
}
purge_package() {
  vm DEBIAN_FRONTEND=noninteractive apt-get purge -y -q vyn-firewall-agent >/dev/null
  no_dangling_links
  local left
  left=$(vm ls -d /etc/vyn-firewall-agent /var/lib/vyn-firewall-agent \
    /var/lib/private/vyn-firewall-agent /etc/systemd/system/multi-user.target.wants/vyn-firewall-{agent,restore}.service \
    2>/dev/null || true)
  [[ -z $left ]] || { echo "left behind: $left"; return 1; }
}

lintian_clean() {
  # The package as users get it: optimised, so fortified functions are checked too.
  lintian --fail-on error --suppress-tags package-supports-alternative-init-but-no-init.d-script \
    "$deb" >"$work/lintian.log" 2>&1 || {
    grep -v 'root privileges is not recommended' "$work/lintian.log"
    return 1
  }
}

check "lintian finds no error in the package" lintian_clean
check "apt installs the package; nftables.service loads the ruleset" install_package
check "the unit is active after READY, unprivileged, two capabilities" unit_ready
check "the API changes the sets through nft under the unit" api_on_real_nft
check "expiring blocks: the last timeout wins, unblock after expiry" expiry_on_this_kernel
check "an nft failure is one journal entry at priority err" nft_failure_in_journal
check "who and why: reasons, lookups, a dry run, an audit line per change" who_and_why
check "systemctl restart" restart
check "named keys: a read key gets 403 on POST; reload adds a write key" keys_reload
check "kill -9: restarted after RestartSec (5 s)" killed
check "a broken settings file: exit 78, no restart loop" broken_settings
check "systemd-analyze security: exposure at most 1.9, both units" security_exposure
check "the snapshot on: a permanent and a 600 s block in it, mode 0600" snapshot_on
check "a reboot: the ruleset and the agent come back" reboot_machine
check "after it, both blocks back; the expiring one less the downtime" blocks_restored
check "the restore ran before network-pre.target and the agent, no cycle" restore_ran
check "apt remove: nothing runs, no dangling link, settings kept" remove_package
check "apt purge: nothing left" purge_package

say "$checks checks, $failed failed, on $(vm uname -r 2>/dev/null || echo '?'); wall time $((SECONDS - started)) s"
((failed == 0))
