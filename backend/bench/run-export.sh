#!/usr/bin/env bash
# Spreadsheet export benchmark: POST /api/v1/exports/xlsx with ROWS (50000) rows of 10
# cells on one tamrel server, against openpyxl's write-only mode on the same rows, in one
# run (export_bench.py, best of ROUNDS each). Then: the file is checked with unzip -t,
# openpyxl and LibreOffice (converted to CSV, rows counted), and the server's resident
# memory is compared before the exports (idle) and a moment after them, and its peak
# (VmHWM) over idle.
#
# Usage: backend/bench/run-export.sh [BUILD_DIR]   (BENCH_BIN=other/tamrel: that program)
# Knobs: ROWS (50000), ROUNDS (3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
rows=${ROWS:-50000}
rounds=${ROUNDS:-3}

. "$here/server-lib.sh"

idle_kb=$(rss_kb)
out=$(/usr/bin/python3 "$here/export_bench.py" "$api" "$token" "$work" "$rows" "$rounds")
sleep 1
after_kb=$(rss_kb)
peak_kb=$(hwm_kb)
unzip -tq "$work/ours.xlsx" >/dev/null
(cd "$work" && HOME=$work soffice --headless --convert-to csv --outdir "$work/lo" ours.xlsx >/dev/null 2>&1)
lo_rows=$(wc -l <"$work/lo/ours.csv")
[ "$lo_rows" -eq "$rows" ] || { echo "LibreOffice read $lo_rows rows" >&2; exit 1; }

ours=$(awk '$1=="ours" {print $2}' <<<"$out"); ours_b=$(awk '$1=="ours" {print $3}' <<<"$out")
theirs=$(awk '$1=="openpyxl" {print $2}' <<<"$out"); theirs_b=$(awk '$1=="openpyxl" {print $3}' <<<"$out")
echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg), $rows rows x 10 cells, best of $rounds"
echo
echo "| writer | seconds | bytes | openpyxl / ours |"
echo "|---|---|---|---|"
echo "| tamrel POST /api/v1/exports/xlsx (HTTP, JSON in, file out) | $ours | $ours_b | $(awk "BEGIN{printf \"%.1f\", $theirs/$ours}") |"
echo "| openpyxl write-only (in process, to memory) | $theirs | $theirs_b | 1.0 |"
echo
echo "readers: unzip -t ok, openpyxl $rows rows, LibreOffice $lo_rows rows"
echo "server RSS: idle $((idle_kb / 1024)) MB, after the exports $((after_kb / 1024)) MB ($(awk "BEGIN{printf \"%.2f\", $after_kb/$idle_kb}")x idle), peak $(((peak_kb - idle_kb) / 1024)) MB above idle"
