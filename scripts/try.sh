#!/usr/bin/env bash
# Runs the agent on 127.0.0.1:8080 against a demo firewall of its own: the two block sets live in
# a private network namespace, so trying the API never touches the host's ruleset.
# Needs root (nft and network namespaces). Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYN_TESTS=OFF >/dev/null
cmake --build build/release --target vyn-firewall-agent

ns=vyn-demo
demo=$(mktemp -d)
cleanup() { ip netns del "$ns" 2>/dev/null || true; rm -rf "$demo"; }
trap cleanup EXIT
ip netns del "$ns" 2>/dev/null || true
ip netns add "$ns"
ip netns exec "$ns" nft -f deploy/vyn-firewall.nft

# The agent finds "nft" on its PATH; this one runs the real nft inside the demo namespace.
mkdir -p "$demo/bin"
cat > "$demo/bin/nft" <<SH
#!/bin/sh
exec ip netns exec $ns $(command -v nft) "\$@"
SH
chmod +x "$demo/bin/nft"

export API_KEY=${API_KEY:-demo-key}
export API_HOST=${API_HOST:-127.0.0.1}
export API_PORT=${API_PORT:-8080}
cat >&2 <<MSG
Demo agent on http://$API_HOST:$API_PORT with API_KEY=$API_KEY. Try, from another shell:
  curl -s http://$API_HOST:$API_PORT/api/health
  curl -s -H 'Authorization: Bearer $API_KEY' -d '{"cidrs":["192.0.2.0/24","2001:db8::/32"]}' http://$API_HOST:$API_PORT/api/smtp/block
  curl -s -H 'Authorization: Bearer $API_KEY' http://$API_HOST:$API_PORT/api/smtp/blocked
MSG
cd "$demo"
PATH="$demo/bin:$PATH" "$OLDPWD/build/release/cmd/firewall-agent/vyn-firewall-agent"
