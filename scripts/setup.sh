#!/usr/bin/env bash
# Installs what building and testing scanband needs, from Debian's packages.
# Extra packages can be named as arguments; with --tool first, only what
# the library and the scanband command need (what scripts/demo.sh builds).
set -euo pipefail
# The command's codecs, PDF writer and device library: libpng, libtiff,
# libjpeg-turbo, qpdf, SANE.
tool=(cmake make g++ pkg-config libpng-dev libtiff-dev libjpeg62-turbo-dev libqpdf-dev libsane-dev)
# For the tests and benchmarks besides: GoogleTest, Google Benchmark, OpenCV's
# codecs (to decode the pages); libtiff-tools: tiffinfo, tiffcp and tiffcmp,
# to check TIFF pages; qpdf and poppler-utils: qpdf --check, pdfimages,
# pdfinfo and pdftocairo, and ocrmypdf, to check PDF pages; sane-utils: scanimage and SANE's
# test device, a real scanner frontend and device; tesseract-ocr reads
# finished pages in the page tests; leptonica is the page benchmark's peer;
# nlohmann-json3-dev parses the command's --analyze lines in its tests.
tests=(libgtest-dev libgmock-dev libbenchmark-dev libopencv-imgcodecs-dev libopencv-imgproc-dev libtiff-tools qpdf
  poppler-utils ocrmypdf sane-utils tesseract-ocr tesseract-ocr-eng libleptonica-dev nlohmann-json3-dev)
if [ "${1:-}" = --tool ]; then
  shift
  packages=("${tool[@]}" "$@")
else
  packages=("${tool[@]}" "${tests[@]}" "$@")
fi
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
