#!/bin/sh
# udevadm-test.sh RULES SYSPATH: runs udev's own rule engine ("udevadm test")
# with RULES as the only rules file over the device at SYSPATH of the umockdev
# testbed named by $UMOCKDEV_DIR. It runs in a private mount namespace whose
# /run, /dev and rules folders are empty tmpfs, so nothing it writes reaches
# this machine. Exit status 77: no namespace could be made here.
set -eu
rules=$1
syspath=$2
[ "$(id -u)" -eq 0 ] && as="" || as="--map-root-user"
unshare $as --mount --propagation private true 2>/dev/null || exit 77
exec unshare $as --mount --propagation private sh -eu -c '
mount -t tmpfs qc-run /run
mkdir /run/host-dev /run/dev
mount --bind /dev /run/host-dev
for node in null zero full random urandom; do
    touch /run/dev/$node
    mount --bind /run/host-dev/$node /run/dev/$node
done
mount --bind /run/dev /dev
for folder in /etc/udev/rules.d /lib/udev/rules.d /usr/lib/udev/rules.d /usr/local/lib/udev/rules.d; do
    [ -d $folder ] && mount -t tmpfs qc-rules $folder
done
cp "$1" /etc/udev/rules.d/60-quillcore.rules
LD_PRELOAD=libumockdev-preload.so.0 udevadm test --action=add "$2"
' sh "$rules" "$syspath"
