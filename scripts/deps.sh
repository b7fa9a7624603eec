#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need,
# but only those that are missing, so a prepared machine does no apt work.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  qt6-base-dev libgl-dev
  qt6-translations-l10n
  libgtest-dev libgmock-dev
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
  fonts-wine fonts-liberation
  dpkg-dev file desktop-file-utils appstream debootstrap
  # the manual page from the help text, and the package's check
  help2man lintian
  # ss: the server tests look for a free port
  iproute2
)
case "${1:-}" in
  --with-screen) packages+=(xvfb xauth imagemagick) ;;
  # the window used with the mouse on a display of its own
  --for-tests) packages+=(xvfb xdotool xclip) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
