#!/usr/bin/env bash
# Builds the Debian package with CPack from the finished build and checks what it holds: the
# control fields, the file list, the desktop entry (desktop-file-validate) and the icons, which
# must be the project's own. Also checks the two packaging icon files that only this step uses.
#
#   check_package.sh CPACK CPACK_CONFIG WORK_FOLDER SOURCE_FOLDER
set -uo pipefail
cpack=$1 config=$2 work=$3 source=$4
failures=0
check() {
  local description=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok: $description"
  else
    echo "FAILED: $description"
    failures=$((failures + 1))
  fi
}

rm -rf "$work"
mkdir -p "$work"
if ! "$cpack" --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAILED: cpack builds the package"
  exit 1
fi
deb=$(find "$work/out" -maxdepth 1 -name 'zarnowel_*.deb' | head -n 1)
check "one package zarnowel_0.6.0_<arch>.deb is built" \
  test "$(basename "$deb")" = "zarnowel_0.6.0_$(dpkg --print-architecture).deb"
[ -n "$deb" ] || exit 1

dpkg-deb --info "$deb" >"$work/info.txt"
field() { sed -n "s/^ $1: //p" "$work/info.txt"; }
check "package name zarnowel" test "$(field Package)" = zarnowel
check "version 0.6.0" test "$(field Version)" = 0.6.0
check "the description is the product name" test "$(field Description)" = Zarnowel
check "it depends on the engine library" grep -q "^ Depends: .*libtorrent-rasterbar" "$work/info.txt"
check "it depends on the web view library" grep -q "^ Depends: .*libwebkit2gtk-4.1" "$work/info.txt"

dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/files.txt"
cat >"$work/expected.txt" <<'LIST'
./usr/bin/zarnowel
./usr/share/applications/zarnowel.desktop
./usr/share/icons/hicolor/128x128/apps/zarnowel.png
./usr/share/icons/hicolor/256x256/apps/zarnowel.png
./usr/share/icons/hicolor/32x32/apps/zarnowel.png
./usr/share/icons/hicolor/scalable/apps/zarnowel.svg
LIST
check "the package holds the program, the desktop entry and the icons, nothing else" \
  diff "$work/expected.txt" "$work/files.txt"
diff "$work/expected.txt" "$work/files.txt"

dpkg-deb -x "$deb" "$work/root"
entry="$work/root/usr/share/applications/zarnowel.desktop"
check "desktop-file-validate accepts the desktop entry" desktop-file-validate "$entry"
desktop-file-validate "$entry"
check "the entry is named Zarnowel" grep -qx "Name=Zarnowel" "$entry"
check "the entry starts the program without arguments" grep -qx "Exec=zarnowel" "$entry"
check "the entry names the icon" grep -qx "Icon=zarnowel" "$entry"
check "the entry claims no file types" bash -c "! grep -q '^MimeType=' '$entry'"
check "the program is executable" test -x "$work/root/usr/bin/zarnowel"
for pair in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png; do
  size=${pair%%:*} file=${pair#*:}
  check "the $size icon is icons/$file" \
    cmp "$work/root/usr/share/icons/hicolor/$size/apps/zarnowel.png" "$source/icons/$file"
done

# icon.ico: reserved 0, type 1 (icon), then the image count; icon.icns: "icns" and its length.
ico_head=$(od -An -tu2 -N6 "$source/icons/icon.ico" | tr -s ' ')
check "icons/icon.ico is an icon file with 7 sizes" test "$ico_head" = " 0 1 7"
icns_length=$(od -An -tu1 -j4 -N4 "$source/icons/icon.icns" |
  awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}')
check "icons/icon.icns is an icns file of its stated length" \
  test "$(head -c 4 "$source/icons/icon.icns")" = icns -a "$icns_length" = "$(stat -c %s "$source/icons/icon.icns")"

exit $((failures > 0))
