#!/usr/bin/env bash
# The Debian package, built from this build tree as scripts/package.sh builds it, into a temporary
# folder:
#   - its name, version, architecture and the dependencies dpkg-shlibdeps computed;
#   - every file the install rules install is in it (and the ones the program cannot do without),
#     everything under /usr;
#   - no file in it names this build tree or the source tree (RPATH, strings, scripts, desktop entry);
#   - the desktop entry runs a program of the package and names an icon of it, and claims no folder
#     type (with a file manager beside it and no defaults list, folders stay the file manager's);
#   - its papers: copyright file, changelog, manual page, AppStream metadata (valid), the icon in the
#     theme's fixed sizes; lintian finds no error in it;
#   - its programs are built hardened (PIE, full RELRO with BIND_NOW, stack protector, fortified
#     calls) and answer --version and --help as Debian programs do;
#   - the program unpacked with dpkg-deb -x into a temporary root (nothing of the system is changed)
#     starts from there under Xvfb, runs the lumagen and loads the video module of that root, never
#     anything of the build tree, shows its project window with the application's icon and the
#     window class the desktop entry names, and quits with Ctrl+Q and status 0.
#
#   package_test.sh BUILD_DIR CMAKE CPACK VERSION
set -euo pipefail
build="$(cd "$1" && pwd)"
cmake="$2"
cpack="$3"
version="$4"
source_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
shots="$build/packaging/screenshots"
mkdir -p "$shots"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*"
  exit 0
}
for tool in dpkg-deb dpkg-shlibdeps readelf; do
  command -v "$tool" > /dev/null || skip "$tool is not installed"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/vardel-package-test.XXXXXX")"
xvfb=""
bus=""
vardel=""
cleanup() {
  [ -n "$vardel" ] && kill "$vardel" 2> /dev/null || true
  [ -n "$bus" ] && kill "$bus" 2> /dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The package, as scripts/package.sh makes it.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack did not make the package" >&2
  exit 1
}
deb="$work/out/vardel_${version}_amd64.deb"
[ -f "$deb" ] || { ls -la "$work/out" >&2; echo "FAIL: no $(basename "$deb")" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vardel ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
depends="$(field Depends)"
echo "Depends: $depends"
# Computed from the binaries: the C library and Qt (the program), libtorch (lumagen), FFmpeg (the
# video module) each come only from dpkg-shlibdeps reading that binary.
for package in 'libc6 ' libqt6widgets6 'libtorch' 'libavformat' 'libsqlite3-0'; do
  case ", $depends" in
    *", $package"*) ;;
    *) fail "Depends names no $package: $depends" ;;
  esac
done

# Every file the install rules install, installed into a reference root the way CPack stages it.
DESTDIR="$work/reference" "$cmake" --install "$build" --prefix /usr > /dev/null
(cd "$work/reference" && find . -type f -o -type l | sed 's|^\./|/|' | sort) > "$work/installed.txt"
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | sort > "$work/packaged.txt"
while read -r file; do
  grep -qxF "$file" "$work/packaged.txt" || fail "installed but not packaged: $file"
done < "$work/installed.txt"
for file in /usr/bin/vardel /usr/libexec/vardel/lumagen /usr/lib/vardel/libvardel_video.so \
            /usr/share/applications/com.quorvane.Vardel.desktop \
            /usr/share/icons/hicolor/scalable/apps/com.quorvane.Vardel.svg \
            /usr/share/icons/hicolor/48x48/apps/com.quorvane.Vardel.png \
            /usr/share/icons/hicolor/256x256/apps/com.quorvane.Vardel.png \
            /usr/share/metainfo/com.quorvane.Vardel.metainfo.xml \
            /usr/share/man/man1/vardel.1.gz \
            /usr/share/doc/vardel/copyright /usr/share/doc/vardel/changelog.gz \
            /usr/share/lintian/overrides/vardel; do
  grep -qxF "$file" "$work/packaged.txt" || fail "the package lacks $file"
done
outside="$(grep -v -e '^/usr$' -e '^/usr/' -e '^$' "$work/packaged.txt" || true)"
[ -z "$outside" ] || fail "outside /usr: $outside"

