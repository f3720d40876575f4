#!/usr/bin/env bash
# The package as a Python user installs it: pip from a fresh clone into a
# virtual environment, imported from outside the source tree, filtering
# float32, float64 and uint16 arrays, its version the project's; a wheel of
# the same clone (one CMake build for both) installed into a second
# environment after the clone is gone; pip uninstall removing it.
# Usage: package_test.sh SOURCE_DIR PYTHON
set -euo pipefail
source_dir=$1
python=$2
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUELLMARK_JOBS=${QUELLMARK_JOBS:-2} PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
git clone -q "$source_dir" "$work/src"
version=$(sed -n 's/^project(quellmark VERSION \([0-9.]*\).*/\1/p' "$work/src/CMakeLists.txt")

check() {  # check ENV: import from $work, filter, version
  (cd "$work" && "$1/bin/python" - "$version" "$work/src" <<'PY'
import sys
import numpy as np
import quellmark

version, source = sys.argv[1], sys.argv[2]
assert quellmark.__version__ == version, quellmark.__version__
assert not quellmark.__file__.startswith(source), quellmark.__file__
columns = np.arange(768)
strips = (np.mod(columns + 0.3, 2.5) < 1.0).astype(np.float64)
rng = np.random.default_rng(1)
image = 20000.0 * (1.0 - 0.1 * strips)[None, :] + rng.normal(0.0, 50.0, (768, 768))
for dtype in (np.float32, np.float64, np.uint16):
    for method in ("harmonic", "sequence"):
        out, report = quellmark.filter(image.astype(dtype), method=method)
        assert out.dtype == dtype and report.filtered, (dtype, method)
        # The grid's fundamental in the column means, before and after.
        peak = [np.abs(np.fft.rfft(m.mean(axis=0) - m.mean()))[305:310].max()
                for m in (image, out.astype(np.float64))]
        assert peak[1] < 0.1 * peak[0], (dtype, method, peak)
PY
  )
}

"$python" -m venv --system-site-packages "$work/v1"
(cd "$work/src" && "$work/v1/bin/pip" install -q --no-build-isolation .)
"$work/v1/bin/pip" show quellmark > "$work/show.txt"
grep -qx "Version: $version" "$work/show.txt"
check "$work/v1"

(cd "$work/src" && "$work/v1/bin/python" -m build --wheel --no-isolation -o "$work/dist" >/dev/null)
rm -rf "$work/src"
"$python" -m venv --system-site-packages "$work/v2"
"$work/v2/bin/pip" install -q "$work"/dist/quellmark-"$version"-*.whl
check "$work/v2"

"$work/v1/bin/pip" uninstall -q -y quellmark
if (cd "$work" && "$work/v1/bin/python" -c "import quellmark" 2>/dev/null); then
  echo "quellmark still importable after pip uninstall" >&2
  exit 1
fi
echo "package test passed: quellmark $version"
