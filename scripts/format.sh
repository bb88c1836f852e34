#!/usr/bin/env bash
# Formats the tree's C and C++ files with .clang-format, in place.
#   format.sh           rewrite every file that is not formatted
#   format.sh --check   change nothing; list what is not formatted, and fail
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: format.sh [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "format: no clang-format (Debian package clang-format)" >&2; exit 1; }

# The tree's own sources: no build folder, no fuzz corpus.
mapfile -t files < <(find src include runtime tools tests bench -type f \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -not -path '*/corpus/*' | LC_ALL=C sort)

if [ "$check" -eq 0 ]; then
  printf '%s\n' "${files[@]}" | xargs -r -n 20 clang-format -i --style=file
  exit 0
fi
unformatted=()
for file in "${files[@]}"; do
  if ! clang-format --style=file "$file" | cmp -s - "$file"; then
    unformatted+=("$file")
  fi
done
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "format: ${#unformatted[@]} of ${#files[@]} files are not formatted (bash scripts/format.sh rewrites them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
