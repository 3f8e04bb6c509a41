# Shared helpers for the scripts in this folder (sourced, not run).

# Packages that building, testing and the demo need on Debian 12.
PJ_PACKAGES=(
  build-essential g++ cmake pkg-config
  qt6-base-dev qt6-base-private-dev libgl-dev
  libgtest-dev googletest libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  libxcb1-dev libfontconfig-dev
  xvfb xauth x11-apps xdotool imagemagick fonts-dejavu-core
  openbox at-spi2-core dbus dbus-x11 python3-gi gir1.2-atspi-2.0 python3-xlib x11-utils wmctrl orca
  desktop-file-utils man-db groff-base dpkg-dev file lintian
  qemu-system-x86 busybox-static
  ser2net
  ansible-core
  logrotate
  gtk-update-icon-cache
  prometheus
)

pj_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whatever of PJ_PACKAGES is missing; does nothing when all are there.
pj_install_missing() {
  local missing=()
  local p
  for p in "${PJ_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    pj_sudo apt-get update
    pj_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

pj_jobs() { nproc 2>/dev/null || echo 2; }
