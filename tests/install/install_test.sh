#!/usr/bin/env bash
# install_test.sh SOURCE-DIR WORK-DIR
#
# Builds the tree at SOURCE-DIR in WORK-DIR/build with WORK-DIR/prefix as
# its installation prefix, installs it, and checks the installed tree:
# the files are in their places, the embedding example compiles with
# "pkg-config --cflags --libs qel80jp" and through find_package(Qel80jp),
# and both builds run the example script with the expected output.
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
fail() { echo "FAILED: $*"; exit 1; }

# A lean build: no tests, no benchmarks, no optimisation (quick to build).
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/configure.log" || {
    cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" -j 8 >"$work/build.log" || { tail -50 "$work/build.log"; fail "build"; }
cmake --install "$work/build" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

# The pkg-config file knows where everything went.
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name qel80jp.pc | head -1)")
[ -f "$PKG_CONFIG_PATH/qel80jp.pc" ] || fail "no qel80jp.pc installed"
libdir=$(pkg-config --variable=libdir qel80jp)
includedir=$(pkg-config --variable=includedir qel80jp)
library=$(pkg-config --variable=qel_library qel80jp)
[ "$(pkg-config --modversion qel80jp)" = 8.0.5 ] || fail "pkg-config version"
for f in "$libdir/libqel80jp.so" "$includedir/qel.h" "$prefix/bin/qelpip80jp" "$library/package.qel" \
         "$libdir/registry1.0/pkgIndex.qel" "$libdir/cmake/Qel80jp/Qel80jpConfig.cmake" \
         "$prefix/share/man/man1/qelsh80jp.1" "$prefix/share/doc/qel80jp/embedding.md"; do
    [ -e "$f" ] || fail "not installed: ${f#$prefix/}"
done
case $library in "$prefix"/share/*) ;; *) fail "script library not under share: $library" ;; esac

# The installed shell finds its script library and the registry package
# with no environment variable to help it.
out=$(echo 'puts [list $qel_library [package require registry]]' |
      env -u QEL_LIBRARY -u LD_LIBRARY_PATH "$prefix/bin/qelsh80jp" 2>&1) ||
    fail "installed shell exited with $?: $out"
[ "$out" = "$library 1.0" ] || fail "installed shell printed: $out"

expect='script: 2 args: a 日本, ticks 1
ticks: 61'
run_example() {
    local program=$1 out
    out=$(cd "$src/examples/embed" && LD_LIBRARY_PATH=$libdir "$program" hello.qel a 日本) ||
        fail "$program exited with $?"
    [ "$out" = "$expect" ] || fail "$program printed:
$out"
}

# The example through pkg-config, with the compiler's default C dialect.
cc -Wall -Wextra -Werror -o "$work/embed-pc" "$src/examples/embed/embed.c" \
   $(pkg-config --cflags --libs qel80jp) || fail "compile with pkg-config"
run_example "$work/embed-pc"

# The example through the CMake package and its imported target.
cmake -S "$src/examples/embed" -B "$work/embed-cmake" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/embed-cmake.log" || {
    cat "$work/embed-cmake.log"; fail "configure the example with find_package"; }
cmake --build "$work/embed-cmake" >>"$work/embed-cmake.log" || {
    cat "$work/embed-cmake.log"; fail "build the example with find_package"; }
run_example "$work/embed-cmake/embed"

rm -rf "$work"
echo "install and embedding: all checks passed"
