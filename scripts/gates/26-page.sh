#!/usr/bin/env bash
# kra_report's page and pictures as a person sees them: kra_test runs on the
# stand-in (the demo run, a 20,000-frame soak with slow and failing frames, a
# series of 50 runs), kra_report turns the records into pages and --plot
# pictures, headless Chromium renders the pages, and page_check.py looks at
# the screenshots, the text boxes of the rendered charts and the pictures.
# Then lava/'s board script runs the same way a LAVA test shell would,
# against the host build. Also measures a page of 10,000 runs (size, time to
# write and to render), printed, not asserted on time.
# kra-gate: after host
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KRA_BUILD_ROOT:-$root/build-tests}/host"
start=$SECONDS
. "$root/scripts/configure.sh"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev pkgconf libcairo2-dev libpugixml-dev \
  libcli11-dev nlohmann-json3-dev chromium python3

fail() {
  echo "page: $*" >&2
  exit 1
}

build_page() {
  [ -f "$build/CMakeCache.txt" ] || configure_host "$build"
  cmake --build "$build" -j"$(nproc)" --target kra_test kra_golden kra_standin kra_report
}
tree_locked "$build" build_page

out="$build/page"
rm -rf "$out"
mkdir -p "$out"
checker="$root/scripts/gates/page_check.py"
report="$build/tools/kra_report/kra_report"
checks=0

# Dumps are written every frame: on a memory file system when there is one,
# so the soak measures the stand-in, not the disk.
dumps="$(mktemp -d "$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "$out")/kra-page.XXXXXX")"
profiles="$(mktemp -d)"
trap 'rm -rf "$profiles" "$dumps"' EXIT

# kra_test on the sample data with MODEL (default the demo model) and more
# arguments; records to LOG. A failing run is what some cases want.
kra_run() {
  local log="$1" model="$2"
  shift 2
  local status=0
  (cd "$root/samples" && "$build/kra_test" -b "$model" -i demo_in0.bin,demo_in1.bin \
      -c demo_gt0.bin,demo_gt1.bin -d "$dumps" "$@" >"$log" 2>&1) || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 255 ] || fail "kra_test ended with status $status, see $log"
}

# The demo model with more lines: a slower accelerator, slow frames, corrupted outputs.
model_with() {
  local file="$1"
  shift
  { cat "$root/samples/demo_model.txt"; printf '%s\n' "$@"; } >"$file"
}

# A fresh profile per start: nothing cached, no first-run state, nothing left behind.
chromium_run() {
  local profile sandbox=()
  profile="$(mktemp -d "$profiles/profile.XXXXXX")"
  # Chromium's sandbox refuses to start as root; anyone else keeps it.
  [ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
  timeout 120 chromium --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --hide-scrollbars --user-data-dir="$profile" "$@"
}

# What the checker measures in the rendered page: every chart's box, plot area
# and text boxes, the series table, links and outside references. Added to a
# copy of the page only; the page itself has no script.
measure_script() {
  cat <<'JS'
<script>
(() => {
  const sx = window.scrollX, sy = window.scrollY;
  const svgs = [...document.querySelectorAll("svg")].map((svg) => {
    const r = svg.getBoundingClientRect();
    return {
      title: svg.getAttribute("aria-label") || "",
      box: [r.left + sx, r.top + sy, r.width, r.height],
      plot: (svg.getAttribute("data-plot") || "0 0 0 0").split(" ").map(Number),
      scale: r.width / svg.viewBox.baseVal.width,
      texts: [...svg.querySelectorAll("text")].map((t) => {
        const b = t.getBoundingClientRect();
        return [t.textContent, b.left + sx, b.top + sy, b.width, b.height];
      }),
    };
  });
  // Header words laid out on more than one line ("outp" / "ut").
  const broken = [];
  for (const th of document.querySelectorAll("th")) {
    const words = document.createTreeWalker(th, NodeFilter.SHOW_TEXT);
    for (let n; (n = words.nextNode());) {
      for (const m of n.textContent.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(n, m.index);
        range.setEnd(n, m.index + m[0].length);
        const lines = new Set([...range.getClientRects()].map((b) => Math.round(b.top)));
        if (lines.size > 1) broken.push(m[0]);
      }
    }
  }
  const links = [...document.querySelectorAll("table.series a[href^='#']")];
  const external = [...document.querySelectorAll("[src],[href]")]
    .map((e) => e.getAttribute("src") || e.getAttribute("href"))
    .filter((v) => !v.startsWith("#") && !v.startsWith("data:"));
  // The text above the fold: what answers "can I ship this build" unscrolled.
  let top = "";
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walk.nextNode());) {
    if (n.parentElement.closest("svg,script")) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const r = range.getBoundingClientRect();
    if (r.height > 0 && r.top + sy < 600) top += n.textContent + " ";
  }
  const pre = document.createElement("pre");
  pre.id = "kra-check";
  pre.style.cssText = "position:absolute;left:-20000px;top:0";
  pre.textContent = JSON.stringify({
    svgs, top, external, broken,
    text: document.body.textContent,
    series_rows: document.querySelectorAll("table.series tbody tr").length,
    links_ok: links.every((a) => document.getElementById(a.getAttribute("href").slice(1))),
  });
  document.body.appendChild(pre);
})();
</script>
JS
}

