#!/bin/sh
# Fetches the logs a LAVA server keeps for jobs, for kra_report:
#   lava/fetch-logs.sh URL TOKEN JOB...
# writes job-JOB.yaml (the server's YAML log) into the current folder for
# each JOB, then e.g.  kra_report job-*.yaml --html nightly.html
# TOKEN is the user's API token, or @FILE to read it from FILE (the token
# then never shows on a command line). The token reaches curl through its
# standard input, not its arguments. Exit status 1 when a log cannot be
# fetched (the others are still fetched); an existing file is replaced only
# by a complete log.
set -eu

usage() {
  echo "usage: fetch-logs.sh URL TOKEN|@FILE JOB..." >&2
  exit 2
}
[ $# -ge 3 ] || usage
url="${1%/}"
token="$2"
shift 2
case "$url" in
  http://* | https://*) ;;
  *) echo "fetch-logs: not an http(s) URL: $url" >&2; exit 2 ;;
esac
case "$token" in
  @*)
    file="${token#@}"
    token="$(cat -- "$file")" || { echo "fetch-logs: cannot read the token from $file" >&2; exit 2; }
    ;;
esac
case "$token" in
  *[!A-Za-z0-9]* | "") echo "fetch-logs: the token is not a LAVA token (letters and digits)" >&2; exit 2 ;;
esac

status=0
for job in "$@"; do
  case "$job" in
    *[!0-9]* | "") echo "fetch-logs: not a job id: $job" >&2; status=1; continue ;;
  esac
  out="job-$job.yaml"
  # curl reads the header from standard input ("-H @-").
  if printf 'Authorization: Token %s\n' "$token" |
      curl -fsS --retry 3 -H @- -o "$out.part" -- "$url/api/v0.2/jobs/$job/logs/"; then
    mv -f -- "$out.part" "$out"
    echo "fetch-logs: $out"
  else
    rm -f -- "$out.part"
    echo "fetch-logs: cannot fetch the log of job $job from $url" >&2
    status=1
  fi
done
exit $status
