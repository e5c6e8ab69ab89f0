# SPDX-License-Identifier: GPL-2.0-or-later
# Fresh Debian 12 roots for the scripts that install or build vornd inside one.
# Sourced, not run. The base system is made once with debootstrap and kept as a
# tarball under build/debian-root/ (a clean clone makes it again); every root is a
# fresh copy of it, with /proc, /sys and /dev mounted while it is in use and
# removed with them when the script ends.
#
#   debian_root_check          gives 1 (and says why) when this machine cannot do it
#   debian_root_new DIR        makes DIR a fresh root; its mounts go when the script ends
#   debian_root_run DIR CMD... runs CMD inside DIR as root, with a plain environment

debian_root_suite=bookworm
debian_root_mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# Packages the base gets beyond minbase: what the vornd package depends on, so that
# installing it needs no package lists, and what every Debian server has and its
# checks use (logrotate; systemd for the units a unit check looks for). No procps:
# the unit must do without it.
debian_root_include=${DEBIAN_ROOT_INCLUDE:-adduser,libssl3,logrotate,systemd}
debian_root_cache=${DEBIAN_ROOT_CACHE:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/debian-root}
debian_root_mounted=()

debian_root_check() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "needs root (debootstrap, chroot and mounts)" >&2
        return 1
    fi
    if ! command -v debootstrap >/dev/null; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -q --no-install-recommends debootstrap >/dev/null 2>&1 ||
            { apt-get update -q >/dev/null 2>&1 &&
              apt-get install -y -q --no-install-recommends debootstrap >/dev/null 2>&1; } ||
            { echo "debootstrap is not installed and cannot be installed" >&2; return 1; }
    fi
    return 0
}

# The base tarball, made when it is missing (or older than a week).
debian_root_base() {
    local tarball
    tarball=$debian_root_cache/$debian_root_suite-minbase-$(echo "$debian_root_include" | md5sum | cut -c1-8).tar
    if [ -f "$tarball" ] && [ -z "$(find "$tarball" -mtime +7 2>/dev/null)" ]; then
        echo "$tarball"
        return 0
    fi
    mkdir -p "$debian_root_cache"
    local work
    work=$(mktemp -d "$debian_root_cache/make.XXXXXX")
    if ! debootstrap --variant=minbase --include="$debian_root_include" \
            "$debian_root_suite" "$work/root" "$debian_root_mirror" >"$work/log" 2>&1; then
        tail -20 "$work/log" >&2
        debian_root_unmount_all "$work/root"
        rm -rf --one-file-system "$work"
        return 1
    fi
    debian_root_unmount_all "$work/root"
    rm -rf "$work/root/var/cache/apt/archives/"*.deb
    tar -C "$work/root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf --one-file-system "$work"
    echo "$tarball"
}

# Unmounts everything below DIR, deepest first.
debian_root_unmount_all() {
    local dir m
    dir=$(realpath -m "$1")
    for m in $(awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/mounts | sort -r); do
        umount -l "$m" 2>/dev/null || true
    done
}

debian_root_cleanup() {
    local dir
    for dir in "${debian_root_mounted[@]}"; do
        debian_root_unmount_all "$dir"
        # Only once nothing is mounted below it any more.
        if ! awk -v d="$(realpath -m "$dir")" 'index($2, d "/") == 1 { f = 1 } END { exit !f }' /proc/mounts; then
            rm -rf --one-file-system "$dir"
        else
            echo "left $dir: still mounted" >&2
        fi
    done
}

debian_root_new() {
    local dir=$1 tarball
    tarball=$(debian_root_base) || return 1
    rm -rf --one-file-system "$dir"
    mkdir -p "$dir"
    if [ ${#debian_root_mounted[@]} -eq 0 ]; then trap debian_root_cleanup EXIT; fi
    debian_root_mounted+=("$dir")
    tar -C "$dir" -xf "$tarball"
    mount -t proc proc "$dir/proc"
    mount -t sysfs sysfs "$dir/sys"
    mount --rbind /dev "$dir/dev"
    mount --make-rslave "$dir/dev"
    mkdir -p "$dir/dev/shm"
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
}

debian_root_run() {
    local dir=$1
    shift
    env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        chroot "$dir" "$@"
}
