#!/bin/bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent and silent when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libvulkan-dev vulkan-tools vulkan-validationlayers
  libdrm-dev libwayland-dev libwayland-egl-backend-dev libwayland-bin wayland-protocols
  libegl-dev libgles-dev
  glslang-dev glslang-tools spirv-tools
  xvfb libxcb1-dev libxcb-dri3-dev libxcb-present-dev libxcb-shm0-dev libxcb-sync-dev
  libx11-dev libx11-xcb-dev libxshmfence-dev
  mesa-utils mesa-utils-bin glmark2-es2-wayland
  mesa-vulkan-drivers
  libegl-mesa0 libgles2 libgl1-mesa-dri
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
