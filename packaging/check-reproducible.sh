#!/usr/bin/env bash
# Builds the program and its Debian package twice, in two build folders, and compares
# the two .debs byte for byte. On a difference it names the files that differ.
#   packaging/check-reproducible.sh [WORK_DIR]      (default: build-repro)
# SOURCE_DATE_EPOCH is the time every file in the package carries; unset, it is the
# time of the checked-out commit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(realpath -m "${1:-$root/build-repro}")

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
        { echo "check-reproducible: set SOURCE_DATE_EPOCH (no git commit to take it from)" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH
echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"

# Only the program: the tests and the end-to-end variant are not packaged.
debs=()
for side in one two; do
    dir=$work/$side
    rm -rf "$dir"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWHISTLE_WERROR=ON \
        -DBUILD_TESTING=OFF -DTARNWHISTLE_E2E=OFF >/dev/null
    cmake --build "$dir" -j"$(nproc)" >/dev/null
    cpack --config "$dir/CPackConfig.cmake" -B "$dir/deb" >/dev/null
    debs+=("$(ls "$dir"/deb/*.deb)")
done

# The build folders must not show up in what is shipped.
for side in one two; do
    mkdir -p "$work/$side/unpacked"
    dpkg-deb -x "$work/$side/deb/"*.deb "$work/$side/unpacked"
    if grep -rlaF -e "$root" -e "$work" "$work/$side/unpacked"; then
        echo "check-reproducible: the files above name a build or source folder" >&2
        exit 1
    fi
done

if cmp "${debs[@]}"; then
    echo "check-reproducible: identical, $(stat -c %s "${debs[0]}") bytes, sha256 $(sha256sum <"${debs[0]}" | cut -d' ' -f1)"
    exit 0
fi

echo "check-reproducible: the two packages differ" >&2
for side in one two; do
    (cd "$work/$side/unpacked" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/$side.files"
    dpkg-deb -c "$work/$side/deb/"*.deb | sort -k6 >"$work/$side.listing"
    dpkg-deb -I "$work/$side/deb/"*.deb >"$work/$side.control"
    ar tv "$work/$side/deb/"*.deb >"$work/$side.members"
done
echo "-- files whose contents differ:" >&2
diff "$work/one.files" "$work/two.files" >&2 || true
echo "-- data tarball listing (modes, owners, sizes, times):" >&2
diff "$work/one.listing" "$work/two.listing" >&2 || true
echo "-- control:" >&2
diff "$work/one.control" "$work/two.control" >&2 || true
echo "-- ar members:" >&2
diff "$work/one.members" "$work/two.members" >&2 || true
exit 1
