#!/usr/bin/env bash
# The documents' command blocks run as written. Every fence says what it is
# (scripts/doc-blocks.sh). Build lines (sh build) run in a fresh copy of the
# source tree each; then, in one more fresh copy, the demo runs as a newcomer
# runs it and every sh demo and sh run block follows it there, in a shell
# whose PATH is the README's line. The README's summary example must have the
# fields of the demo's summary, and every build/... path the documents name
# must be there after the demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/scripts/configure.sh"
start=$SECONDS

docs=("$root/README.md" "$root"/docs/*.md "$root/runtime/README.md" "$root/bench/README.md"
  "$root/tests/fuzz/README.md")
log="$(mktemp)"
tree="$(mktemp -d)"
trap 'rm -rf "$log" "$tree"' EXIT
status=0
fail() { echo "FAIL $*"; status=1; }

bash "$root/scripts/doc-blocks.sh" check "${docs[@]}" || status=1
KRA_DOC_SOURCE="$root" bash "$root/scripts/doc-blocks.sh" run build "${docs[@]}" | tee "$log" ||
  status=1

tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
if ! (cd "$tree" && bash scripts/demo.sh) >"$tree.demo.log" 2>&1; then
  fail "bash scripts/demo.sh in a fresh copy:"
  tail -n 40 "$tree.demo.log" | sed 's/^/    /'
fi
rm -f "$tree.demo.log"

# The one PATH line of the README, evaluated at the tree's root.
path_line="$(grep -m1 '^export PATH=' "$root/README.md" || true)"
[ -n "$path_line" ] || fail "README.md has no export PATH= line"
demo_path="$(cd "$tree" && eval "$path_line" && printf '%s' "$PATH")"
for kind in demo run; do
  PATH="$demo_path" KRA_DOC_DEMO="$tree" bash "$root/scripts/doc-blocks.sh" run "$kind" \
    "${docs[@]}" | tee -a "$log" || status=1
done

# The README's summary example against the demo's own summary: the same
# field names in the same order.
fields() { grep -o '[a-z_0-9]*=' | tr -d '=' | tr '\n' ' '; }
run_fields="$(grep -o 'Summary: .*' "$tree/build/demo-out/records.log" 2>/dev/null | tail -n1 | fields)"
for doc in "$root/README.md" "$root/docs/kra_test.md"; do
  example="$(grep -m1 '^Summary: result=' "$doc" || true)"
  [ -n "$example" ] || { fail "${doc#"$root"/}: no summary example"; continue; }
  if [ "$(fields <<<"$example")" != "$run_fields" ]; then
    fail "${doc#"$root"/}: the summary example's fields differ from the demo's"
    echo "    example: $(fields <<<"$example")"
    echo "    run:     $run_fields"
  fi
done

# build/... as the documents write it (a capital word is a placeholder).
while read -r where path; do
  path="${path%%[A-Z]*}"
  [ -e "$tree/$path" ] || fail "$where names $path, which the demo does not make"
done < <(grep -noE '(^|[^A-Za-z0-9_.-])build/[A-Za-z0-9_./-]*[A-Za-z0-9_/]' "${docs[@]}" |
  sed -E "s|^$root/||; s|^([^:]*:[0-9]*):[^b]*(build/.*)|\1 \2|")

echo "docs: $((SECONDS - start)) s"
[ "$status" -ne 0 ] || gate_summary "docs: $(grep -c '^ok ' "$log") passed"
exit "$status"
