#!/usr/bin/env bash
# Builds kra_test with the host stand-in runtime and runs it on the bundled sample data.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KRA_BUILD_DIR:-$root/build}"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev
# kra_diff is not part of the demo: its libraries need not be installed.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRA_BUILD_DIFF=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kra_test kra_golden

out="$build/demo-out"
mkdir -p "$out"
cd "$root/samples"
set +e
KRA_STANDIN_FAULTS="${KRA_STANDIN_FAULTS:-$root/samples/demo_driver.txt}" "$build/kra_test" -b demo_model.txt -i demo_in0.bin,demo_in1.bin \
  -c demo_gt0.bin,demo_gt1.bin -d "$out" -m 10 "$@"
status=$?
set -e
echo "kra_test exit status: $status (dumps in $out)"
exit $status