# Renders PAGE at WIDTHxHEIGHT: PAGE.png, and the measured copy's DOM.
render() {
  local page="$1" size="$2"
  chromium_run --window-size="$size" --screenshot="${page%.html}.png" "file://$page" \
    >>"$out/chromium.log" 2>&1 || fail "chromium could not take the screenshot of $page, see $out/chromium.log"
  { cat "$page"; measure_script; } >"${page%.html}.measure.html"
  chromium_run --window-size="$size" --dump-dom "file://${page%.html}.measure.html" \
    >"${page%.html}.boxes.html" 2>>"$out/chromium.log" ||
    fail "chromium could not dump $page, see $out/chromium.log"
}

# Runs the checker; each page or picture it passes counts once in the summary.
look() {
  local result
  result="$(python3 "$checker" "$@")" || { echo "$result"; fail "$2 does not read right, see above"; }
  echo "$result"
  checks=$((checks + 1))
}

# The demo run.
mkdir -p "$out/demo"
kra_run "$out/demo/run.log" demo_model.txt -m 10
"$report" --html "$out/demo/page.html" --json "$out/demo/report.json" --plot "$out/demo/plot.png" \
  "$out/demo/run.log" >"$out/demo/report.txt" 2>&1 || [ $? -le 1 ] || fail "kra_report could not read the demo run"
render "$out/demo/page.html" 1000,1400
look page "$out/demo/page.png" "$out/demo/page.boxes.html" demo "$out/demo/report.json"
look plot "$out/demo/plot.png" demo

# The soak: 20,000 frames of about 250 us, three slow ones (the slowest
# 136 ms) and five with a corrupted output.
mkdir -p "$out/soak"
model_with "$out/soak/model.txt" "delay_us 250" "slow 12345 136000" "slow 400 9000" "slow 16000 7000" \
  "corrupt 0 3 3 once" "corrupt 0 5 3 once" "corrupt 1 7 9 once" "corrupt 0 9000 1 once" \
  "corrupt 0 19999 1 once"
# Its page is the documentation's picture, so every name in it is relative:
# the run and the report start in the soak's folder, which links the samples
# and the dump folder.
for file in demo_in0.bin demo_in1.bin demo_gt0.bin demo_gt1.bin; do
  ln -s "$root/samples/$file" "$out/soak/$file"
done
ln -s "$dumps" "$out/soak/dumps"
soak_start=$SECONDS
status=0
(cd "$out/soak" && "$build/kra_test" -b model.txt -i demo_in0.bin,demo_in1.bin \
    -c demo_gt0.bin,demo_gt1.bin -d dumps -m 20000 >run.log 2>&1) || status=$?
[ "$status" -eq 255 ] || fail "the soak ended with status $status, not 255, see $out/soak/run.log"
echo "page: soak of 20000 frames ran in $((SECONDS - soak_start)) s"
(cd "$out/soak" && "$report" --html page.html --json report.json --plot plot.png run.log \
    >report.txt 2>&1) || [ $? -le 1 ] || fail "kra_report could not read the soak"
