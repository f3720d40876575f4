#!/usr/bin/env bash
# Cases for the quellmark tool, one per CTest test.
# Usage: tool_tests.sh CASE QUELLMARK FIXTURE_TOOL SCRATCH_DIR
set -u
case_name=$1 qm=$2 fx=$3 dir=$4
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run EXPECTED_STATUS CMD... : runs, keeps stdout/stderr in out.txt/err.txt.
run() {
  local want=$1; shift
  "$@" >out.txt 2>err.txt
  local got=$?
  if [ "$want" = nonzero ]; then
    [ $got -ne 0 ] || fail "expected failure: $*"
  elif [ $got -ne "$want" ]; then
    fail "exit $got, expected $want: $*"; sed 's/^/  stderr: /' err.txt
  fi
  return 0
}
expect_err() { grep -q -- "$1" err.txt || { fail "stderr lacks '$1'"; sed 's/^/  stderr: /' err.txt; }; }
expect_out() { grep -q -- "$1" out.txt || { fail "stdout lacks '$1'"; sed 's/^/  stdout: /' out.txt; }; }
one_line_err() { [ "$(wc -l <err.txt)" -eq 1 ] || { fail "stderr is not one line"; sed 's/^/  stderr: /' err.txt; }; }
absent() { [ ! -e "$1" ] || fail "$1 exists"; ls -a . | grep -q '\.tmp-' && fail "temporary file left"; return 0; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }

# Filters IN with code 0 (refused, -6) and code 1 (changes pixels), checks
# format, size, depth and resolution tags kept and the input untouched.
roundtrip() {
  local kind=$1 file=$2 raw=${3:-}
  "$fx" make "$kind" "$file" 256 || { fail "fixture"; return; }
  local before; before=$("$fx" describe "$file" $raw)
  local rawopt=(); [ -n "$raw" ] && rawopt=(--raw "$raw")
  local out="out_${file}"

  run 3 "$qm" filter "$file" -o "$out" --code 0 "${rawopt[@]}"
  expect_err "nothing to do"; expect_err "-6"; one_line_err; absent "$out"
  expect_out "status -6"

  run 0 "$qm" filter "$file" -o "$out" --code 1 "${rawopt[@]}"
  expect_out "filtered (status 1"
  [ -f "$out" ] || { fail "no output"; return; }
  local after; after=$("$fx" describe "$out" $raw)
  for key in format width height bits resolution; do
    [ "$(echo "$before" | field $key)" = "$(echo "$after" | field $key)" ] ||
      fail "$key changed: '$before' -> '$after'"
  done
  local changed; changed=$("$fx" compare "$file" "$out" $raw | field differing)
  [ "${changed:-0}" -gt 0 ] || fail "code 1 changed no pixel"
  [ "$("$fx" describe "$file" $raw)" = "$before" ] || fail "input modified"
}

case $case_name in
roundtrip_tiff16) roundtrip tiff16 in.tif ;;
roundtrip_tiff8)  roundtrip tiff8 in.tif ;;
roundtrip_png16)  roundtrip png16 in.png ;;
roundtrip_png8)   roundtrip png8 in.png ;;
roundtrip_raw)    roundtrip raw in.raw 256x256 ;;

output_format_from_extension)
  "$fx" make tiff16 in.tif 256
  run 0 "$qm" filter in.tif -o out.png --code 1
  [ "$("$fx" describe out.png | field format)" = PNG ] || fail "not PNG"
  [ "$("$fx" describe out.png | field bits)" = 16 ] || fail "depth not kept"
  run 0 "$qm" filter in.tif -o out.raw --code 1
  [ "$(stat -c %s out.raw)" -eq $((256 * 256 * 2)) ] || fail "raw size"
  run 0 "$qm" filter in.tif -o out --code 1
  [ "$("$fx" describe out | field format)" = TIFF ] || fail "no extension should keep TIFF"
  # An extension the tool cannot write is refused before anything runs.
  for name in x.jpg out.unknown; do
    run 2 "$qm" filter in.tif -o "$name" --code 1
    expect_err "cannot write"; one_line_err; absent "$name"
  done
  ;;

