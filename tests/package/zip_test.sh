#!/bin/sh
# Builds a Windows zip from a cross build in a temporary directory, checks that it holds
# that build's zibex.exe (win32: 32-bit, win64: 64-bit) with the README, its documents,
# the manual and the licence as CR LF text, the licences of what it links in, that its
# zibex.exe carries the marks of a Windows program (exe_test.py), and runs the zip's zibex.exe
# under Wine on the sample: it must list it as the host program does.
# Where Wine cannot start the build's programs here (scripts/test-windows found so for
# 32-bit ones), the run is left out and the check says so.
# Usage: zip_test.sh build-dir win32|win64 host-zibex sample.tar
set -eu
build=$1 kind=$2 host_zibex=$3 sample=$4
case $kind in
  win32) exe_type='PE32 executable (console) Intel 80386' ;;
  win64) exe_type='PE32+ executable (console) x86-64' ;;
  *) echo "unknown kind of zip: $kind"; exit 1 ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$tmp" > "$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"; exit 1
}
set -- "$tmp"/zibex-*.zip
if [ $# -ne 1 ] || [ ! -f "$1" ] || [ "${1%-"$kind".zip}" = "$1" ]; then
  echo "no single zibex-*-$kind.zip in the package directory:"; ls "$tmp"; exit 1
fi
zip=$1
unzip -l "$zip"
unzip -q "$zip" -d "$tmp/x"
dir=$tmp/x/$(basename "$zip" .zip)
(cd "$dir" && find . -type f | sort) > "$tmp/files"
printf '%s\n' ./LICENSE.txt ./README.txt ./docs/dates-and-permissions.md ./docs/formats.md \
  ./docs/layout.md ./docs/speed.md ./docs/testing.md ./docs/windows.md ./licenses/bzip2.txt ./licenses/liblzma.txt \
  ./licenses/lz4.txt ./licenses/lzlib.txt ./licenses/mingw-w64.txt ./licenses/zlib.txt \
  ./licenses/zstd.txt ./zibex.exe ./zibex.txt | diff -u - "$tmp/files"
# Each library's own terms, not an empty file where one was missing.
grep -q 'Permission is hereby granted, free of charge' "$dir/LICENSE.txt"
grep -q 'Julian Seward' "$dir/licenses/bzip2.txt"
grep -q 'liblzma' "$dir/licenses/liblzma.txt"
grep -q 'BSD' "$dir/licenses/zstd.txt"
grep -q 'LZ4 Library' "$dir/licenses/lz4.txt"
grep -q 'Lzlib' "$dir/licenses/lzlib.txt"
grep -q 'Jean-loup Gailly' "$dir/licenses/zlib.txt"
grep -q 'MinGW-w64' "$dir/licenses/mingw-w64.txt"
file "$dir/zibex.exe" | grep -qF "$exe_type" || {
  file "$dir/zibex.exe"; echo "the zip's zibex.exe is not the $kind program"; exit 1
}
# Its header, imports, version resource and manifest, against the zip's own documents.
version=$(basename "$zip" "-$kind.zip")
python3 "$(dirname "$0")/exe_test.py" "$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$build/CMakeCache.txt")" \
  "$dir/zibex.exe" "${version#zibex-}" "$dir/docs/windows.md" "$dir/README.txt"
for text in README.txt zibex.txt LICENSE.txt docs/speed.md; do
  file "$dir/$text" | grep -q 'with CRLF line terminators' || { echo "$text is not CR LF"; exit 1; }
done
grep -q 'ZIBEX error : Damaged header block or not a tar archive !' "$dir/zibex.txt"

if ! grep -q 'version 1.0' "$build/wine-start.txt" 2> /dev/null; then
  echo "Wine cannot start this build's programs here: the zip's zibex.exe was not run"
  exit 0
fi
wine=$(sed -n 's/^ZIBEX_WINE:FILEPATH=//p' "$build/CMakeCache.txt")
"$host_zibex" d "$sample" > "$tmp/host.txt"
timeout 300 "$wine" "$dir/zibex.exe" d "$sample" < /dev/null > "$tmp/wine.txt"
tr -d '\r' < "$tmp/wine.txt" | diff -u "$tmp/host.txt" -
echo "the zip's zibex.exe lists the sample under Wine:"
sed 's/^/  /' "$tmp/wine.txt"