root="$work/root"
dpkg-deb -x "$deb" "$root"

# Nothing names the trees it was built from: no run path, no string, no line of a text file.
while IFS= read -r -d '' file; do
  name="${file#"$root"}"
  for tree in "$build" "$source_dir"; do
    if grep -qaF "$tree" "$file"; then fail "$name names $tree"; fi
  done
  if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    if readelf -d "$file" | grep -E 'RPATH|RUNPATH' > /dev/null; then fail "$name has a run path: $(readelf -d "$file" | grep -E 'RPATH|RUNPATH')"; fi
  fi
done < <(find "$root" -type f -print0)

# The desktop entry starts a program of the package and shows an icon of it.
entry="$root/usr/share/applications/com.quorvane.Vardel.desktop"
exec_program="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")"
try_program="$(sed -n 's/^TryExec=//p' "$entry")"
icon="$(sed -n 's/^Icon=//p' "$entry")"
[ -x "$root/usr/bin/$exec_program" ] || fail "Exec=$exec_program is not a program of the package's /usr/bin"
[ -z "$try_program" ] || [ -x "$root/usr/bin/$try_program" ] || fail "TryExec=$try_program is not in /usr/bin"
compgen -G "$root/usr/share/icons/hicolor/*/apps/$icon.*" > /dev/null || fail "Icon=$icon is no icon of the package"
if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
fi
wm_class="$(sed -n 's/^StartupWMClass=//p' "$entry")"
[ -n "$wm_class" ] || fail "the entry names no StartupWMClass"

# Folders stay the file manager's: on a desktop with a file manager and no defaults list, the first
# entry that claims a type is its default, and the entry's name sorts before most file managers'.
if grep -q '^MimeType=.*inode/directory' "$entry"; then fail "the entry claims folders (MimeType=inode/directory)"; fi
if command -v xdg-mime > /dev/null && command -v update-desktop-database > /dev/null; then
  desktop="$work/desktop"
  mkdir -p "$desktop/share/applications" "$desktop/home" "$desktop/config"
  printf '[Desktop Entry]\nType=Application\nName=File Manager\nExec=pcmanfm %%U\nMimeType=inode/directory;\n' \
    > "$desktop/share/applications/pcmanfm.desktop"
  cp "$entry" "$desktop/share/applications/"
  update-desktop-database "$desktop/share/applications"
  folder_handler="$(env -i PATH=/usr/bin:/bin HOME="$desktop/home" XDG_CONFIG_HOME="$desktop/config" \
    XDG_CONFIG_DIRS="$desktop/config" XDG_DATA_HOME="$desktop/home" \
    XDG_DATA_DIRS="$desktop/share" xdg-mime query default inode/directory)"
  [ "$folder_handler" = pcmanfm.desktop ] || fail "with a file manager beside it, folders open with '$folder_handler'"
fi

# The papers.
if command -v appstreamcli > /dev/null; then
  appstreamcli validate --no-net "$root/usr/share/metainfo/com.quorvane.Vardel.metainfo.xml" > "$work/appstream.log" 2>&1 ||
    fail "appstreamcli refuses the metadata: $(cat "$work/appstream.log")"
  grep -q '<launchable type="desktop-id">com.quorvane.Vardel.desktop</launchable>' \
    "$root/usr/share/metainfo/com.quorvane.Vardel.metainfo.xml" || fail "the metadata launches no com.quorvane.Vardel.desktop"
  grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/com.quorvane.Vardel.metainfo.xml" ||
    fail "the metadata names no release $version"
fi
head -1 "$root/usr/share/doc/vardel/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
gzip -dc "$root/usr/share/doc/vardel/changelog.gz" | head -1 | grep -q "^vardel ($version)" ||
  fail "the changelog's first entry is not of version $version"
if command -v man > /dev/null; then
  manual="$(MANWIDTH=80 man -l "$root/usr/share/man/man1/vardel.1.gz" 2> "$work/man.log")"
  [ ! -s "$work/man.log" ] || fail "man warns about the manual page: $(cat "$work/man.log")"
  for word in HF_ENDPOINT HF_TOKEN HF_HUB_OFFLINE SSL_CERT_FILE Vardel.json Vardel.sqlite LocalModels Thumbnails; do
    grep -qF "$word" <<< "$manual" || fail "the manual page says nothing of $word"
  done