levels_two)
  "$fx" make tiff16 in.tif 1024
  "$fx" lines list.txt 1024
  run 0 "$qm" filter in.tif -o out.tif --levels 2 --code 411,401 --lines list.txt
  grep -q warning err.txt && fail "a well-formed list was warned about"
  expect_out "Quellmark level 0 (1024 x 1024, code 411)"
  expect_out "Quellmark level 1 (512 x 512, code 401)"
  expect_out "pyramid: image rebuilt"
  expect_out "FilterBegin:"; expect_out "FilterEnd:"
  [ -f out.tif ] || fail "no output"
  # One code per level reaches the right band: only the coarsest filters.
  run 0 "$qm" filter in.tif -o lvl.tif --levels 3 --code 0,0,1
  changed=$("$fx" compare in.tif lvl.tif | field differing)
  [ "${changed:-0}" -gt 0 ] || fail "level-2 attenuation changed nothing"
  expect_out "level 0 (1024 x 1024, code 0): nothing to do"
  expect_out "level 2 (256 x 256, code 1): filtered"
  ;;

pyramid_rebuilds_exactly)
  # Untouched bands plus the residual give back every pixel, for even and
  # odd sizes; the bands are zero-mean detail.
  for geometry in "256 256 1" "301 257 3" "97 130 5" "7 5 2"; do
    # shellcheck disable=SC2086
    "$fx" pyramid $geometry >out.txt 2>&1 || { fail "pyramid $geometry"; cat out.txt; }
  done
  ;;

several_files_into_folder)
  "$fx" make tiff16 a.tif 256; "$fx" make png16 b.png 256
  run 0 "$qm" filter a.tif b.png -o outdir --code 1
  [ -f outdir/a.tif ] && [ -f outdir/b.png ] || fail "outputs missing"
  [ "$("$fx" describe outdir/b.png | field format)" = PNG ] || fail "b not PNG"
  # A failing file does not stop the others, but the exit status says so.
  echo junk > c.tif
  run 1 "$qm" filter c.tif a.tif -o outdir2 --code 1
  [ -f outdir2/a.tif ] || fail "good file not written after a bad one"
  absent outdir2/c.tif
  ;;

folder_batch)
  # A folder's images (not its other files); without a grid nothing is
  # written (exit 3); a failed file wins the exit status; a closing count.
  mkdir in
  "$fx" make tiff16 in/grid.tif 1024 2.5 v; "$fx" make tiff16 in/free.tif 1024 0 v
  echo junk > in/junk.tif; echo notes > in/notes.txt
  run 1 "$qm" filter in -o out
  [ -f out/grid.tif ] || fail "gridded image not written"
  absent out/free.tif; absent out/junk.tif; absent out/notes.txt
  expect_err "free.tif: no grid found; nothing written"; grep -q notes err.txt && fail "notes.txt taken for an image"
  grep -q "summary: 3 files: 1 grid removed, 1 no grid found, 1 failed, 0 skipped" out.txt || fail "summary: $(grep summary out.txt)"
  rm in/junk.tif
  run 3 "$qm" filter in -o out --skip-existing
  expect_out "grid.tif: skipped"
  expect_out "summary: 2 files: 0 grid removed, 1 no grid found, 0 failed, 1 skipped"
  # The sequence writes its result without a grid too, and says so (exit 4).
  run 4 "$qm" filter in -o seq --code 411
  expect_out "result: no grid found; weak-bin attenuation only"
  [ -f seq/free.tif ] && [ -f seq/grid.tif ] || fail "sequence outputs missing"
  expect_out "summary: 2 files: 1 grid removed, 1 no grid found, 0 failed, 0 skipped"
  # One grid-free file: one line, nothing written; with a list its lines
  # are repaired and written, and the exit status still says no grid.
  run 3 "$qm" filter in/free.tif -o one.tif
  expect_err "no grid found"; one_line_err; absent one.tif
  "$fx" lines list.txt 1024 v
  run 4 "$qm" filter in/free.tif -o one.tif --lines list.txt
  expect_out "result: no grid found; 2 defective lines repaired"; [ -f one.tif ] || fail "repaired lines not written"
  ;;

progress_bar_on_terminal)
  "$fx" make tiff16 a.tif 256; "$fx" make tiff16 b.tif 256
  # No terminal: no progress lines.
  run 0 "$qm" filter a.tif b.tif -o plain --code 1
  grep -q '\[1/2\]' err.txt && fail "progress lines without a terminal"
  # On a terminal (script gives the tool a pseudo-terminal): one line per file.
  script -qec "'$qm' filter a.tif b.tif -o tty --code 1 -q" /dev/null >tty.txt 2>&1 || fail "run on a terminal"
  for n in 1 2; do
    grep -q "^\[$n/2\] [ab].tif: .*(elapsed [0-9]*:[0-9][0-9], about [0-9]*:[0-9][0-9] left)" tty.txt ||
      fail "no progress line $n of 2: $(cat tty.txt)"
  done
  [ -f tty/a.tif ] && [ -f tty/b.tif ] || fail "outputs missing"
  ;;

