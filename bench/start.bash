# The start the desktop's benchmark scripts share, sourced as
#   . "$(dirname "$0")/start.bash" BUILD_DIR TOOL LABEL PREFIX
# It sets `build` (BUILD_DIR, ./build when empty, made absolute), `src` (the source root), `tool`
# ($build/bench/TOOL, which must be built; LABEL names it in the complaint) and `work` (a new folder
# /tmp/PREFIX.XXXXXX, removed on exit), and defines `median` (of the numbers on standard input) and `elapsed`
# (a command's wall time in seconds, its output dropped).
set -euo pipefail
build=$(realpath "${1:-build}")
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool="$build/bench/$2"
[ -x "$tool" ] || { echo "$3: $tool not built" >&2; exit 1; }
work=$(realpath "$(mktemp -d "/tmp/$4.XXXXXX")")
trap 'rm -rf "$work"' EXIT
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
elapsed() { local t=$(date +%s.%N); "$@" >/dev/null; awk -v a="$t" -v b="$(date +%s.%N)" 'BEGIN {printf "%.4f\n", b - a}'; }