fi
if command -v lintian > /dev/null; then
  # Errors fail; so do the hardening tags lintian knows (it would show them only as information),
  # but for the package's own overrides, each with its reason.
  lintian --allow-root --fail-on error --display-info "$deb" > "$work/lintian.log" 2>&1 ||
    fail "lintian finds errors: $(grep -E '^E: ' "$work/lintian.log" || cat "$work/lintian.log")"
  if grep -E 'hardening-no-' "$work/lintian.log"; then fail "lintian finds binaries without hardening"; fi
  cat "$work/lintian.log"
fi

# The programs are hardened as Debian builds its own: position-independent, full RELRO with
# BIND_NOW, the stack protector and fortified calls. (The video module is a library: no PIE flag.)
for file in /usr/bin/vardel /usr/libexec/vardel/lumagen /usr/lib/vardel/libvardel_video.so; do
  elf="$root$file"
  dynamic="$(readelf -d "$elf")"
  grep -Eq 'GNU_RELRO' <<< "$(readelf -lW "$elf")" || fail "$file has no RELRO segment"
  grep -Eq '\(BIND_NOW\)|FLAGS.*\bNOW\b' <<< "$dynamic" || fail "$file is not bound at load (BIND_NOW)"
  symbols="$(readelf --dyn-syms -W "$elf")"
  grep -q '__stack_chk_fail' <<< "$symbols" || fail "$file calls no stack protector"
  # Fortified calls: the programs have many a call whose buffer size the compiler knows. (The video
  # module has none: its one such call fills FFmpeg's buffer; lintian's overrides say so.)
  case "$file" in
    */lib/*) ;;
    *) grep -Eq '__[a-z0-9_]+_chk(@|$| )' <<< "$symbols" || fail "$file calls no fortified function" ;;
  esac
  case "$file" in
    */lib/*) ;;
    *) grep -Eq 'Type: +DYN' <<< "$(readelf -h "$elf")" && grep -Eq 'FLAGS_1.*\bPIE\b' <<< "$dynamic" ||
         fail "$file is not a position-independent executable" ;;
  esac
done

# Answers as a Debian program does.
for program in "$root/usr/bin/vardel" "$root/usr/libexec/vardel/lumagen"; do
  name="$(basename "$program")"
  answer="$(env -i PATH=/usr/bin:/bin "$program" --version 2>&1 < /dev/null)" || fail "$name --version ends with $?"
  [ "$answer" = "$name $version" ] || fail "$name --version says '$answer', not '$name $version'"
  usage="$(env -i PATH=/usr/bin:/bin "$program" --help 2>&1 < /dev/null)" || fail "$name --help ends with $?"
  grep -q "^Usage: $name " <<< "$usage" || fail "$name --help shows no usage: $usage"
  grep -q -- '--version' <<< "$usage" || fail "$name --help names no --version"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi

# The unpacked program, started from its own place.
for tool in Xvfb dbus-daemon xdotool strace ffmpeg import; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (the run of the unpacked program)"
done
home="$work/home"
project="$home/Renders"
mkdir -p "$project" "$work/runtime"
chmod 700 "$work/runtime"
ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -pix_fmt yuv420p "$project/clip.mp4"
ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48 -frames:v 1 "$project/still.png"

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; skip "Xvfb gave no display"; }
display=":$(tr -d '\n' < "$work/display")"
# A session bus of its own, as a desktop session has (without one the bus library would start one
# tied to the display, which outlives the program).
dbus-daemon --session --nofork --nosyslog --print-address=3 3> "$work/bus" > "$work/bus.log" 2>&1 &
bus=$!
for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.1; done
[ -s "$work/bus" ] || { cat "$work/bus.log" >&2; skip "dbus-daemon gave no session bus"; }
bus_address="$(head -1 "$work/bus")"

# The model hub's address is a closed port of the loopback address: the program started here
# reaches no host outside this machine.
env -i "HOME=$home" "DISPLAY=$display" "XDG_RUNTIME_DIR=$work/runtime" "PATH=/usr/bin:/bin" \
  "DBUS_SESSION_BUS_ADDRESS=$bus_address" \
  "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" "XDG_CACHE_HOME=$home/.cache" \
  "QT_QPA_PLATFORM=xcb" "LANG=C.UTF-8" "HF_ENDPOINT=https://127.0.0.1:9" \
  strace -ff -q -e trace=execve,openat -o "$work/trace" "$root/usr/bin/vardel" "$project" > "$work/vardel.log" 2>&1 &
vardel=$!

window=""
for _ in $(seq 300); do
  window="$(DISPLAY=$display xdotool search --onlyvisible --name Renders 2> /dev/null | head -1 || true)"
  [ -n "$window" ] && break
  kill -0 "$vardel" 2> /dev/null || break
  sleep 0.2
done
if [ -z "$window" ]; then
  cat "$work/vardel.log" >&2
  echo "FAIL: the unpacked program showed no project window" >&2
  exit 1
fi

# The worker's libraries are checked beside the first window, the video module loaded when the
# project's scan reads the clip.
# One trace file per process and thread (-ff): a call and its result stay on one line.
traced() { cat "$work"/trace.* 2> /dev/null; }
module_opened() { traced | grep -F "\"$root/usr/lib/vardel/libvardel_video.so\"" | grep ' = [0-9][0-9]*$' > /dev/null; }
worker_run() { traced | grep -F "execve(\"$root/usr/libexec/vardel/lumagen\"" | grep ' = 0$' > /dev/null; }
for _ in $(seq 300); do
  module_opened && worker_run && break
  sleep 0.2
done
module_opened || fail "the program did not load $root/usr/lib/vardel/libvardel_video.so"
worker_run || fail "the program did not run $root/usr/libexec/vardel/lumagen"
if traced | grep -F -e "\"$build/" -e "\"$source_dir/" | grep -v ENOENT > "$work/tree-use"; then
  fail "the unpacked program used files of the build or source tree: $(head -3 "$work/tree-use")"
fi
sleep 1
DISPLAY=$display import -window root "$shots/vardel-from-package.png" 2> /dev/null || true

# The window is matched to its launcher by its class, and carries the application's icon.
if command -v xprop > /dev/null; then
  window_class="$(DISPLAY=$display xprop -id "$window" WM_CLASS 2> /dev/null || true)"
  grep -qF "\"$wm_class\"" <<< "$window_class" || fail "the window's class ($window_class) is not the entry's StartupWMClass $wm_class"
  icon_property="$(DISPLAY=$display xprop -id "$window" _NET_WM_ICON 2> /dev/null | head -c 200 || true)"
  grep -q '^_NET_WM_ICON(CARDINAL) = ' <<< "$icon_property" || fail "the window has no icon (_NET_WM_ICON: $icon_property)"
fi

# The program's own end, as the tracer saw it (the tracer may outlive it by a moment).
main_trace="$(grep -lF "execve(\"$root/usr/bin/vardel\"" "$work"/trace.* | head -1)"
DISPLAY=$display xdotool windowfocus --sync "$window" 2> /dev/null || true
DISPLAY=$display xdotool key ctrl+q
ending=""
for _ in $(seq 150); do
  ending="$(grep -E '^\+\+\+ (exited with|killed by)' "$main_trace" || true)"
  [ -n "$ending" ] && break
  sleep 0.2
done
if [ -z "$ending" ]; then
  DISPLAY=$display import -window root "$shots/vardel-from-package-after-ctrl-q.png" 2> /dev/null || true
  tail -5 "$work/vardel.log" >&2
  fail "Ctrl+Q did not end the unpacked program (the display after it: $shots/vardel-from-package-after-ctrl-q.png)"
elif [ "$ending" != "+++ exited with 0 +++" ]; then
  tail -20 "$work/vardel.log" >&2
  fail "the unpacked program did not end well: $ending"
fi
for _ in $(seq 50); do kill -0 "$vardel" 2> /dev/null || break; sleep 0.2; done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes, $(wc -l < "$work/packaged.txt") entries; the unpacked program ran and quit"