refuses_unwritable_output)
  "$fx" make tiff16 in.tif 256
  run 1 "$qm" filter in.tif -o no/such/folder/out.tif --code 1
  expect_err "out.tif"; one_line_err
  [ ! -e no ] || fail "folders created for a file output"
  ;;

force_overwrites)
  "$fx" make tiff16 in.tif 256
  echo old > out.tif
  run 0 "$qm" filter in.tif -o out.tif --code 1 --force
  [ "$("$fx" describe out.tif | field format)" = TIFF ] || fail "not overwritten"
  ;;

refuses_existing_output)
  "$fx" make tiff16 in.tif 256
  echo old > out.tif
  run 1 "$qm" filter in.tif -o out.tif --code 1
  expect_err "exists"; expect_err "--force"; one_line_err
  [ "$(cat out.tif)" = old ] || fail "existing output changed"
  ;;

refuses_output_equal_to_input)
  "$fx" make tiff16 in.tif 256
  before=$("$fx" describe in.tif)
  run nonzero "$qm" filter in.tif -o ./in.tif --code 1 --force
  expect_err "input"; one_line_err
  [ "$("$fx" describe in.tif)" = "$before" ] || fail "input modified"
  ;;

refuses_bad_inputs)
  "$fx" make tiff-rgb rgb.tif 64; "$fx" make png-rgb rgb.png 64
  "$fx" make png-alpha alpha.png 64; "$fx" make tiff-float float.tif 64
  "$fx" make tiff32 int32.tif 64; "$fx" make tiff-pages pages.tif 64; "$fx" make raw small.raw 64
  "$fx" make tiff16 tiny.tif 64
  "$fx" make png-wide wide.png 64; "$fx" make tiff-wide wide.tif 64
  echo "not an image" > text.tif
  head -c 100 /dev/zero > zeros.bin
  # file | extra options | words the message must contain
  while IFS='|' read -r file opts words; do
    [ -z "$file" ] && continue
    # shellcheck disable=SC2086
    run nonzero "$qm" filter "$file" -o out.tif --code 1 $opts
    expect_err "$words"; one_line_err; absent out.tif
  done <<'CASES'
rgb.tif||colour
rgb.png||colour
alpha.png||alpha
float.tif||floating-point
int32.tif||32-bit
pages.tif||2 pages
wide.png||larger than 8192
wide.tif||larger than 8192
small.raw|--raw 64x65|wrong size for raw
small.raw|--raw 63x64|wrong size for raw
small.raw||unsupported file
text.tif||not a readable TIFF
zeros.bin||unsupported file
missing.tif||no such file
CASES
  ;;

warns_about_ignored_list_entries)
  # The library reads 18 x 3 + 2 = 56 characters of a 3-entry list: the
  # comment pushes the third entry past them; "7;7,0,9" is no entry.
  "$fx" make tiff16 in.tif 256
  printf '3\n7;7,0,9\n100,100,0,256 # the first defective column, found in May\n120,120,0,256\n' >long.txt
  run 0 "$qm" filter in.tif -o out.tif --code 1 --lines long.txt
  expect_err "entry 1 (\"7;7,0,9\") is no x1,x2,y1,y2 line"
  expect_err "entries 3 to 3 lie beyond what the library reads"
  grep -q "entry 2" err.txt && fail "entry 2 is read (what follows its fourth number is ignored)"
  printf '0\n1,1,0,9\n' >zero.txt
  run 0 "$qm" filter in.tif -o out2.tif --code 1 --lines zero.txt
  expect_err "number of entries, 1 to 200"
  ;;

refuses_bad_arguments)
  "$fx" make tiff16 in.tif 256
  "$fx" make tiff16 big.tif 64
  while IFS='|' read -r args words; do
    [ -z "$args" ] && continue
    # shellcheck disable=SC2086
    run 2 "$qm" $args
    expect_err "$words"; one_line_err; absent out.tif
  done <<'CASES'
