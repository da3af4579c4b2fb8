#!/bin/sh
# The build files name their sources and folders one by one, so a file or a
# folder that is left out is never built, silently. This check finds any:
# every .cpp beside a CMakeLists.txt must be named in it, and every folder
# with a CMakeLists.txt in the nearest one above it.
#   tests/build_lists.sh SOURCE_DIR
set -u
cd "$1" || exit 2
status=0
for list in $(find src testing tests bench fuzz dist -name CMakeLists.txt -not -path '*/node_modules/*' | sort); do
  dir=$(dirname "$list")
  for f in "$dir"/*.cpp; do
    [ -e "$f" ] || continue
    name=$(basename "$f")
    grep -qw "$name" "$list" || { echo "$f is not named in $list"; status=1; }
  done
  parent=$(dirname "$dir")
  while [ ! -f "$parent/CMakeLists.txt" ]; do parent=$(dirname "$parent"); done
  [ "$parent" = "$dir" ] && continue
  grep -qw "$(basename "$dir")" "$parent/CMakeLists.txt" || { echo "$dir is not added in $parent/CMakeLists.txt"; status=1; }
done
exit $status
