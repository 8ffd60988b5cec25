#!/usr/bin/env bash
# Installs what building and testing Kolvex needs: Debian packages and the pinned npm
# fonts. Safe to run again; it does nothing when everything is there.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
    build-essential cmake ninja-build pkg-config git
    juce-modules-source
    libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev libdeflate-dev
    libasound2-dev libfreetype-dev libfontconfig1-dev
    libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev
    libfuse3-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    xvfb xauth xdotool imagemagick python3-xlib
    fontconfig fonts-dejavu-core
)
# npm may come from elsewhere than Debian (the command is what matters).
if ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
    [ "$status" = "installed" ] || missing+=("$package")
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The fonts come from the npm registry, pinned by package-lock.json.
if [ -f "$top/package-lock.json" ]; then
    stamp="$top/node_modules/.kolvex-lock-stamp"
    want="$(sha256sum "$top/package-lock.json" | cut -d' ' -f1)"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
        echo "setup: installing npm packages"
        (cd "$top" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
        echo "$want" > "$stamp"
    fi
fi
