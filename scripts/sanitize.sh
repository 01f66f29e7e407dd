#!/usr/bin/env bash
# The general libraries (lib/base, lib/net, lib/ssh) and their unit tests under a sanitizer, in a second build
# tree (<build>-thread or <build>-address) compiled by clang:
#   sanitize.sh build thread|address BUILD    configure and build the tests
#   sanitize.sh run thread|address BUILD      run them; any report fails the run
# ThreadSanitizer finds data races and lock-order inversions, AddressSanitizer (with UndefinedBehaviorSanitizer)
# uses after free, overflows and undefined behaviour. The event loops' fibers tell each sanitizer of their
# switches (lib/net/fiber_loop.cpp), so both follow a connection from its loop to the thread it leaves for.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmd=$1 kind=$2 build=$(realpath -m "$3")
dir="${build}-${kind}"
case "$kind" in thread | address) ;; *) echo "sanitize.sh: thread or address, not $kind" >&2; exit 2 ;; esac
case "$cmd" in
  build)
    # The compiler cache, where there is one, serves this build as it serves the fuzz build.
    launcher=()
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DVEL_SANITIZE="$kind" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
    # Two jobs, as the entry counts for ctest: on a larger machine the other cores serve other entries.
    cmake --build "$dir" --target base_test net_test ssh_test -j 2
    ;;
  run)
    # halt_on_error: the first report ends the program with an error, so no report goes unnoticed in a
    # passing run. second_deadlock_stack: both stacks of a lock-order inversion.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    export ASAN_OPTIONS="detect_leaks=1 strict_init_order=1 ${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
    # Each test in a process of its own, as in the main build (ctest runs what gtest_discover_tests listed),
    # two at a time.
    ctest --test-dir "$dir" --output-on-failure -j "${VEL_SANITIZE_JOBS:-2}"
    ;;
  *) echo "usage: sanitize.sh build|run thread|address BUILD" >&2; exit 2 ;;
esac