for path in "$root" "$out" "$dumps" "${dumps%/*}/"; do
  ! grep -qF "$path" "$out/soak/page.html" || fail "the soak's page names a folder of this machine: $path"
done
render "$out/soak/page.html" 1000,1400
look page "$out/soak/page.png" "$out/soak/page.boxes.html" soak "$out/soak/report.json"
look plot "$out/soak/plot.png" soak
# The picture of the page the documentation shows (docs/page.png): its top,
# the answer and both charts.
chromium_run --window-size=1000,1060 --screenshot="$out/soak/top.png" "file://$out/soak/page.html" \
  >>"$out/chromium.log" 2>&1 || fail "chromium could not take the screenshot of the soak page's top"
echo "page: docs/page.png is a copy of $out/soak/top.png"
# A failing run's page at 1280 px, and as printed (A4 at 96 dpi is 794 px
# wide; the print style applies under --print-to-pdf only, so the measured
# copy is rendered at that width with the print rules as screen rules).
mkdir -p "$out/wide" "$out/print"
cp "$out/soak/page.html" "$out/wide/page.html"
render "$out/wide/page.html" 1280,1400
look page "$out/wide/page.png" "$out/wide/page.boxes.html" soak "$out/soak/report.json"
sed 's/@media print{/@media all{/' "$out/soak/page.html" >"$out/print/page.html"
render "$out/print/page.html" 794,1400
look page "$out/print/page.png" "$out/print/page.boxes.html" soak "$out/soak/report.json"
chromium_run --print-to-pdf="$out/print/page.pdf" --no-pdf-header-footer "file://$out/soak/page.html" \
  >>"$out/chromium.log" 2>&1 || fail "chromium could not print the soak's page"

# A dataset of two samples, one whose output 0 is not its golden file, a
# tolerance on output 1 and an inference error ridden through: the page's
# samples, check rules and error frames.
mkdir -p "$out/accuracy"
for file in demo_in0.bin demo_in1.bin demo_gt0.bin demo_gt1.bin; do
  ln -sf "$root/samples/$file" "$out/accuracy/$file"
done
python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[100] ^= 0x40; open(sys.argv[2], "wb").write(b)' \
  "$root/samples/demo_gt0.bin" "$out/accuracy/wrong_gt0.bin"
printf 'one\tdemo_in0.bin,demo_in1.bin\tdemo_gt0.bin,demo_gt1.bin\nsecond\tdemo_in0.bin,demo_in1.bin\twrong_gt0.bin,demo_gt1.bin\n' \
  >"$out/accuracy/list.txt"
model_with "$out/accuracy/model.txt" "fault kra_job_infer_sync 5 0x1003"
status=0
(cd "$out/accuracy" && "$build/kra_test" -b model.txt --dataset list.txt -d "$dumps" -m 8 \
    --max-errors 2 --keep-failed 3 --match exact --match u8:atol=1 >run.log 2>&1) || status=$?
[ "$status" -eq 255 ] || fail "the dataset run ended with status $status, not 255, see $out/accuracy/run.log"
(cd "$out/accuracy" && "$report" --html page.html --json report.json run.log >report.txt 2>&1) ||
  [ $? -le 1 ] || fail "kra_report could not read the dataset run"
render "$out/accuracy/page.html" 1000,2600
look page "$out/accuracy/page.png" "$out/accuracy/page.boxes.html" accuracy "$out/accuracy/report.json"

# A quiet soak, as a lab measures: no records of its passing frames, only
# kra_test's latency, histogram and progress records (two slow frames, one
# failing). Its page and pictures draw those.
mkdir -p "$out/quiet"
model_with "$out/quiet/model.txt" "delay_us 250" "slow 1234 60000" "slow 3500 20000" \
  "corrupt 0 2000 1 once"
