#!/usr/bin/env bash
# Installs what building and testing scanband needs, from Debian's packages.
# Extra packages can be named as arguments.
set -euo pipefail
# sane-utils: scanimage and its test device, a real scanner frontend for the
# tool tests; libtiff-tools: tiffinfo, tiffcp and tiffcmp, to check TIFF pages;
# qpdf and poppler-utils: qpdf --check, pdfimages, pdfinfo and pdftocairo, to
# check PDF pages; tesseract-ocr reads finished pages in the page tests;
# leptonica is the page benchmark's peer; nlohmann-json3-dev parses the
# tool's --analyze lines in its tests.
packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libopencv-imgcodecs-dev
  libopencv-imgproc-dev tesseract-ocr tesseract-ocr-eng libleptonica-dev
  libtiff-dev libtiff-tools libjpeg62-turbo-dev libqpdf-dev qpdf poppler-utils sane-utils nlohmann-json3-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" != 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg run (an unattended upgrade, a parallel build) may hold
# the dpkg lock: wait for it instead of failing at once.
lock=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${lock[@]}" update -q
$SUDO apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
