#!/usr/bin/env bash
# Runs the shell blocks of the documents that are marked as runnable, so a
# renamed option or file breaks a test instead of a reader's first try.
#   doc-blocks.sh list KIND FILE...   print FILE:LINE of each KIND block
#   doc-blocks.sh run KIND FILE...    run them
# A block is marked by its fence:
#   ```sh run    runs against built programs, in an empty folder that holds
#                samples/ and build/ as after the demo (build/kra_test,
#                build/runtime/kra_golden, build/tools/...); the programs are
#                also on PATH. KRA_DOC_SOURCE names the source tree,
#                KRA_DOC_BIN the folder with the programs. With KRA_DOC_DEMO
#                set they run in that tree instead, with the caller's PATH.
#   ```sh build  build lines, run in a fresh copy of the source tree
#                (KRA_DOC_SOURCE) without its build folders.
#   ```sh demo   lines that follow the demo, run in the source tree named by
#                KRA_DOC_DEMO, where bash scripts/demo.sh has run.
# Blocks that are not run say why in their fence:
#   ```sh board  needs a board (or root on one: packages, LAVA)
#   ```sh self   the test command, one of its gates, or what a gate runs
#   ```sh bench  benchmarks: long, and meant for a quiet machine
#   ```text      not commands: output, a record, a syntax
#   doc-blocks.sh check FILE...   fails on a fence that says none of these
# In every block, a ctest that finds no test fails.
# The blocks of one file run in order, each in its own bash with -e and
# pipefail, all in the same folder. Prints one line per block and a count.
set -uo pipefail

# extract KIND FILE: writes block files NNN.sh into $3, each starting with a
# comment that names FILE:LINE.
extract() {
  awk -v kind="$1" -v file="$2" -v dir="$3" '
    !inside && $0 ~ "^```sh " kind "[[:space:]]*$" { inside = 1; n++; out = sprintf("%s/%03d.sh", dir, n)
      printf "# %s:%d\n", file, NR > out; next }
    inside && /^```[[:space:]]*$/ { inside = 0; close(out); next }
    inside { print > out }
    END { if (inside) { printf "doc-blocks: %s: block at the end is not closed\n", file > "/dev/stderr"; exit 1 } }
  ' "$2"
}

mode="${1:-}" kind="${2:-}"
case "$mode" in
  list) shift 2 ;;
  run) shift 2 ;;
  check)
    shift
    bad=0
    for doc in "$@"; do
      awk -v file="$doc" '
        /^```/ && !inside { inside = 1
          if ($0 !~ /^```(sh (run|build|demo|board|self|bench)|text)[[:space:]]*$/) {
            printf "%s:%d: a block fenced as \"%s\", not sh run|build|demo|board|self|bench or text\n", file, NR, $0; bad = 1 }
          next }
        /^```/ && inside { inside = 0; next }
        END { exit bad }' "$doc" || bad=1
    done
    exit "$bad"
    ;;
  *) echo "usage: doc-blocks.sh list|run run|build|demo FILE... | check FILE..." >&2; exit 2 ;;
esac
source_dir="${KRA_DOC_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}"

# setup FOLDER: what the blocks of KIND find there.
setup() {
  case "$kind" in
    run)
      if [ -n "${KRA_DOC_DEMO:-}" ]; then
        rmdir "$1" && ln -s "$KRA_DOC_DEMO" "$1"
        return
      fi
      local bin="${KRA_DOC_BIN:?doc-blocks: KRA_DOC_BIN names no folder of programs}"
      ln -s "$source_dir/samples" "$1/samples"
      mkdir -p "$1/build/runtime" "$1/build/tools/kra_report" "$1/build/tools/kra_diff"
      local program
      for program in kra_test runtime/kra_golden tools/kra_report/kra_report tools/kra_diff/kra_diff; do
        if [ -e "$bin/${program##*/}" ]; then ln -s "$bin/${program##*/}" "$1/build/$program"; fi
      done
      ;;
    build)
      # The tree as a fresh clone has it: no build folders, no local state.
      tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
      ;;
    demo)
      # Blocks start in its physical path (cd -P), so a build there stays current.
      rmdir "$1" && ln -s "${KRA_DOC_DEMO:?doc-blocks: KRA_DOC_DEMO names no tree after the demo}" "$1"
      ;;
    *) echo "doc-blocks: unknown kind $kind" >&2; return 2 ;;
  esac
}
if [ "$kind" = run ] && [ "$mode" = run ] && [ -z "${KRA_DOC_DEMO:-}" ]; then
  export PATH="${KRA_DOC_BIN:?doc-blocks: KRA_DOC_BIN names no folder of programs}:$PATH"
fi

passed=0 failed=0
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# A ctest that selects nothing exits 0; in a document that is a broken line.
if real_ctest="$(command -v ctest)"; then
  mkdir -p "$scratch/shim"
  cat >"$scratch/shim/ctest" <<SHIM
#!/usr/bin/env bash
set -o pipefail
log="\$(mktemp)"
trap 'rm -f "\$log"' EXIT
"$real_ctest" "\$@" 2>&1 | tee "\$log" || exit
if grep -q 'No tests were found' "\$log"; then
  echo "doc-blocks: ctest \$* found no test" >&2
  exit 1
fi
SHIM
  chmod +x "$scratch/shim/ctest"
  export PATH="$scratch/shim:$PATH"
fi
for doc in "$@"; do
  blocks="$scratch/blocks"
  rm -rf "$blocks" && mkdir -p "$blocks"
  extract "$kind" "$doc" "$blocks" || { failed=$((failed + 1)); continue; }
  shopt -s nullglob
  found=("$blocks"/*.sh)
  shopt -u nullglob
  if [ "$mode" = list ]; then
    for block in "${found[@]}"; do head -n1 "$block" | sed 's/^# //'; done
    continue
  fi
  [ ${#found[@]} -eq 0 ] && continue
  work="$scratch/work"
  rm -rf "$work" && mkdir -p "$work"
  if ! setup "$work" >"$scratch/setup.log" 2>&1; then
    echo "FAIL $doc: setting up its folder failed:"
    sed 's/^/    /' "$scratch/setup.log"
    failed=$((failed + ${#found[@]}))
    continue
  fi
  for block in "${found[@]}"; do
    where="$(head -n1 "$block" | sed 's/^# //')"
    if (cd -P "$work" && bash -e -o pipefail "$block") >"$scratch/out.log" 2>&1; then
      echo "ok   $where"
      passed=$((passed + 1))
    else
      status=$?
      echo "FAIL $where (status $status):"
      sed 's/^/    /' "$block" | tail -n +2
      echo "  output:"
      tail -n 40 "$scratch/out.log" | sed 's/^/    /'
      failed=$((failed + 1))
    fi
  done
done
[ "$mode" = list ] && exit 0
echo "doc-blocks: $passed blocks ran clean, $failed broke"
[ "$failed" -eq 0 ]
