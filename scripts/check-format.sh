#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it (.clang-format).
#   scripts/check-format.sh         list the files that need formatting
#   scripts/check-format.sh --fix   format them in place
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run -Werror "${files[@]}"
