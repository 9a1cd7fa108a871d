#!/usr/bin/env python3
"""Runs a shell job inside a small Linux machine whose kernel carries the hpfs driver.

Debian has no HPFS tool of its own, but its kernel ships the hpfs driver. This harness boots that
kernel (the newest /boot/vmlinuz-* with a matching /lib/modules tree) under qemu-system-x86_64 with
software emulation, from an initramfs it builds itself: busybox-static, the virtio block modules and
hpfs.ko, an init script, the job and any files the job needs. The disk images given with --disk
are the machine's /dev/vda, /dev/vdb, ... (read-only unless --rw). The job runs under busybox sh;
what it prints, its exit status and the kernel's log lines written while it ran come back on
standard output between markers, and the harness exits with the job's status.

Exit 77 means the harness cannot run here (no qemu, no kernel with the hpfs module, no busybox):
tests that need it report themselves skipped, never passed.

Usage: hpfs_vm.py [--disk IMG]... [--rw] [--put HOST=GUEST]... [--timeout S] JOB
  JOB is the job's shell text; in it, $DISK1, $DISK2, ... name the disks' devices.
"""
import argparse
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
MODULES = [
    "kernel/drivers/virtio/virtio_ring.ko",
    "kernel/drivers/virtio/virtio.ko",
    "kernel/drivers/virtio/virtio_pci_legacy_dev.ko",
    "kernel/drivers/virtio/virtio_pci_modern_dev.ko",
    "kernel/drivers/virtio/virtio_pci.ko",
    "kernel/drivers/block/virtio_blk.ko",
    "kernel/fs/hpfs/hpfs.ko",
]
BEGIN, RC, LOG, END = "@@ZK-JOB@@", "@@ZK-RC ", "@@ZK-KLOG@@", "@@ZK-END@@"

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules.list); do insmod /lib/zkmod/$m || echo "insmod $m failed"; done
n=0
for want in $(cat /disks.list); do
  i=0
  while [ ! -b /dev/$want ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
done
mkdir -p /mnt /mnt2
before=$(dmesg | wc -l)
echo "@@ZK-JOB@@"
. /disks.env
sh /job.sh
rc=$?
sync
echo "@@ZK-RC $rc@@"
echo "@@ZK-KLOG@@"
dmesg | tail -n +$((before+1))
echo "@@ZK-END@@"
poweroff -f
"""


def newest_kernel():
    """The newest installed kernel with the hpfs module: (vmlinuz, modules folder) or None."""
    def version_key(path):
        return [int(x) if x.isdigit() else x for x in re.split(r"[.-]", os.path.basename(path)[8:])]
    for vmlinuz in sorted(glob.glob("/boot/vmlinuz-*"), key=version_key, reverse=True):
        release = os.path.basename(vmlinuz)[len("vmlinuz-"):]
        modules = os.path.join("/lib/modules", release)
        if all(os.path.exists(os.path.join(modules, m)) for m in MODULES) and os.access(vmlinuz, os.R_OK):
            return vmlinuz, modules
    return None


def cpio_newc(entries):
    """An uncompressed newc archive of (name, mode, data) entries; directories have data None."""
    out = bytearray()
    ino = 1
    for name, mode, data in entries + [("TRAILER!!!", 0, b"")]:
        body = data or b""
        namez = name.encode() + b"\0"
        header = "070701" + "".join("%08X" % v for v in (
            ino, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(namez), 0))
        out += header.encode() + namez
        out += b"\0" * (-len(out) % 4)
        out += body
        out += b"\0" * (-len(out) % 4)
        ino += 1
    return bytes(out)


def build_initramfs(modules_dir, busybox, job, puts, disks):
    entries = [(d, 0o040755, None) for d in ("bin", "dev", "proc", "sys", "mnt", "tmp", "lib", "lib/zkmod", "put")]
    with open(busybox, "rb") as f:
        entries.append(("bin/busybox", 0o100755, f.read()))
    names = []
    for m in MODULES:
        with open(os.path.join(modules_dir, m), "rb") as f:
            entries.append(("lib/zkmod/" + os.path.basename(m), 0o100644, f.read()))
        names.append(os.path.basename(m))
    entries.append(("modules.list", 0o100644, ("\n".join(names) + "\n").encode()))
    entries.append(("init", 0o100755, INIT.encode()))
    entries.append(("job.sh", 0o100644, job.encode()))
    devs = ["vd" + chr(ord("a") + i) for i in range(len(disks))]
    entries.append(("disks.list", 0o100644, ("\n".join(devs) + "\n").encode()))
    env = "".join("DISK%d=/dev/%s\nexport DISK%d\n" % (i + 1, d, i + 1) for i, d in enumerate(devs))
    entries.append(("disks.env", 0o100644, env.encode()))
    for host, guest in puts:
        with open(host, "rb") as f:
            entries.append(("put/" + guest, 0o100644, f.read()))
    return cpio_newc(entries)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--disk", action="append", default=[])
    ap.add_argument("--rw", action="store_true", help="let the job write the disks")
    ap.add_argument("--put", action="append", default=[], help="HOST=NAME: a file the job finds as /put/NAME")
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("job")
    a = ap.parse_args()

    qemu = shutil.which("qemu-system-x86_64")
    kernel = newest_kernel()
    busybox = "/bin/busybox" if os.path.exists("/bin/busybox") else shutil.which("busybox")
    missing = [what for what, have in (("qemu-system-x86_64", qemu), ("a kernel with the hpfs module", kernel),
                                       ("busybox-static", busybox)) if not have]
    if missing:
        print("hpfs_vm: cannot run here: no " + ", no ".join(missing), file=sys.stderr)
        return SKIP
    vmlinuz, modules = kernel
    puts = [p.split("=", 1) for p in a.put]
    with tempfile.TemporaryDirectory(prefix="hpfs-vm-") as tmp:
        initrd = os.path.join(tmp, "initrd.gz")
        with gzip.open(initrd, "wb", compresslevel=1) as f:
            f.write(build_initramfs(modules, busybox, a.job, puts, a.disk))
        args = [qemu, "-machine", "pc", "-m", "256", "-smp", "1", "-nographic", "-no-reboot",
                "-nic", "none", "-monitor", "none", "-serial", "stdio",
                "-kernel", vmlinuz, "-initrd", initrd,
                "-append", "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init"]
        for disk in a.disk:
            args += ["-drive", "file=%s,format=raw,if=virtio%s" % (disk, "" if a.rw else ",readonly=on")]
        try:
            run = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=a.timeout)
        except subprocess.TimeoutExpired:
            print("hpfs_vm: the machine did not finish within %g s" % a.timeout, file=sys.stderr)
            return 124
    text = run.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    if BEGIN not in text or END not in text:
        sys.stderr.write(text[-4000:])
        print("hpfs_vm: the machine ended before the job did", file=sys.stderr)
        return 125
    body = text[text.index(BEGIN):text.index(END) + len(END)]
    sys.stdout.write(body + "\n")
    m = re.search(re.escape(RC) + r"(\d+)@@", body)
    return int(m.group(1)) if m else 125


if __name__ == "__main__":
    sys.exit(main())
