#!/bin/sh
# cmake --install into a temporary prefix: exactly the program, its manual page, the README
# and the documents it links to; the installed program lists the sample as the built one
# does. DESTDIR too.
# Usage: install_test.sh cmake build-dir built-zibex sample.tar
set -eu
cmake=$1 build=$2 zibex=$3 sample=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --prefix "$tmp/prefix" > /dev/null
(cd "$tmp/prefix" && find . -type f | sort) > "$tmp/files"
docs=./share/doc/zibex/docs
printf '%s\n' ./bin/zibex ./share/doc/zibex/README.md ./share/doc/zibex/changelog.gz \
  ./share/doc/zibex/copyright $docs/dates-and-permissions.md $docs/formats.md $docs/layout.md \
  $docs/speed.md $docs/testing.md $docs/windows.md ./share/man/man1/zibex.1.gz > "$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/files"; then
  echo "the install tree is not what was expected (above)"; exit 1
fi
test -x "$tmp/prefix/bin/zibex"

"$zibex" d "$sample" > "$tmp/built.txt"
"$tmp/prefix/bin/zibex" d "$sample" > "$tmp/installed.txt"
diff -u "$tmp/built.txt" "$tmp/installed.txt"
grep -q 'version 1.0' "$tmp/installed.txt"
(cd "$tmp" && mkdir out && cd out && "$tmp/prefix/bin/zibex" x "$sample" > /dev/null)
test -n "$(ls -A "$tmp/out")"

# The installed page is the repository's page.
gzip -dc "$tmp/prefix/share/man/man1/zibex.1.gz" | grep -q '^\.TH ZIBEX 1'

DESTDIR="$tmp/stage" "$cmake" --install "$build" --prefix /opt/zibex > /dev/null
test -x "$tmp/stage/opt/zibex/bin/zibex"
test -f "$tmp/stage/opt/zibex/share/man/man1/zibex.1.gz"
test -f "$tmp/stage/opt/zibex/share/doc/zibex/README.md"
echo "installed:"; sed 's/^/  /' "$tmp/files"
