#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent: asks apt only for what
# is missing, and runs `apt-get update` at most once.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev clang-format
  # libraries
  libssl-dev openssl libboost-dev libboost-context-dev nlohmann-json3-dev libre2-dev libutf8proc-dev libarchive-dev zlib1g-dev
  libplist-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-aiohttp python3-cryptography python3-paramiko python3-asyncssh
  openssh-client openssh-server openssh-sftp-server git socat util-linux procps iproute2 curl rsync
  # the open-files lister the discovery tests hold the listener table against
  lsof
  # real shell scripts that the rules benchmark reads (its figures cover them)
  bash-completion
  # peers of the HTTP server benchmark (bench/http.sh runs nginx on a configuration of its own)
  wrk nginx
  # the desktop application: system web view, Brotli for the embedded interface, the interface's toolchain
  # (node; npm below), Chromium and Xvfb for its tests
  libwebkit2gtk-4.1-dev libbrotli-dev nodejs chromium xvfb xauth
  # the desktop's browser opener (console links)
  xdg-utils
  # the launcher entry's checker (desktop-file-validate) in the placement tests
  desktop-file-utils
  # the windows' icon drawn from the bundle's SVG (GdkPixbuf's SVG loader); xprop and xwininfo, which read
  # the application's window from the X server in the window tests
  librsvg2-common x11-utils
  # the gateway's chat page: the Inter typeface, made WOFF2 at build time
  fonts-inter woff2
  # update notices through the desktop's notification server; the reference signer the update tests hold
  # the signature check against; the stand-in notification server of those tests (D-Bus from Python)
  libnotify-dev minisign python3-dbus python3-gi dbus
  # the menu-bar item as a status-notifier indicator; its typelib for the indicator benchmark's reference
  libayatana-appindicator3-dev gir1.2-ayatanaappindicator3-0.1
)
# Debian's npm, unless this machine's nodejs already brings its own npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