filter in.tif -o out.tif --raw 12by4|not WIDTHxHEIGHT
filter in.tif -o out.tif --levels 0|levels
filter in.tif -o out.tif --levels 2 --code 1,2,3|3 codes for 2 levels
filter in.tif -o out.tif --code abc|code
filter in.tif -o out.tif --method harmonic --code 411|--code and --levels belong to the method sequence
filter in.tif -o out.tif --method harmonic --levels 2|--code and --levels belong to the method sequence
filter in.tif -o out.tif --code 99999999999|int range
filter in.tif -o out.tif --levels 13|1 .. 12
filter in.tif -o out.tif --lines missing.txt|cannot read the line list
filter in.tif|output
filter -o out.tif|IN
filter in.tif -o out.tif --bogus|bogus
frobnicate|frobnicate
demo --orientation diagonal|orientation
CASES
  # A library refusal is a clear error too: pyramid bands below 4 pixels.
  run 1 "$qm" filter big.tif -o out.tif --levels 6 --code 1
  expect_err "smaller than 4 x 4"; expect_err "status -1"; one_line_err; absent out.tif
  # Asking for help is no error: the usage goes to stdout with status 0.
  run 0 "$qm" filter --help; expect_out "--lines"
  run 0 "$qm" --version; expect_out "quellmark [0-9]"
  ;;

demo_writes_pictures_and_report)
  run 0 "$qm" demo out
  for f in phantom.tif truth.tif result.tif lines.txt before.png after.png difference.png \
           before_detail.png after_detail.png difference_detail.png overview.png fft_before.png \
           fft_after.png report.txt result_harmonic.tif after_harmonic_detail.png compare_detail.png \
           fft_after_harmonic.png truth_noisy.tif; do
    [ -s "out/$f" ] || fail "demo did not write $f"
  done
  [ "$("$fx" describe out/phantom.tif | field bits)" = 16 ] || fail "phantom not 16-bit"
  [ "$("$fx" describe out/before.png | field bits)" = 8 ] || fail "preview not 8-bit"
  [ "$("$fx" describe out/result.tif | field width)" = 2048 ] || fail "default size not 2048"
  cmp -s out.txt out/report.txt || fail "printed report differs from report.txt"
  for words in "grid residual" "PSNR against the truth" "defective column" "FilterBegin:" \
               "Quellmark level 0 (2048 x 2048, code 411)" "Quellmark level 1 (1024 x 1024" "FilterEnd:" \
               "harmonic: grid of period 2.5000 px" "side by side" "PSNR against the truth with its noise"; do
    expect_out "$words"
  done
  # Both methods take the fundamental down by more than 20 dB.
  awk '/^  fundamental residual/ { exit !($4 - $3 < -20 && $5 - $3 < -20) }' out.txt ||
    fail "side-by-side fundamental residuals: $(grep '^  fundamental residual' out.txt)"
  # Same options, same pixels; a second run overwrites its own files.
  run 0 "$qm" demo again
  [ "$("$fx" compare out/phantom.tif again/phantom.tif | field differing)" = 0 ] || fail "phantom not deterministic"
  # The default phantom: the grid goes, the image gets closer to the truth,
  # and the defective columns are repaired.
  drop=$(sed -n 's/^grid residual.* drop \(-*[0-9.]*\) dB$/\1/p' out.txt)
  awk -v d="${drop:-0}" 'BEGIN { exit !(d >= 20) }' || fail "grid residual drop '${drop}' dB below 20"
  psnr=$(sed -n 's/^PSNR.*: before \([0-9.]*\) dB, after \([0-9.]*\) dB$/\1 \2/p' out.txt)
  awk -v p="$psnr" 'BEGIN { split(p, a, " "); exit !(a[2] > a[1] + 3) }' || fail "PSNR '$psnr' does not improve"
  sed -n 's/^defective column.*before \([0-9.]*\), after repair \([0-9.]*\).*/\1 \2/p' out.txt >errors.txt
  [ "$(wc -l <errors.txt)" -eq 2 ] || fail "expected two defective columns"
  while read -r b a; do
    awk -v b="$b" -v a="$a" 'BEGIN { exit !(a < b / 10) }' || fail "column error $b -> $a not repaired"
  done <errors.txt
  expect_out "2 defective lines pre-filled"; expect_out "2 defective lines repaired"
  # Like for like: the grid method repairs the same columns.
  grep '^  column ' out.txt | while read -r _ _ _ _ b s g; do
    awk -v b="$b" -v s="$s" -v g="$g" 'BEGIN { exit !(s < b / 10 && g < b / 10) }' ||
      echo "FAIL: column error $b -> sequence $s, grid $g"
  done >columns.txt
  [ "$(grep -c '^  column ' out.txt)" -eq 2 ] || fail "side by side lacks the two columns"
  [ -s columns.txt ] && fail "$(cat columns.txt)"
  [ -s out/truth_noisy.tif ] || fail "no noisy truth written"
  # The tool's default on the demo phantom with its list: grid removed, both
  # columns repaired, close to the truth.
  run 0 "$qm" filter out/phantom.tif -o clean.tif --lines out/lines.txt
  expect_out "result: grid removed"; expect_out "2 defective lines repaired"
  psnr=$("$fx" compare out/truth.tif clean.tif | field psnr)
  awk -v p="${psnr:-0}" 'BEGIN { exit !(p > 45) }' || fail "default filter PSNR ${psnr} dB, not above 45"
  run 0 "$qm" demo again --size 800 --orientation horizontal --period 2.8
  expect_out "800 x 800 phantom, grid period 2.80 px, horizontal lines, 2 defective rows"
  ;;

