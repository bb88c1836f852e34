#!/usr/bin/env bash
# Checks one built manual page: man renders it without a warning, and every
# option the program's own usage text names is in the page.
#   check-man.sh PAGE.1.gz [PROGRAM HELP_OPTION]
set -euo pipefail
page="$1"
warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" || {
  echo "man cannot render $page: $warnings"
  exit 1
}
if [ -n "$warnings" ]; then
  echo "man warns about $page:"
  echo "$warnings"
  exit 1
fi
text="$(MANWIDTH=200 man -l "$page" 2>/dev/null)"
for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' 'SEE ALSO'; do
  grep -q "^$section\$" <<<"$text" || { echo "$page has no $section section"; exit 1; }
done
[ $# -ge 3 ] || exit 0
# The usage text may end with a status other than 0 (kra_golden): only its words matter.
usage="$("$2" "$3" 2>&1 || true)"
missing=()
for option in $(grep -oE '(^|[[ ,])--?[A-Za-z][A-Za-z_-]*' <<<"$usage" | sed 's/^[[ ,]*//' | sort -u); do
  case "$option" in --help | -h) continue ;; esac
  grep -qF -- "$option" <<<"$text" || missing+=("$option")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "$page does not document ${missing[*]}, which $(basename "$2") $3 names"
  exit 1
fi