kra_run "$out/quiet/run.log" "$out/quiet/model.txt" -m 5000 --quiet --dumps failed --progress 0.1
"$report" --html "$out/quiet/page.html" --json "$out/quiet/report.json" --plot "$out/quiet/plot.png" \
  "$out/quiet/run.log" >"$out/quiet/report.txt" 2>&1 || [ $? -le 1 ] || fail "kra_report could not read the quiet soak"
render "$out/quiet/page.html" 1000,1800
look page "$out/quiet/page.png" "$out/quiet/page.boxes.html" quiet "$out/quiet/report.json"
look plot "$out/quiet/plot.png" quiet

# A series of 50 runs, one log each, given in order: a drifting accelerator
# speed, and a failing output in a few of them.
mkdir -p "$out/series"
logs=()
for i in $(seq 1 50); do
  lines=("delay_us $((150 + (i * 37) % 90 + i))")
  case $i in 7 | 23 | 41) lines+=("corrupt 0 4 1 once") ;; esac
  model_with "$out/series/model.txt" "${lines[@]}"
  kra_run "$out/series/run$i.log" "$out/series/model.txt" -m 20
  logs+=("$out/series/run$i.log")
done
"$report" --html "$out/series/page.html" --plot "$out/series/plot.png" "${logs[@]}" \
  >"$out/series/report.txt" 2>&1 || [ $? -le 1 ] || fail "kra_report could not read the series"
render "$out/series/page.html" 1000,2400
look page "$out/series/page.png" "$out/series/page.boxes.html" series
look plot "$out/series/plot-7.png" series

# The measure of a long series: 10,000 runs of the demo model's records.
mkdir -p "$out/long"
python3 "$checker" series-log "$out/long/runs.log" "$out/demo/run.log" 10000
long_start=$(date +%s%N)
"$report" --quiet --html "$out/long/page.html" "$out/long/runs.log" >/dev/null 2>&1 || [ $? -le 1 ] ||
  fail "kra_report could not read 10,000 runs"
long_written=$(date +%s%N)
chromium_run --window-size=1000,1400 --screenshot="$out/long/page.png" "file://$out/long/page.html" \
  >>"$out/chromium.log" 2>&1 || fail "chromium could not render the page of 10,000 runs"
long_rendered=$(date +%s%N)
long_bytes=$(stat -c %s "$out/long/page.html")
[ "$long_bytes" -lt $((20 * 1024 * 1024)) ] || fail "the page of 10,000 runs has $long_bytes bytes, over 20 MB"
checks=$((checks + 1))
echo "page: 10,000 runs: $((long_bytes / 1024)) KiB page, written in $(((long_written - long_start) / 1000000)) ms," \
  "rendered by Chromium in $(((long_rendered - long_written) / 1000000)) ms"

# lava/kra-run.sh as a LAVA test shell runs it on the board, here against the
# host build: the records must come out as LAVA test-case signals.
lava_out="$out/lava"
mkdir -p "$lava_out"
status=0
PATH="$build:$build/tools/kra_report:$PATH" KRA_WORK_DIR="$lava_out/work" KRA_DATA_DIR="$root/samples" \
  KRA_MODEL=demo_model.txt KRA_INPUTS=demo_in0.bin,demo_in1.bin KRA_GOLDEN=demo_gt0.bin,demo_gt1.bin \
  KRA_FRAMES=10 sh "$root/lava/kra-run.sh" run >"$lava_out/stdout.txt" 2>&1 || status=$?
[ "$status" -le 1 ] || fail "lava/kra-run.sh run: status $status, see $lava_out/stdout.txt"
signals="$(grep -c '^<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=[^ ]* RESULT=\(pass\|fail\)' "$lava_out/stdout.txt" || true)"
[ "$signals" -ge 2 ] || fail "lava/kra-run.sh run gave $signals LAVA test cases, see $lava_out/stdout.txt"
grep -q 'MEASUREMENT=' "$lava_out/stdout.txt" ||
  fail "lava/kra-run.sh run gave no measurement, see $lava_out/stdout.txt"
echo "page: lava/kra-run.sh gave $signals LAVA test cases"
checks=$((checks + 1))
echo "page: $checks checks passed in $((SECONDS - start)) s (screenshots $out/*/page.png)"
gate_summary "page: $checks passed"