json_escapes_any_file_name)
  # A name with a quote, a backslash, a newline, a tab and bytes that are not
  # UTF-8: detect --json and filter --report-json stay valid JSON, and the
  # name comes back byte for byte from "fileBytes".
  name=$(printf 'q"b\\s\nt\tx\377\376.tif')
  "$fx" make tiff16 "$name" 256 || { fail "fixture"; return; }
  run 0 "$qm" detect --json "$name"
  mv out.txt detect.json
  run 0 "$qm" filter "$name" -o out.tif --code 1 --report-json report.json -q
  [ -f out.tif ] || fail "no output"
  for doc in detect.json report.json; do
    python3 - "$doc" "$name" <<'PY' || fail "$doc: not valid JSON or the name is lost"
import json, os, sys
entries = json.load(open(sys.argv[1], encoding="utf-8"))
want = os.fsencode(sys.argv[2])
assert len(entries) == 1, entries
assert bytes.fromhex(entries[0]["fileBytes"]) == want, entries[0]
assert "\ufffd" in entries[0]["file"] and '"' in entries[0]["file"] and "\n" in entries[0]["file"]
PY
  done
  grep -q '"result": "written"' report.json || fail "report lacks the result"
  grep -q '"grid": "none"' report.json || fail "report lacks the level's grid decision"
  ;;

detect_reports_grid)
  # period | direction | expected orientation ("none": nothing found)
  while IFS='|' read -r period dir want; do
    [ -z "$period" ] && continue
    "$fx" make tiff16 "g$period$dir.tif" 1024 "$period" "$dir"
    run 0 "$qm" detect --json "g$period$dir.tif"
    for key in fine method1; do
      entry=$(grep -o "\"$key\": {[^}]*}" out.txt)
      [ -n "$entry" ] || { fail "no $key entry for $period $dir"; continue; }
      if [ "$want" = none ]; then
        echo "$entry" | grep -q '"found": false' || fail "$key found a grid in a grid-free image: $entry"
        continue
      fi
      echo "$entry" | grep -q "\"orientation\": \"$want\"" || fail "$key orientation for $period $dir: $entry"
      got=$(echo "$entry" | sed -n 's/.*"period": \([0-9.]*\).*/\1/p')
      awk -v g="${got:-0}" -v p="$period" 'BEGIN { d = g - p; exit !(d < 0.1 && d > -0.1) }' ||
        fail "$key period $got for $period $dir"
    done
  done <<'CASES'
2.5|h|horizontal
2.5|v|vertical
2.2|h|horizontal
0|v|none
CASES
  # Every detection appears, in words too; method 2 runs on the level-1 band.
  run 0 "$qm" detect g2.5h.tif
  for words in "fine grid, detail-layer voting" "method 1" "method 2, central window on the level-1 band" \
               "method 3" "horizontal lines"; do
    expect_out "$words"
  done
  grep -q '"method2": {"image": \[512, 512\]' <("$qm" detect --json g2.5h.tif) || fail "method 2 not on 512 x 512"
  grep -q '"correctedLines": "rows"' <("$qm" detect --json g2.5h.tif) || fail "2.5 px horizontal grid: rows not corrected"
  grep -q '"correctedLines": "columns"' <("$qm" detect --json g2.5v.tif) || fail "2.5 px vertical grid: columns not corrected"
  # Several files make one JSON array; an unreadable one fails the run.
  run 1 "$qm" detect --json g2.5h.tif missing.tif g2.5v.tif
  [ "$(grep -c '"file":' out.txt)" -eq 2 ] || fail "JSON array should hold the two readable files"
  expect_err "missing.tif"
  ;;

*) echo "unknown case $case_name"; exit 2 ;;
esac

[ $failures -eq 0 ] && echo "PASS: $case_name" || { echo "$failures failure(s) in $case_name"; exit 1; }
