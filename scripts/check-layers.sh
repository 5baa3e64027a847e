#!/usr/bin/env bash
# Fails when a file under internal/ includes a header of a floor it must not see: each floor
# stands only on those below it, and the firewall and HTTP floors never see each other
# (docs/architecture.md). CMake's link graph says the same for libraries; this catches a stray
# include that would compile anyway because every header is on the include path.
set -euo pipefail
cd "$(dirname "$0")/../internal"

declare -A allowed=(
  [base]="base"
  [async]="base async"
  [process]="base async process"
  [json]="base json"
  [metrics]="base metrics"
  [firewall]="base async process json firewall"
  [http]="base async http"
  [acme]="base async json acme"
  [agent]="base async process json metrics firewall http acme agent"
)

status=0
for floor in "${!allowed[@]}"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$hit")
    if [[ " ${allowed[$floor]} " != *" $target "* ]]; then
      echo "internal/$file includes $target/, which $floor/ must not see" >&2
      status=1
    fi
  done < <(grep -rEn '^#include "[^/"]+/' "$floor" || true)
done
for dir in */; do
  [[ -n ${allowed[${dir%/}]+set} ]] || { echo "internal/$dir is no known floor" >&2; status=1; }
done
exit $status
