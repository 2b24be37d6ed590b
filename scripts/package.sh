#!/usr/bin/env bash
# Builds the release packages from a clean tree (the committed HEAD, exported
# into a temporary directory, so no local build or edit gets in) into packages/:
#   garrowin-manager-<version>-windows-x64.zip   unzip beside the real garrowin.exe
#   garrowin-manager_<version>_amd64.deb         the manager in /opt/garrowin
# and checks what each holds; lintian must find no error and no hardening
# tag in the .deb, and hardening-check must pass on both of its programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=$(sed -n 's/^project(garrowin_manager VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "package: no version in CMakeLists.txt"; exit 1; }

work=$(mktemp -d /tmp/garrowin-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" packages
git archive HEAD | tar -x -C "$work/src"

echo "== Linux release build"
# Hardened as every Debian package is: dpkg-buildflags' whole set (stack
# protector, _FORTIFY_SOURCE, format-security, RELRO, BIND_NOW; PIE is the
# compiler's default), run in the source tree for its -ffile-prefix-map.
# Its -g is left out, since the packaged programs are stripped, and its -O2
# comes before the Release build's -O3, which holds. Stack clash protection,
# which this dpkg's set lacks and newer ones have, is added.
buildflag() {
  (cd "$work/src" && DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g \
    DEB_CXXFLAGS_MAINT_APPEND=-fstack-clash-protection dpkg-buildflags --get "$1")
}
cmake -S "$work/src" -B "$work/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$(buildflag CPPFLAGS) $(buildflag CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(buildflag LDFLAGS)" \
  -DGARROWIN_TESTS=OFF -DGARROWIN_BENCH=OFF >/dev/null
cmake --build "$work/linux" --target garrowin-gui garrowin

echo "== Windows release build"
# The same compiler hardening (MinGW-w64's libssp, linked statically, gives
# the stack protector and the fortified functions), and the PE image's
# ASLR (--dynamicbase, 64-bit: --high-entropy-va) and DEP (--nxcompat).
windows_cxxflags="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security"
windows_ldflags="-fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va"
cmake -S "$work/src" -B "$work/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/mingw-w64.cmake" \
  -DCMAKE_CXX_FLAGS="$windows_cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$windows_ldflags" \
  -DGARROWIN_TESTS=OFF -DGARROWIN_BENCH=OFF >/dev/null
cmake --build "$work/windows" --target garrowin-gui garrowin

echo "== zip"
top="garrowin-manager-$version-windows-x64"
mkdir -p "$work/zip/$top"
x86_64-w64-mingw32-strip -o "$work/zip/$top/garrowin-gui.exe" "$work/windows/src/garrowin-gui.exe"
x86_64-w64-mingw32-strip -o "$work/zip/$top/garrowin.exe" "$work/windows/demo/garrowin.exe"
sed 's/$/\r/' "$work/src/demo/config.yaml" >"$work/zip/$top/config.yaml"
sed 's/$/\r/' "$work/src/packaging/windows/README.txt" >"$work/zip/$top/README.txt"
# For the Prometheus and Grafana that watch the machine, as the tools read
# them (line feeds; they are often on another system).
mkdir -p "$work/zip/$top/monitoring"
cp "$work/src/monitoring/garrowin.rules.yml" "$work/src/monitoring/garrowin-dashboard.json" "$work/zip/$top/monitoring/"
zip_file="packages/$top.zip"
rm -f "$zip_file"
(cd "$work/zip" && TZ=UTC zip -q -X -r "$root/$zip_file" "$top")

echo "== deb"
deb="$work/deb"
doc="$deb/usr/share/doc/garrowin-manager"
share="$deb/usr/share/garrowin-manager"
install -d "$deb/DEBIAN" "$deb/opt/garrowin" "$deb/usr/bin" "$doc" "$deb/usr/share/man/man1" \
  "$deb/usr/share/lintian/overrides" "$deb/lib/systemd/system" "$share/prometheus" "$share/grafana"
install -m 0755 -s "$work/linux/src/garrowin-gui" "$deb/opt/garrowin/garrowin-gui"
# The stand-in keeps a name of its own: the manager starts only a file named
# garrowin (or garrowin.exe), which is where the real server goes.
install -m 0755 -s "$work/linux/demo/garrowin" "$deb/opt/garrowin/garrowin-demo-server"
# The unit starts /usr/bin/garrowin-gui; the manager finds its server beside
# the file the link resolves to (/proc/self/exe), in /opt/garrowin.
ln -s /opt/garrowin/garrowin-gui "$deb/usr/bin/garrowin-gui"
install -m 0644 "$work/src/packaging/debian/garrowin-manager.service" "$deb/lib/systemd/system/"
# The maintainer scripts make the group garrowin (never removed); the unit
# is installed, not enabled.
for script in postinst prerm postrm; do
  install -m 0755 "$work/src/packaging/debian/$script" "$deb/DEBIAN/$script"
done
install -m 0644 "$work/src/demo/config.yaml" "$doc/config.yaml.example"
# The rules and the dashboard outside /usr/share/doc, which a system may
# leave out (dpkg's path-exclude): prometheus.yml names the rules' path.
install -m 0644 "$work/src/monitoring/garrowin.rules.yml" "$share/prometheus/"
install -m 0644 "$work/src/monitoring/garrowin-dashboard.json" "$share/grafana/"
install -m 0644 "$work/src/packaging/debian/README.Debian" "$doc/README.Debian"
install -m 0644 "$work/src/packaging/debian/copyright" "$doc/copyright"
# The changelog's newest entry is this version: a release without its entry fails here.
changelog_version=$(dpkg-parsechangelog -l "$work/src/packaging/debian/changelog" -S Version)
[[ "$changelog_version" == "$version" ]] ||
  { echo "package: packaging/debian/changelog is at $changelog_version, the project at $version"; exit 1; }
gzip -9n <"$work/src/packaging/debian/changelog" >"$doc/changelog.gz"
sed "s/@VERSION@/$version/" "$work/src/packaging/debian/garrowin-gui.1" | gzip -9n >"$deb/usr/share/man/man1/garrowin-gui.1.gz"
install -m 0644 "$work/src/packaging/debian/lintian-overrides" "$deb/usr/share/lintian/overrides/garrowin-manager"
chmod 0644 "$doc/changelog.gz" "$deb/usr/share/man/man1/garrowin-gui.1.gz"
sed "s/@VERSION@/$version/" "$work/src/packaging/debian/control" >"$deb/DEBIAN/control"
deb_file="packages/garrowin-manager_${version}_amd64.deb"
dpkg-deb --build --root-owner-group "$deb" "$deb_file" >/dev/null

echo "== contents"
fail() { echo "package: $*"; exit 1; }
expected_zip=$(printf '%s\n' "$top/" "$top/README.txt" "$top/config.yaml" "$top/garrowin-gui.exe" "$top/garrowin.exe" \
  "$top/monitoring/" "$top/monitoring/garrowin-dashboard.json" "$top/monitoring/garrowin.rules.yml")
actual_zip=$(unzip -Z1 "$zip_file" | sort)
[[ "$actual_zip" == "$expected_zip" ]] || fail "zip holds:"$'\n'"$actual_zip"
unzip -p "$zip_file" "$top/garrowin-gui.exe" >"$work/check.exe"
dlls=$(x86_64-w64-mingw32-objdump -p "$work/check.exe" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')
[[ "$dlls" =~ ^((KERNEL32|msvcrt|WS2_32|MSWSOCK|ADVAPI32|SHELL32|USER32|IPHLPAPI)\.(dll|DLL)\ )+$ ]] || fail "the .exe imports $dlls"
for exe in garrowin-gui.exe garrowin.exe; do
  unzip -p "$zip_file" "$top/$exe" >"$work/check.exe"
  characteristics=$(x86_64-w64-mingw32-objdump -p "$work/check.exe" | sed -n 's/^\s*\(HIGH_ENTROPY_VA\|DYNAMIC_BASE\|NX_COMPAT\)$/\1/p' | sort | tr '\n' ' ')
  [[ "$characteristics" == "DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT " ]] || fail "$exe: DllCharacteristics $characteristics"
  # ASLR needs the relocations the image is moved with.
  x86_64-w64-mingw32-objdump -h "$work/check.exe" | grep -q ' \.reloc ' || fail "$exe has no relocations"
done
expected_deb=$(printf '%s\n' ./lib/systemd/system/garrowin-manager.service \
  ./opt/garrowin/garrowin-demo-server ./opt/garrowin/garrowin-gui \
  ./usr/bin/garrowin-gui ./usr/share/doc/garrowin-manager/README.Debian \
  ./usr/share/doc/garrowin-manager/changelog.gz ./usr/share/doc/garrowin-manager/config.yaml.example \
  ./usr/share/doc/garrowin-manager/copyright ./usr/share/garrowin-manager/grafana/garrowin-dashboard.json \
  ./usr/share/garrowin-manager/prometheus/garrowin.rules.yml ./usr/share/lintian/overrides/garrowin-manager \
  ./usr/share/man/man1/garrowin-gui.1.gz)
actual_deb=$(dpkg-deb -c "$deb_file" | awk '$1 !~ /^d/ {print $6}' | sort)
[[ "$actual_deb" == "$expected_deb" ]] || fail "deb holds:"$'\n'"$actual_deb"
[[ "$(dpkg-deb -f "$deb_file" Package Version Architecture | tr '\n' ' ')" == \
   "Package: garrowin-manager Version: $version Architecture: amd64 " ]] || fail "deb control fields"
dpkg-deb -c "$deb_file" | grep -q ' ./opt/garrowin/garrowin ' && fail "the deb holds a file named like the real server"

echo "== systemd unit"
# systemd-analyze verify of the unit as installed: the package's files in a
# root of their own beside the system's units, its man page where man looks.
command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (scripts/setup.sh --test)"
root="$work/installed"
dpkg-deb -x "$deb_file" "$root"
mkdir -p "$root/etc/systemd/system"
cp -a /lib/systemd/system/. "$root/lib/systemd/system/"
cp "$work/src/packaging/debian/garrowin-manager.service" "$root/lib/systemd/system/"
verify_out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
  /lib/systemd/system/garrowin-manager.service 2>&1) || fail "systemd-analyze verify failed: $verify_out"
[[ -z "$verify_out" ]] || fail "systemd-analyze verify: $verify_out"
# The server is looked for beside the file /usr/bin/garrowin-gui resolves to
# (tests/e2e_service_test.cpp starts a manager through such a link).
[[ "$(readlink "$root/usr/bin/garrowin-gui")" == /opt/garrowin/garrowin-gui ]] || fail "/usr/bin/garrowin-gui link"

echo "== lintian"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh --test)"
# Errors fail the packages; warnings and notes are shown. The overrides in
# the package are applied (and reported when they no longer match).
lintian_out=$(lintian --allow-root --display-info --show-overrides "$deb_file" 2>&1) || true
[[ -z "$lintian_out" ]] || echo "$lintian_out"
grep -q '^E: ' <<<"$lintian_out" && fail "lintian reports errors"
grep -q ' hardening-' <<<"$lintian_out" && fail "lintian reports hardening tags"

echo "== hardening-check"
command -v hardening-check >/dev/null || fail "hardening-check is not installed (scripts/setup.sh --test)"
# Control-flow protection (CET) is not asked for: Debian 12's C start files
# carry no CET property, so no program linked here is marked, not even an
# empty main() built with -fcf-protection.
for program in garrowin-gui garrowin-demo-server; do
  hardening-check --nocfprotection "$root/opt/garrowin/$program" || fail "hardening-check: $program"
done
echo "packages: $zip_file $deb_file"
