#!/usr/bin/env bash
# Fails, listing them, when tracked C++ files differ from what clang-format 14 makes of them
# (.clang-format at the top of the tree). Fix with: clang-format -i <files>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" > /dev/null; then
  echo "check-format: $formatter not found (Debian package clang-format)" >&2
  exit 2
fi
version=$("$formatter" --version)
if [[ ! $version =~ version\ 14\. ]]; then
  echo "check-format: needs clang-format 14, found: $version" >&2
  exit 2
fi
unformatted=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  if ! "$formatter" --dry-run --Werror "$file" > /dev/null 2>&1; then
    unformatted+=("$file")
  fi
done < <(git ls-files -z -- '*.cpp' '*.h' '*.hpp' '*.cc')
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-format: ${#unformatted[@]} file(s) not formatted (clang-format -i <file>):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: all C++ files formatted"
