#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each, one after the other on
# one core, for FUZZ_SECONDS seconds (default 60). FUZZ_TARGETS names a subset (blank-separated,
# e.g. "request_head uri_path"). Each target starts from fuzz/corpus/<target> and adds what it
# finds to the scratch folder build/fuzz/corpus/<target>, never to the repository; a crashing,
# leaking or hanging input is saved as fuzz/crashes/<target>/<kind>-<sha1>, where `make test`
# replays it from then on. Exits non-zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVX_FUZZ=ON
cmake --build build/fuzz -j"$jobs" --target fuzz_targets

targets=${FUZZ_TARGETS:-$(for source in fuzz/*_fuzz.cpp; do basename "$source" _fuzz.cpp; done)}
failed=()
for name in $targets; do
  scratch=build/fuzz/corpus/$name
  mkdir -p "$scratch" "fuzz/crashes/$name"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="fuzz/crashes/$name/")
  [[ -f fuzz/dict/$name.dict ]] && options+=(-dict="fuzz/dict/$name.dict")
  echo "== fuzz_$name for ${seconds}s"
  if ! "./build/fuzz/fuzz_$name" "${options[@]}" "$scratch" "fuzz/corpus/$name"; then
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "findings in: ${failed[*]} (inputs saved under fuzz/crashes/)" >&2
  exit 1
fi
