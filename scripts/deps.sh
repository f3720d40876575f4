#!/usr/bin/env bash
# Installs the Debian packages a target needs, when they are missing.
# Usage: scripts/deps.sh build|check|bench
# As root it runs apt-get; otherwise it names what is missing and fails.
set -euo pipefail

# build: the library, the host layer and its front ends (tool, Python package,
# Orthanc plugin) and everything make test runs against (Orthanc, PostgreSQL,
# dcmtk's network tools, dicom3tools' validator, chromium for the plugin's page).
build=(cmake make g++ pkg-config libfftw3-dev libgtest-dev libtiff-dev
       libpng-dev libcli11-dev dicom3tools
       libdcmtk-dev dcmtk libopenjp2-7-dev libcharls-dev zlib1g-dev libjpeg-dev nlohmann-json3-dev
       python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest
       python3-pydicom python3-matplotlib libfreetype-dev fonts-dejavu-core
       python3-venv python3-pip python3-setuptools python3-wheel python3-build git
       orthanc orthanc-dev orthanc-postgresql postgresql libpq-dev
       chromium chromium-driver)
check=(clang clang-format libclang-rt-14-dev valgrind)
bench=(libbenchmark-dev python3-scipy)

case "${1:-build}" in
  build) want=("${build[@]}") ;;
  check) want=("${build[@]}" "${check[@]}") ;;
  bench) want=("${build[@]}" "${bench[@]}") ;;
  *) echo "deps.sh: unknown set '$1' (build, check, bench)" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
