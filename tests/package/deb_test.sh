#!/bin/sh
# Builds the .deb in a temporary directory (nothing is installed on the system), lists it,
# checks its files and the dependencies dpkg-shlibdeps found, and runs the packaged program.
# Usage: deb_test.sh cpack build-dir built-zibex sample.tar
set -eu
cpack=$1 build=$2 zibex=$3 sample=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" > "$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"; exit 1
}
set -- "$tmp"/zibex_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "no single zibex_*.deb in the package directory:"; ls "$tmp"; exit 1
fi
deb=$1
echo "$(basename "$deb"):"
dpkg-deb -c "$deb" | tee "$tmp/contents"
dpkg-deb -I "$deb" | tee "$tmp/info"
for path in ./usr/bin/zibex ./usr/share/man/man1/zibex.1.gz ./usr/share/doc/zibex/README.md \
  ./usr/share/doc/zibex/docs/speed.md ./usr/share/doc/zibex/copyright \
  ./usr/share/doc/zibex/changelog.gz; do
  grep -q " $path\$" "$tmp/contents" || { echo "missing from the package: $path"; exit 1; }
done
grep -q '^-rwxr-xr-x root/root .* \./usr/bin/zibex$' "$tmp/contents" || {
  echo "usr/bin/zibex is not an executable owned by root"; exit 1
}
grep -q '^ Package: zibex$' "$tmp/info"
grep -Eq '^ Version: [0-9]+\.[0-9]+\.[0-9]+$' "$tmp/info"
grep -q '^ Depends: .*libc6' "$tmp/info" || { echo "no libc6 dependency from shlibdeps"; exit 1; }

dpkg-deb -x "$deb" "$tmp/root"
# The licence, and a change log Debian's tools can read.
grep -q 'MIT licence' "$tmp/root/usr/share/doc/zibex/copyright"
grep -q 'Permission is hereby granted, free of charge' "$tmp/root/usr/share/doc/zibex/copyright"
gzip -dc "$tmp/root/usr/share/doc/zibex/changelog.gz" > "$tmp/changelog"
dpkg-parsechangelog -l "$tmp/changelog" -S Version | grep -Eqx '[0-9]+\.[0-9]+\.[0-9]+'
"$zibex" d "$sample" > "$tmp/built.txt"
"$tmp/root/usr/bin/zibex" d "$sample" > "$tmp/packaged.txt"
diff -u "$tmp/built.txt" "$tmp/packaged.txt"
