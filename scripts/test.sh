#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test: unit tests, black-box tests against the binary, the tests against the real nft
# (in private network namespaces, so the host's firewall is never touched), the fuzz corpora
# and the package. Then builds the unit tests again with ThreadSanitizer and runs them.
# Arguments go to ctest (for example -L unit, -R Auth) and skip the ThreadSanitizer pass.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVYN_SANITIZE=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Four at once on two cores: most black-box tests wait on the agent's timeouts; the ones that
# compute take two slots each.
ctest --test-dir "$build" --output-on-failure -j4 "$@"
[[ $# -eq 0 ]] || exit 0

# The event loops, the nft run queue and the listings shared between requests, under
# ThreadSanitizer.
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVYN_TSAN=ON >/dev/null
cmake --build "$tsan" --target unit_tests
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp} \
  ctest --test-dir "$tsan" --output-on-failure -j2 -L unit
