#!/usr/bin/env bash
# The documents' build lines (blocks fenced as sh build) run as written, each
# document's in a fresh copy of the source tree without build folders, so a
# missing step or package shows here first: the demo, the board build against
# a runtime folder (tests on), the cross build's apt line and configure line.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/scripts/configure.sh"
start=$SECONDS

docs=("$root/README.md" "$root"/docs/*.md "$root/runtime/README.md")
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
KRA_DOC_SOURCE="$root" bash "$root/scripts/doc-blocks.sh" run build "${docs[@]}" | tee "$log" || status=$?
echo "docs: $((SECONDS - start)) s"
[ "$status" -ne 0 ] || gate_summary "docs: $(grep -c '^ok ' "$log") passed"
exit "$status"
