#!/usr/bin/env bash
# Builds kra_test with the host stand-in runtime, runs it on the bundled sample
# data, and turns its records into a report page with kra_report.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KRA_BUILD_DIR:-$root/build}"

cat <<EOF
demo: installs the Debian packages it needs (as root), builds kra_test, the stand-in
  libkra.so, kra_golden, kra_report and kra_diff in $build (under a minute on a 2-core machine
  the first time, seconds after), runs kra_test for 10 frames on samples/ and turns
  its records into a report page.
EOF

"$root/scripts/deps.sh" cmake g++ make libgtest-dev libcli11-dev nlohmann-json3-dev libpugixml-dev
# kra_diff is built, so every document's build line works in this folder
# after the demo; its heatmap, the picture back-end and the manual pages are
# left out: what they need (libpng, cairo, pandoc) need not be installed.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRA_BUILD_DIFF=ON -DKRA_DIFF_HEATMAP=AUTO \
  -DKRA_REPORT_PLOT=OFF -DKRA_MAN_PAGES=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kra_test kra_golden kra_report kra_diff

out="$build/demo-out"
mkdir -p "$out"
records="$out/records.log"
page="$out/report.html"
cd "$root/samples"
set +e
KRA_STANDIN_FAULTS="${KRA_STANDIN_FAULTS:-$root/samples/demo_driver.txt}" "$build/kra_test" \
  -b demo_model.txt -i demo_in0.bin,demo_in1.bin -c demo_gt0.bin,demo_gt1.bin -d "$out" -m 10 "$@" |
  tee "$records"
status=${PIPESTATUS[0]}
"$build/tools/kra_report/kra_report" --quiet --html "$page" "$records"
report_status=$?
set -e

# The summary's verdict and where to look; the records above tell the rest.
verdict="$(sed -n 's/.*Summary: result=\([A-Z]*\).*/\1/p' "$records" | tail -n 1)"
echo
echo "verdict: ${verdict:-none (the run wrote no summary)}"
echo "dumps:   $out"
if [ "$report_status" -le 1 ]; then
  echo "report:  $page"
else
  echo "report:  not written (kra_report ended with status $report_status)"
fi
exit "$status"
