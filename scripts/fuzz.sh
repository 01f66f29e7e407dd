#!/usr/bin/env bash
# Fuzz targets live in a second build tree (<build>-fuzz) compiled by clang with libFuzzer and sanitizers.
#   fuzz.sh build BUILD                       configure and build every fuzz target
#   fuzz.sh run BUILD NAME SECONDS CORPUS     run one target for SECONDS over CORPUS
# Longer runs by hand: scripts/fuzz.sh run build NAME 3600 <corpus>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmd=$1 build=$(realpath -m "$2")
fuzzdir="${build}-fuzz"
case "$cmd" in
  build)
    # The compiler cache, where there is one, serves the fuzz build as it serves the main one: a fresh clone's
    # first test run would otherwise compile every library again with clang on however few cores it has.
    launcher=()
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    CC=clang CXX=clang++ cmake -S "$here" -B "$fuzzdir" -G Ninja -DVEL_FUZZ=ON -DVEL_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
    cmake --build "$fuzzdir" --target fuzzers -j "$(nproc)"
    ;;
  run)
    name=$3 seconds=$4 corpus=$5
    bin=$(find "$fuzzdir" -type f -name "$name" -perm -u+x | head -n 1)
    [ -n "$bin" ] || { echo "fuzz target $name was not built" >&2; exit 1; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$corpus"
    # New inputs go to a scratch directory; the corpus in the tree is only read.
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$corpus"
    ;;
  *) echo "usage: fuzz.sh build|run ..." >&2; exit 2 ;;
esac
