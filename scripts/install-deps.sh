#!/usr/bin/env bash
# Installs the Debian 12 packages the agent and its tests need. Idempotent; quiet when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-stacktrace1.81-dev libssl-dev libidn2-dev libnghttp2-dev
  googletest libgtest-dev
  nftables iproute2 curl openssl nghttp2-client
  # Debian's own checks of the package, in the package test
  lintian
  # a local ACME server and its mock DNS, for the automatic-certificate tests
  pebble
  # promtool and a real Prometheus server, for the metrics tests
  prometheus
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light python3 time)
elif [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
elif [[ "${1:-}" == "--vm" ]]; then
  # The Debian 12 virtual machine of scripts/vm-test.sh: its image, its emulator, a way in.
  packages+=(mmdebstrap qemu-system-x86 openssh-client e2fsprogs)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Keep services that some packages start (nginx) from grabbing ports on install.
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d.vyn
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  cp /usr/sbin/policy-rc.d.vyn /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
rm -f /usr/sbin/policy-rc.d.vyn
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
