#!/usr/bin/env python3
"""Checks the hpfs machine harness itself: the driver is loaded and rejects a disk that holds no
HPFS volume, a read-only disk is never written, and a job given --rw writes the disk image.

Exits 77 (skipped) where the harness cannot run, as hpfs_vm.py does."""
import os
import subprocess
import sys
import tempfile

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hpfs_vm.py")
MARK = b"ZK-HPFS-VM-WRITE"


def run(disk, job, rw=False):
    args = [sys.executable, HARNESS, "--disk", disk] + (["--rw"] if rw else []) + [job]
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p.returncode, p.stdout, p.stderr


def main():
    with tempfile.TemporaryDirectory(prefix="hpfs-vm-test-") as tmp:
        disk = os.path.join(tmp, "blank.img")
        with open(disk, "wb") as f:
            f.truncate(8 << 20)
        write = "printf %s | dd of=$DISK1 bs=512 seek=1 conv=notrunc 2>/dev/null; sync" % MARK.decode()
        rc, out, err = run(disk, "grep -qw hpfs /proc/filesystems || exit 3; "
                                 "mount -t hpfs -o ro,check=strict $DISK1 /mnt && exit 4; " + write + "; exit 0")
        if rc == 77:
            print(err.strip() or "hpfs_vm: skipped")
            return 77
        failures = []
        if rc != 0:
            failures.append("driver check: job status %d\n%s%s" % (rc, out, err))
        with open(disk, "rb") as f:
            if MARK in f.read(4096):
                failures.append("a read-only disk was written")
        rc, out, err = run(disk, write, rw=True)
        with open(disk, "rb") as f:
            f.seek(512)
            if rc != 0 or f.read(len(MARK)) != MARK:
                failures.append("a --rw job's write did not reach the image (status %d)\n%s%s" % (rc, out, err))
        for failure in failures:
            print("FAILED: " + failure)
        if not failures:
            print("hpfs machine: driver loaded, blank disk refused, read-only kept, --rw written")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
