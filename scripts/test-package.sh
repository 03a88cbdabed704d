#!/usr/bin/env bash
# Tests of the two artefacts. Builds them (scripts/package.sh), checks the
# Debian package's files, metadata and lintian's verdict, installs it with
# apt, runs the installed programs against the demo shop and reads each
# installed manual page, compares the options a page names with the program's
# --help, removes the package and looks for anything left behind. Then it
# unpacks the zip and runs its watcher under Wine against the demo shop.
# Runs as root (apt); the demo shop listens on a free port of 127.0.0.1.
# A fuelcard-monitor package this test did not install is left alone: the
# test stops at once, saying so.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

if [[ $(id -u) -ne 0 ]]; then
  echo "test-package: installs the package with apt; run as root" >&2
  exit 1
fi

# Kept while a package test's own copy may be installed, so a copy left by a
# run killed before its clean-up is told from one the user installed. In
# /var/tmp: it outlives a reboot, as the installed copy does.
marker=/var/tmp/fuelcard-monitor-package-test.installed
# dpkg's record of the package: "installed", "config-files", ...; empty for none.
package_state() {
  # dpkg-query fails for a package dpkg never heard of: that is no package.
  { dpkg-query -W -f='${Status}' fuelcard-monitor 2>/dev/null || true; } |
    awk '$3 != "not-installed" { print $3 }'
}
installed() { [[ $(package_state) == installed ]]; }
refuse_a_users_copy() {
  local state
  state=$(package_state)
  [[ -z "$state" || -e "$marker" ]] && return 0
  cat >&2 <<MESSAGE
test-package: fuelcard-monitor $(dpkg-query -W -f='${Version}' fuelcard-monitor) is on this
machine (dpkg: $state) and this test did not put it there. The test installs
and purges its own build of the package, which would take the place of that
copy, so it stops here and leaves it as it is. Remove it first
(sudo apt purge fuelcard-monitor) and install it again after the test, or run
the test on another machine.
MESSAGE
  exit 1
}
refuse_a_users_copy

scripts/package.sh
cmake --build --preset release -j "$(nproc)" --target demo-shop
built=$(date +%s)

# The package is installed system-wide: two runs on one machine (other
# clones) take turns from here on.
exec 9>/run/lock/fuelcard-monitor-package-test.lock
flock -w 900 9 || { echo "test-package: another package test holds the lock" >&2; exit 1; }
# Installed while this run built, perhaps.
refuse_a_users_copy

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/release/CPackConfig.cmake)
deb=build/packages/fuelcard-monitor_${version}_amd64.deb
zip=build/packages/fuelcard-monitor-${version}-win32.zip
work=$(mktemp -d)
shop_pid=
export DEBIAN_FRONTEND=noninteractive
apt_options=(-y -q -o DPkg::Lock::Timeout=600)

fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}
# Purges the copy a package test installed; never any other.
purge_the_tests_copy() {
  [[ -e "$marker" ]] || return 0
  # The marker stays until the purge has worked.
  if [[ -n $(package_state) ]]; then
    apt-get purge "${apt_options[@]}" fuelcard-monitor >/dev/null || return 1
  fi
  rm -f "$marker"
}
cleanup() {
  # A purge cut short leaves dpkg half done: no signal stops it.
  trap '' HUP INT TERM
  if [[ -n "$shop_pid" ]]; then kill "$shop_pid" 2>/dev/null || true; fi
  purge_the_tests_copy || true
  WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The demo shop on a free port; its first line on stdout is the port.
build/release/demo/demo-shop --port 0 >"$work/shop.port" &
shop_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/shop.port" ]] && break
  sleep 0.05
done
port=$(head -n1 "$work/shop.port")
[[ "$port" =~ ^[0-9]+$ ]] || fail "the demo shop reported no port"
shop=127.0.0.1:$port

# A manual page against a program's help: the options the page describes
# (the tag of a .TP paragraph) are exactly those the help lists (a line that
# begins with the option), and every --name the page mentions anywhere is one
# the help mentions. Subcommands not in the build (their --help fails) count
# with no options. A program without options has no help.
option_names() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }
check_page_options() {  # PAGE [PROGRAM [SUBCOMMAND...]]
  local page=$1 program=${2:-}
  : >"$work/help.txt"
  if [[ -n "$program" ]]; then
    "$program" --help >>"$work/help.txt"
    for sub in "${@:3}"; do
      "$program" "$sub" --help >>"$work/help.txt" 2>/dev/null || true
    done
  fi
  zcat "$page" | sed 's/\\-/-/g' >"$work/page.txt"
  { grep -E '^ +(-[A-Za-z0-9], *)?--[a-z]' "$work/help.txt" | sed 's/^ *//; s/^-[A-Za-z0-9], *//' |
      cut -d' ' -f1 | option_names || true; } >"$work/help.defined"
  { awk '/^\.TP/ { getline; print }' "$work/page.txt" | grep -E '^\.B[IR]? +"?--' |
      option_names || true; } >"$work/page.defined"
  diff -u --label "$program --help" "$work/help.defined" --label "$page" "$work/page.defined" ||
    fail "$page describes other options than $program --help lists"
  local unknown
  unknown=$(comm -13 <(option_names <"$work/help.txt" || true) <(option_names <"$work/page.txt" || true))
  [[ -z "$unknown" ]] || fail "$page mentions options $program lacks: $unknown"
}

