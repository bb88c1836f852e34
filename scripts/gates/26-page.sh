#!/usr/bin/env bash
# kra_report's page as a person sees it: kra_test runs on the sample data,
# kra_report --html turns the records into a page, headless Chromium renders
# it, and the screenshot must show the charts and the page's text the run's
# verdict and figures. Then lava/'s board script runs the same way a LAVA
# test shell would, against the host build.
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

[ -f "$build/CMakeCache.txt" ] || configure_host "$build"
cmake --build "$build" -j"$(nproc)" --target kra_test kra_golden kra_standin kra_report

out="$build/page"
rm -rf "$out"
mkdir -p "$out/dumps"
status=0
(cd "$root/samples" && "$build/kra_test" -b demo_model.txt -i demo_in0.bin,demo_in1.bin \
    -c demo_gt0.bin,demo_gt1.bin -d "$out/dumps" -m 10 >"$out/run.log" 2>&1) || status=$?
echo "page: kra_test exit status $status, records in $out/run.log"

status=0
"$build/tools/kra_report/kra_report" --html "$out/page.html" --json "$out/report.json" "$out/run.log" \
  >"$out/report.txt" 2>&1 || status=$?
[ "$status" -le 1 ] || fail "kra_report could not read the run (status $status), see $out/report.txt"
[ -s "$out/page.html" ] || fail "kra_report wrote no page"

# A fresh profile per start: nothing cached, no first-run state, nothing left behind.
profiles="$(mktemp -d)"
trap 'rm -rf "$profiles"' EXIT
chromium_run() {
  local profile
  profile="$(mktemp -d "$profiles/profile.XXXXXX")"
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --hide-scrollbars --user-data-dir="$profile" "$@"
}
chromium_run --window-size=1000,2200 --screenshot="$out/page.png" "file://$out/page.html" \
  >"$out/chromium.log" 2>&1 || fail "chromium could not take the screenshot, see $out/chromium.log"
chromium_run --dump-dom "file://$out/page.html" >"$out/page.dom.html" 2>>"$out/chromium.log" ||
  fail "chromium could not dump the page, see $out/chromium.log"

python3 - "$out/page.png" "$out/page.dom.html" "$out/report.json" <<'PY' || fail "the page does not show the run, see above"
import json, re, struct, sys, zlib
from html.parser import HTMLParser

shot, dom_path, json_path = sys.argv[1:4]
problems = []


def read_png(path):
    """RGB rows of an 8-bit, non-interlaced PNG (what Chromium writes)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise SystemExit(f"{path}: PNG kind not read here (depth {depth}, colour {colour})")
    raw, stride = zlib.decompress(idat), width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


width, height, channels, rows = read_png(shot)
ink = chart = 0
for row in rows:
    for x in range(0, len(row), channels):
        r, g, b = row[x], row[x + 1], row[x + 2]
        if (r, g, b) != (255, 255, 255):
            ink += 1
        # The charts' series colour (line and bars).
        if b > 140 and b - r > 70 and b - g > 30:
            chart += 1
print(f"page: screenshot {width}x{height}, {ink} non-white pixels, {chart} in the charts' colour")
if ink < width * height // 100:
    problems.append("the screenshot is (nearly) blank")
if chart < 2000:
    problems.append("the screenshot shows no chart")


class Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.cell, self.text, self.svgs, self.external = [], None, [], 0, []

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self.cell = []
        elif tag == "svg":
            self.svgs += 1
        for name, value in attrs:
            if name in ("src", "href") and value and not value.startswith(("#", "data:")):
                self.external.append(f"<{tag} {name}={value}>")

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None and self.rows:
            self.rows[-1].append(" ".join("".join(self.cell).split()))
            self.cell = None

    def handle_data(self, data):
        self.text.append(data)
        if self.cell is not None:
            self.cell.append(data)


with open(dom_path, encoding="utf-8") as f:
    dom = f.read()
page = Page()
page.feed(dom)
text = " ".join("".join(page.text).split())
with open(json_path, encoding="utf-8") as f:
    run = json.load(f)["runs"][0]

verdict = {"pass": "PASS", "fail": "FAIL"}.get(run["verdict"], "INCOMPLETE")
if verdict not in text:
    problems.append(f"the page does not say {verdict}")
frames = str(run["frames"]["run"])
if ["frames run", frames] not in page.rows:
    problems.append(f"the page does not give {frames} frames run")
p50 = run["latency_us"]["inference"]["p50"]
header = next((r for r in page.rows if "p50" in r), None)
inference = next((r for r in page.rows if r and r[0] == "inference"), None)
if header is None or inference is None or len(inference) <= header.index("p50"):
    problems.append("the page has no inference latency row")
elif inference[header.index("p50")] != str(p50):
    problems.append(f"the page gives inference p50 {inference[header.index('p50')]}, the run {p50}")
if page.svgs < 2:
    problems.append(f"the page holds {page.svgs} charts, not 2")
external = page.external + re.findall(r"url\((?!['\"]?(?:data:|#))[^)]*\)|@import", dom)
if external:
    problems.append("the page is not self-contained: " + ", ".join(external[:5]))
print(f"page: text says {verdict}, {frames} frames run, inference p50 {p50} us, {page.svgs} charts")
for p in problems:
    print(f"page: {p}")
sys.exit(1 if problems else 0)
PY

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
echo "page: $((SECONDS - start)) s (screenshot $out/page.png)"
gate_summary "page: 2 passed"
