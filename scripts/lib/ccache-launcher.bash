# Sourced by the scripts that compile (scripts/build, demo, fuzz, bench); needs $root, the
# checkout. Where ccache is installed, sets `launcher` to the CMake arguments that compile through
# it, and has paths inside the checkout hash as relative ones, so that another tree or another
# checkout of the same sources hits the same entries. Elsewhere `launcher` is empty.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