echo "=== package: the .deb ==="
ls -l "$deb" "$zip"
# Its files (directories aside), with owner and mode.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3 >"$work/files"
{
  for program in fuelcard-monitor fuelcard-watch; do
    echo "-rwxr-xr-x root/root ./usr/bin/$program"
  done
  echo "-rwxr-xr-x root/root ./usr/libexec/fuelcard-monitor/fuelcard-watch-chart"
  for doc in applications/fuelcard-monitor.desktop doc/fuelcard-monitor/changelog.gz \
             doc/fuelcard-monitor/copyright icons/hicolor/scalable/apps/fuelcard-monitor.svg \
             man/man1/fuelcard-monitor.1.gz man/man1/fuelcard-watch.1.gz; do
    echo "-rw-r--r-- root/root ./usr/share/$doc"
  done
  for size in 16 22 24 32 48 64 128 256; do
    echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/fuelcard-monitor.png"
  done
} | sort -k3 >"$work/expected-files"
diff -u --label expected "$work/expected-files" --label "$deb" "$work/files" ||
  fail "the package holds other files than expected"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == fuelcard-monitor ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Maintainer) && -n $(field Description) && -n $(field Section) ]] ||
  fail "Maintainer, Description or Section missing"
depends=$(field Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libcurl4 libqt6widgets6; do
  [[ ", $depends" == *", $library "* || ", $depends," == *", $library,"* ]] ||
    fail "Depends lacks $library"
done
[[ "$depends" != *-dev* ]] || fail "Depends names a development package"

# Each pixel size of the icon is what its folder says.
dpkg-deb -x "$deb" "$work/root"
for size in 16 22 24 32 48 64 128 256; do
  file "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/fuelcard-monitor.png" |
    grep -q "PNG image data, $size x $size," || fail "the ${size}x$size icon has another size"
done
desktop-file-validate "$work/root/usr/share/applications/fuelcard-monitor.desktop" ||
  fail "desktop-file-validate"

echo "--- lintian ---"
lintian --info --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
  fail "lintian reports errors or warnings"

echo "=== package: installed with apt ==="
# One a package test cut short left behind.
purge_the_tests_copy
echo "$version" >"$marker"
apt-get install "${apt_options[@]}" "./$deb" >"$work/apt.log" 2>&1 ||
  fail "apt-get install ./$deb: $(cat "$work/apt.log")"
installed || fail "apt did not install $deb"

out=$(LC_ALL=C.UTF-8 /usr/bin/fuelcard-watch --count 1 --format jsonl --host "$shop") ||
  fail "/usr/bin/fuelcard-watch --count 1 ended with $?"
echo "fuelcard-watch: $out"
[[ "$out" == *'"outcome":"stock"'* ]] || fail "the installed watcher did not read the stock"
/usr/bin/fuelcard-watch --version | grep -qF "$version" || fail "fuelcard-watch --version"
# The watcher loads no Qt: its chart command runs the installed chart
# program, which draws that history, as PNG and SVG, with no display.
if ldd /usr/bin/fuelcard-watch | grep -i qt; then fail "/usr/bin/fuelcard-watch links Qt"; fi
LC_ALL=C.UTF-8 /usr/bin/fuelcard-watch --count 2 --period 0.2 --quiet --host "$shop" \
  --history "$work/history.jsonl" >/dev/null || fail "fuelcard-watch --history ended with $?"
for picture in chart.png chart.svg; do
  env -u DISPLAY /usr/bin/fuelcard-watch chart "$work/history.jsonl" --output "$work/$picture" \
    2>"$work/chart.err" || fail "fuelcard-watch chart --output $picture: $(cat "$work/chart.err")"
done
file "$work/chart.png" | grep -q 'PNG image data, 1200 x 600,' || fail "chart.png: $(file "$work/chart.png")"
grep -q '<svg' "$work/chart.svg" || fail "chart.svg holds no SVG"

# The window starts from /usr/bin and keeps running (time-out) instead of
# failing at start (a missing library or platform plugin ends it at once).
rc=0
QT_QPA_PLATFORM=offscreen FUELCARD_SHOP_HOST=$shop timeout 2 /usr/bin/fuelcard-monitor \
  2>"$work/window.err" || rc=$?
[[ $rc -eq 124 ]] || fail "/usr/bin/fuelcard-monitor ended with $rc at start: $(cat "$work/window.err")"

for page in fuelcard-monitor fuelcard-watch; do
  path=/usr/share/man/man1/$page.1.gz
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$path" >"$work/page.txt" 2>"$work/page.err" ||
    fail "man -l $path"
  [[ ! -s "$work/page.err" ]] || fail "man -l $path: $(cat "$work/page.err")"
  grep -q "^NAME" "$work/page.txt" || fail "man -l $path shows no NAME"
done
check_page_options /usr/share/man/man1/fuelcard-monitor.1.gz
check_page_options /usr/share/man/man1/fuelcard-watch.1.gz /usr/bin/fuelcard-watch chart

purge_the_tests_copy
[[ -z $(package_state) ]] || fail "fuelcard-monitor still known to dpkg after the purge: $(package_state)"
while read -r _ _ path; do
  [[ ! -e "${path#.}" ]] || fail "${path#.} left after the purge"
done <"$work/files"
left=$(find /usr/bin /usr/libexec /usr/share /etc /var/lib/dpkg/info -name '*fuelcard*' 2>/dev/null)
[[ -z "$left" ]] || fail "left after the purge: $left"

echo "=== package: the zip under Wine ==="
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$OLDPWD/$zip")
top=fuelcard-monitor-${version}-win32
(cd "$work/zip" && find . -type f | sort) >"$work/zip.files"
printf '%s\n' "./$top/README.txt" "./$top/fuelcard-monitor.exe" "./$top/fuelcard-watch.exe" \
  "./$top/licenses/CLI11.txt" "./$top/licenses/nlohmann-json.txt" \
  "./$top/licenses/tomlplusplus.txt" "./$top/licenses/mingw-w64.txt" | sort |
  diff -u --label expected - --label "$zip" "$work/zip.files" || fail "the zip holds other files"
file "$work/zip/$top/fuelcard-monitor.exe" | grep -q 'PE32 executable (GUI) Intel 80386' ||
  fail "fuelcard-monitor.exe is not a 32-bit Windows GUI program"
file "$work/zip/$top/fuelcard-watch.exe" | grep -q 'PE32 executable (console) Intel 80386' ||
  fail "fuelcard-watch.exe is not a 32-bit Windows console program"
# The read-me: UTF-8 with a byte-order mark, every line ended by CR LF.
readme=$work/zip/$top/README.txt
[[ $(head -c3 "$readme" | od -An -tx1 | tr -d ' ') == efbbbf ]] || fail "README.txt has no UTF-8 mark"
iconv -f UTF-8 -t UTF-8 "$readme" >/dev/null || fail "README.txt is not UTF-8"
[[ $(grep -c $'\r$' "$readme") -eq $(wc -l <"$readme") ]] || fail "README.txt has a line without CR LF"

export WINEPREFIX="$PWD/build/windows/wineprefix"
export LC_ALL=zh_CN.GBK WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
out=$(wine "$work/zip/$top/fuelcard-watch.exe" --count 1 --format jsonl --host "$shop" </dev/null) ||
  fail "fuelcard-watch.exe --count 1 ended with $?"
echo "fuelcard-watch.exe: $out"
[[ "$out" == *'"outcome":"stock"'* ]] || fail "fuelcard-watch.exe did not read the stock"

ended=$(date +%s)
echo "test-package: build $((built - started)) s, checks $((ended - built)) s;" \
     "$(stat -c %s "$deb") bytes .deb, $(stat -c %s "$zip") bytes .zip"
