#!/usr/bin/env python3
"""Builds NetWare partitions for the tests, written from the on-disk layout alone.

A partition has either a hot-fix area (four HOTFIX00 and four MIRROR00 header copies, the
redirection and error tables in two copies each, spare blocks) or a definition sector
("Nw_PaRtItIoN" in sector 0, data area from sector 32). Its data area starts with four copies
of the volume definition table; the volume segments follow. Every sector of every volume block
carries a tag (volume name, volume block, file id, offset) so that a reader can tell where each
block was put. A block whose home went bad lives in a spare block of the hot-fix area; its home
then holds a poison pattern, and only a reader that follows the redirection table finds the tag.

The reader half (read_partition, read_data_sector) parses what the writer made, from the bytes,
and the self test (netware_builder_test.py) checks both against the layout's worked numbers.

Command line:
  netware_builder.py build SCENARIO OUTDIR   writes OUTDIR/<disk>.img and OUTDIR/manifest.txt
  netware_builder.py list                    names the scenarios
  netware_builder.py check [--moved] DISK.img ...
                                             reads the disks back: exit 1 when a block is misplaced;
                                             with --moved a file block may stand elsewhere than its
                                             tag's block when its file's chain leads there
  netware_builder.py used SCENARIO VOLUME    prints the volume's used blocks (FAT, directory, files)
"""
import os
import struct
import sys

SECTOR = 512
HOTFIX_SECTORS = (32, 64, 96, 128)
MIRROR_SECTORS = (33, 65, 97, 129)
VDT_SECTORS = (32, 64, 96, 128)
VDT_AREA = 160
SYSTEM = 0xFFFFFFFF
RESERVED = 0xFFFFFFFE
POISON = b"\xde\xad\xbe\xef"
TAG_MAGIC = b"NWTAG"


# ---- Sizes ----

def default_area_units(a):
    """Default redirection-area size in units of 8 sectors, for a = partition sectors // 8."""
    if a < 31:
        return 0
    if a < 1550:
        return 31
    if a < 25600:
        return (2 * a + 99) // 100
    if a < 0x40000:
        return (2 * a + 999) // 1000 + 460
    if a < 0x1900000:
        return (2 * a + 9999) // 10000 + 932
    if a < 1253500000:
        return (2 * a + 99999) // 100000 + 5650
    return 30720


def table_geometry(area, n):
    """(entries E, table blocks B) of an area of `area` sectors with n sectors per block."""
    entries = area // n
    return entries, (entries * 4 + n * 512 - 1) // (n * 512)


def place_tables(area, n):
    """The Tables entries of a new header: [(redir1, err1, redir2, err2), ...]."""
    _, blocks = table_geometry(area, n)
    if blocks > 30:
        raise ValueError("more than 30 table blocks")
    tables = [[0, 0, 0, 0] for _ in range(30)]
    c = 160
    for i in range(blocks):
        for k in range(4):
            p = c
            if p + n > area:
                p = 160
                for entry in tables:
                    while p in entry:
                        p += n
                if p + n > area:
                    raise ValueError("no room for table block %d" % i)
            tables[i][k] = p
            c += 64
    return [tuple(t) for t in tables[:blocks]]


def partition_id(year, month, day, hour, minute, second):
    """A DOS-packed date and time: date in the high half, time in the low half."""
    date = (year - 1980) << 9 | month << 5 | day
    time = hour << 11 | minute << 5 | min(second, 58) // 2
    return date << 16 | time


def elect(copies, text):
    """Index of the header copy to take (text matches, update count strictly greater than every
    earlier counted one, starting from 0), or None."""
    best, best_count = None, 0
    for i, copy in enumerate(copies):
        if copy[:8] != text:
            continue
        count = struct.unpack_from("<H", copy, 14)[0]
        if count > best_count:
            best, best_count = i, count
    return best


def merge_vdt(copies):
    """The volume definition table the copies give together: the first valid copy whole, and
    each later valid copy's entries (below its own count) where their stamp is larger."""
    out = None
    for copy in copies:
        if copy[:16] != b"NetWare Volumes\0":
            continue
        if out is None:
            out = bytearray(copy)
            continue
        count = min(struct.unpack_from("<I", copy, 16)[0], 8)
        for i in range(count):
            at = 32 + 60 * i
            if struct.unpack_from("<I", copy, at + 16)[0] > struct.unpack_from("<I", out, at + 16)[0]:
                out[at:at + 60] = copy[at:at + 60]
    return out


# ---- Tags ----

def tag_sector(volume, block, file_id, offset, sector_in_block):
    t = TAG_MAGIC + volume.encode().ljust(16, b"\0") + struct.pack("<IIII", block, file_id, offset, sector_in_block)
    return (t * (SECTOR // len(t) + 1))[:SECTOR]


def parse_tag(sector):
    if sector[:5] != TAG_MAGIC:
        return None
    volume = sector[5:21].rstrip(b"\0").decode()
    block, file_id, offset, sib = struct.unpack_from("<IIII", sector, 21)
    return volume, block, file_id, offset, sib


# ---- Writer ----

class Segment:
    def __init__(self, volume, number, count, start, sectors, shift, blocks_in_volume, first_block, stamp=1,
                 files=None):
        self.volume, self.number, self.count = volume, number, count
        self.start, self.sectors, self.shift = start, sectors, shift
        self.blocks_in_volume, self.first_block, self.stamp = blocks_in_volume, first_block, stamp
        # files: {file_id: [volume blocks]}; other blocks of the segment carry file id 0.
        self.files = files or {}
        # content: {volume block: bytes} for blocks that hold the volume's own structures.
        self.content = None
        self.fat_block = self.mirror_fat_block = self.dir_block = self.mirror_dir_block = 0

    def entry(self):
        name = self.volume.encode()
        if len(name) > 15:
            raise ValueError("volume name longer than 15")
        e = bytearray(60)
        e[0] = len(name)
        e[1:1 + len(name)] = name
        struct.pack_into("<IBBBB", e, 16, self.stamp, self.shift, self.count, self.number, 0)
        struct.pack_into("<IIII", e, 24, self.start, self.sectors, self.blocks_in_volume, self.first_block)
        struct.pack_into("<IIII", e, 40, self.fat_block, self.mirror_fat_block, self.dir_block, self.mirror_dir_block)
        return bytes(e)

    def block_data(self, i, b, file_id, offset):
        """The bytes of the segment's i-th block (volume block b): a volume's content when one was
        given, else tagged sectors."""
        if self.content is not None and b in self.content:
            return self.content[b]
        n = 1 << self.shift
        return b"".join(tag_sector(self.volume, b, file_id, offset, k) for k in range(n))

    def block_tags(self):
        """(volume block, file id, offset in file) for each block of the segment."""
        owner = {}
        for file_id, blocks in self.files.items():
            for k, b in enumerate(blocks):
                owner[b] = (file_id, k)
        n = 1 << self.shift
        for i in range(self.sectors // n):
            b = self.first_block + i
            file_id, offset = owner.get(b, (0, 0))
            yield i, b, file_id, offset


class Partition:
    def __init__(self, sectors, hotfix=True, area_size=None, n=8, pid=0x5A3C6B21, type_byte=0x65,
                 mirror_members=None):
        self.sectors, self.hotfix, self.n, self.pid, self.type_byte = sectors, hotfix, n, pid, type_byte
        if hotfix:
            self.area = area_size if area_size is not None else default_area_units(sectors // 8) * 8
            if self.area == 0:
                raise ValueError("partition too small for a hot-fix area")
            self.data_start = self.area
            self.data_size = (sectors // 8) * 8 - self.area
        else:
            self.area = 0
            self.data_start = 32
            self.data_size = sectors - 32
        self.hotfix_counts = [1, 1, 1, 1]
        self.mirror_counts = [1, 1, 1, 1]
        self.mirror_members = mirror_members if mirror_members is not None else [pid]
        self.segments = []
        self.redirected = []  # [(spare index, data-area sector, error mask)]
        self.vdt_overrides = {}  # copy index -> bytes (a damaged or differing copy)
        self.nss_added = None

    # -- table contents --
    def tables(self):
        return place_tables(self.area, self.n)

    def system_blocks(self):
        n = self.n
        blocks = set(range(160 // n))
        for s in HOTFIX_SECTORS + MIRROR_SECTORS:
            blocks.add(s // n)
        for entry in self.tables():
            for s in entry:
                blocks.add(s // n)
        return blocks

    def first_spare(self):
        """First block after the system blocks, where redirected entries start."""
        system = self.system_blocks()
        i = 0
        while i in system:
            i += 1
        return i

    def redirect(self, data_sector, error_mask=0, spare=None):
        """Moves the data of the block at data-area sector data_sector (a multiple of n) into a
        spare block: the next one after the system blocks and the last redirected one, or the
        given spare index (which may leave free entries before it, as a damaged table would)."""
        if data_sector % self.n:
            raise ValueError("not a block start")
        entries, _ = table_geometry(self.area, self.n)
        system = self.system_blocks()
        i = self.first_spare() if not self.redirected else self.redirected[-1][0] + 1
        while i in system:
            i += 1
        if spare is not None:
            if spare in system or any(spare == r[0] for r in self.redirected):
                raise ValueError("spare block %d is taken" % spare)
            i = spare
        if i >= entries:
            raise ValueError("no spare block left")
        self.redirected.append((i, data_sector, error_mask))
        return i

    def redirection_table(self):
        entries, blocks = table_geometry(self.area, self.n)
        table = [0] * (blocks * self.n * 512 // 4)
        for b in self.system_blocks():
            if b < entries:
                table[b] = SYSTEM
        for i, v, _ in self.redirected:
            table[i] = v
        return table

    def error_table(self):
        entries, blocks = table_geometry(self.area, self.n)
        table = [0] * (blocks * self.n * 512 // 4)
        for b in self.system_blocks():
            if b < entries:
                table[b] = SYSTEM
        for i, _, mask in self.redirected:
            table[i] = mask
        return table

    # -- sectors --
    def hotfix_header(self, count):
        h = bytearray(SECTOR)
        h[0:8] = b"HOTFIX00"
        n = self.n
        struct.pack_into("<IHHBBBBII", h, 8, self.pid, 0, count, n, (0x100 - n) & 0xFF, n.bit_length() - 1, n - 1,
                         self.data_size, self.area)
        for i, entry in enumerate(self.tables()):
            struct.pack_into("<IIII", h, 28 + 16 * i, *entry)
        return bytes(h)

    def mirror_header(self, count):
        h = bytearray(SECTOR)
        h[0:8] = b"MIRROR00"
        n = self.n
        struct.pack_into("<IBBHBBBB", h, 8, self.pid, 0, 0, count, n, (0x100 - n) & 0xFF, n.bit_length() - 1, n - 1)
        struct.pack_into("<HII", h, 22, count, 8144, (self.pid + 9) & 0xFFFFFFFF)
        for i, member in enumerate(self.mirror_members[:16]):
            struct.pack_into("<I", h, 32 + 4 * i, member)
        return bytes(h)

    def def_sector(self):
        s = bytearray(SECTOR)
        s[1:13] = b"Nw_PaRtItIoN"
        struct.pack_into("<II", s, 20, self.sectors, self.pid)
        return bytes(s)

    def vdt(self):
        t = bytearray(SECTOR)
        t[0:16] = b"NetWare Volumes\0"
        struct.pack_into("<I", t, 16, len(self.segments))
        t[20:32] = b"hdr-bytes-12"
        for i, seg in enumerate(self.segments):
            t[32 + 60 * i:92 + 60 * i] = seg.entry()
        return bytes(t)

    def build(self):
        """The partition's bytes."""
        img = bytearray(self.sectors * SECTOR)

        def put(sector, data):
            img[sector * SECTOR:sector * SECTOR + len(data)] = data

        if self.hotfix:
            for s, c in zip(HOTFIX_SECTORS, self.hotfix_counts):
                put(s, self.hotfix_header(c))
            for s, c in zip(MIRROR_SECTORS, self.mirror_counts):
                put(s, self.mirror_header(c))
            blob_r = struct.pack("<%dI" % len(self.redirection_table()), *self.redirection_table())
            blob_e = struct.pack("<%dI" % len(self.error_table()), *self.error_table())
            bb = self.n * SECTOR
            for i, (r1, e1, r2, e2) in enumerate(self.tables()):
                put(r1, blob_r[i * bb:(i + 1) * bb])
                put(r2, blob_r[i * bb:(i + 1) * bb])
                put(e1, blob_e[i * bb:(i + 1) * bb])
                put(e2, blob_e[i * bb:(i + 1) * bb])
        else:
            put(0, self.def_sector())
        table = self.vdt()
        for k, s in enumerate(VDT_SECTORS):
            put(self.data_start + s, self.vdt_overrides.get(k, table))
        redirected = {v: i for i, v, _ in self.redirected}
        for seg in self.segments:
            n = 1 << seg.shift
            for i, b, file_id, offset in seg.block_tags():
                data = seg.block_data(i, b, file_id, offset)
                home = seg.start + i * n  # data-area relative
                # Redirection works in hot-fix blocks of self.n sectors.
                for part in range(0, n, self.n) if self.hotfix else [None]:
                    if part is None:
                        put(self.data_start + home, data)
                        continue
                    chunk = data[part * SECTOR:(part + self.n) * SECTOR]
                    v = home + part
                    if v in redirected:
                        put(redirected[v] * self.n, chunk)
                        put(self.data_start + v, POISON * (len(chunk) // 4))
                    else:
                        put(self.data_start + v, chunk)
        if self.nss_added is not None:
            r = bytearray(SECTOR)
            r[0:16] = b"NSS_MEDIA_EXPAND"
            struct.pack_into("<IIII", r, 16, 512, self.nss_added, self.nss_added * 512, 512)
            r[496:512] = b"NSS_MEDIA_EXPAND"
            put(self.sectors - 1, bytes(r))
        return img


# ---- Reader (from the bytes alone) ----

def read_partition(img):
    """What a partition's bytes say: layout, data start and size, tables, segment entries."""
    sec = lambda s: bytes(img[s * SECTOR:(s + 1) * SECTOR])
    info = {}
    best = elect([sec(s) for s in HOTFIX_SECTORS], b"HOTFIX00")
    if best is not None:
        h = sec(HOTFIX_SECTORS[best])
        n = h[16]
        data_size, area = struct.unpack_from("<II", h, 20)
        tables = []
        for i in range(30):
            entry = struct.unpack_from("<IIII", h, 28 + 16 * i)
            if entry[0] == 0:
                break
            tables.append(entry)
        table = []
        for entry in tables:
            table += struct.unpack("<%dI" % (n * 128), bytes(img[entry[0] * SECTOR:(entry[0] + n) * SECTOR]))
        entries, _ = table_geometry(area, n)
        mbest = elect([sec(s) for s in MIRROR_SECTORS], b"MIRROR00")
        pid = struct.unpack_from("<I", sec(MIRROR_SECTORS[mbest]), 8)[0] if mbest is not None else 0
        members = []
        if mbest is not None:
            members = [m for m in struct.unpack_from("<16I", sec(MIRROR_SECTORS[mbest]), 32) if m]
        info.update(hotfix=True, header_copy=best, n=n, area=area, data_start=area, data_size=data_size,
                    tables=tables, redirection=table[:entries], pid=pid, members=members)
    else:
        s0 = sec(0)
        if s0[1:13] != b"Nw_PaRtItIoN" or s0[13] != 0:
            raise ValueError("not a NetWare partition")
        size, pid = struct.unpack_from("<II", s0, 20)
        info.update(hotfix=False, data_start=32, data_size=size - 32, pid=pid, redirection=[], n=8, members=[])
    vdt = merge_vdt([sec(info["data_start"] + s) for s in VDT_SECTORS])
    segs = []
    if vdt is not None:
        for i in range(min(struct.unpack_from("<I", vdt, 16)[0], 8)):
            e = vdt[32 + 60 * i:92 + 60 * i]
            name = e[1:1 + min(e[0], 15)].decode()
            stamp, shift, count, number = struct.unpack_from("<IBBB", e, 16)
            start, sectors, blocks, first = struct.unpack_from("<IIII", e, 24)
            fat, mirror_fat, dir_block, mirror_dir = struct.unpack_from("<IIII", e, 40)
            segs.append(dict(name=name, number=number, count=count, shift=shift, start=start, sectors=sectors,
                             blocks=blocks, first=first, stamp=stamp, fat=fat, mirror_fat=mirror_fat, dir=dir_block,
                             mirror_dir=mirror_dir))
    info["segments"] = segs
    return info


def read_data_sector(img, info, v):
    """Data-area sector v, from its spare block when its block is redirected."""
    n = info["n"]
    for i, value in enumerate(info["redirection"]):
        if value not in (0, SYSTEM, RESERVED) and value <= v < value + n:
            s = i * n + (v - value)
            return bytes(img[s * SECTOR:(s + 1) * SECTOR])
    s = info["data_start"] + v
    return bytes(img[s * SECTOR:(s + 1) * SECTOR])


def verify_tags(img, info, moved=False):
    """Reads every sector of every segment through the redirection table and answers the list of
    misplaced sectors (empty when every tag is where the entries say). A sector without a tag holds
    the volume's own structures (FAT, directory; read_volume checks those); a poisoned one is the
    home of a redirected block read in place of its spare block. With moved, a tagged sector may
    stand in another block than its tag names (read_volume checks that the files lead there), and a
    sector tagged for another volume is the old contents of a free block that a segment took over
    from that volume's segment (a used block holding it would lead a file astray: read_volume)."""
    wrong = []
    for seg in info["segments"]:
        n = 1 << seg["shift"]
        for i in range(seg["sectors"] // n):
            for k in range(n):
                sector = read_data_sector(img, info, seg["start"] + i * n + k)
                tag = parse_tag(sector)
                if tag is None and sector[:4] != POISON:
                    continue
                if moved and tag is not None and tag[0] != seg["name"]:
                    continue
                if tag is None or tag[0] != seg["name"] or tag[4] != k or (not moved and tag[1] != seg["first"] + i):
                    wrong.append((seg["name"], seg["first"] + i, k, tag))
    return wrong


# ---- Volumes: FAT and directory ----

FAT_CHAIN_END = 0xFFFFFFFF


def layout_positions(segments, shift, mirror):
    """The standard places of one FAT copy: segments = [(first volume block, blocks)] in volume
    order. Inside each segment both copies start at its first block and alternate in runs of
    K = 512 >> shift blocks; a segment gets the FAT blocks its blocks need beyond what the FAT
    blocks of the segments before it map already (E = 64 << shift entries each)."""
    e, k = 64 << shift, 512 >> shift
    out, blocks, covered = [], 0, 0
    for first, count in segments:
        d = (k if mirror else 0) + first
        blocks += count
        while covered < blocks:
            out.append(d)
            d += 1
            if (d - first) % k == 0:
                d += k
            covered += e
    return out


class Volume:
    """A volume over segments of one or more partitions, with its FAT in the standard placement
    (primary and mirror), a directory chain and its mirror (root entry, a suballocation node, one
    directory entry, files of kind 0 and kind 1) and files whose blocks carry their tags.

    parts: [(Partition, data-area start, blocks[, tail])], one segment each, in volume order; a tail
    is a number of sectors after the segment's last whole block (a partial block, part of no volume block).
    files: [(file id, kind, name, blocks, stride[, flags[, directory]])]: a stride of 2 leaves a block
    free between two blocks of the file, so that its chain is not one run; flags is the entry's
    byte 9 (0x01 or 0x20: deleted, not yet purged); directory names the entry's parent in dirs (the
    root when absent).
    dirs: [(name, flags[, directory])]: directory entries after the files' entries (flags 0x04, with
    0x20 for a deleted one), each in the root or in a directory named before it."""

    def __init__(self, name, shift, parts, files=(), dir_blocks=1, stamp=1, fat_places=None, dirs=(), lost=()):
        """fat_places: (primary blocks, mirror blocks) in place of the standard placement, as a
        volume whose FAT blocks stand elsewhere has them.
        lost: [(first block, blocks, first value)]: chains in the FAT that no directory entry names,
        each of consecutive blocks whose values count up from the first value (0: a chain with its
        head; more: the rest of a chain whose head is gone)."""
        self.name, self.shift, self.parts, self.files = name, shift, parts, list(files)
        self.dirs = list(dirs)
        self.dir_blocks, self.stamp = dir_blocks, stamp
        self.n = 1 << shift
        self.bytes_per_block = self.n * SECTOR
        self.e = 64 << shift
        self.k = 512 >> shift
        self.segments = []
        first = 0
        for _, _, count, *_ in parts:
            self.segments.append((first, count))
            first += count
        self.blocks = first
        self.fat = [(0, 0)] * self.blocks
        self.fat_primary = layout_positions(self.segments, shift, False)
        self.fat_mirror = layout_positions(self.segments, shift, True)
        if fat_places is not None:
            self.fat_primary, self.fat_mirror = list(fat_places[0]), list(fat_places[1])
        taken = set(self.fat_primary) | set(self.fat_mirror)
        self._chain(self.fat_primary)
        self._chain(self.fat_mirror)
        self.dir_primary = self._allocate(taken, dir_blocks, 1)
        self.dir_mirror = self._allocate(taken, dir_blocks, 1)
        self._chain(self.dir_primary)
        self._chain(self.dir_mirror)
        self.file_blocks = {}
        for file_id, kind, fname, count, stride, *_ in self.files:
            blocks = self._allocate(taken, count, stride)
            self._chain(blocks)
            self.file_blocks[file_id] = blocks
        # One suballocation chain per 512 bytes of block (at most 128), one block each, named by
        # the suballocation nodes after the files' blocks.
        self.suballoc = []
        for _ in range(min(self.n, 128)):
            block = self._allocate(taken, 1, 1)
            self._chain(block)
            self.suballoc.append(block[0])
        self.lost = []
        for first_block, count, first_value in lost:
            blocks = list(range(first_block, first_block + count))
            if taken & set(blocks) or blocks[-1] >= self.blocks:
                raise ValueError("lost chain on blocks in use or past the volume")
            taken.update(blocks)
            for i, b in enumerate(blocks):
                self.fat[b] = (first_value + i, blocks[i + 1] if i + 1 < len(blocks) else FAT_CHAIN_END)
            self.lost += blocks

    def _allocate(self, taken, count, stride):
        out, b = [], 0
        while len(out) < count:
            if b >= self.blocks:
                raise ValueError("volume full")
            if b not in taken:
                out.append(b)
                taken.add(b)
                b += stride
            else:
                b += 1
        return out

    def _chain(self, blocks):
        for i, b in enumerate(blocks):
            self.fat[b] = (i, blocks[i + 1] if i + 1 < len(blocks) else FAT_CHAIN_END)

    def fat_block_bytes(self, k):
        out = bytearray(self.bytes_per_block)
        for j in range(self.e):
            b = k * self.e + j
            if b < self.blocks:
                struct.pack_into("<II", out, 8 * j, *self.fat[b])
        return bytes(out)

    def directory_bytes(self):
        per_block = self.bytes_per_block // 128
        table = bytearray(self.dir_blocks * self.bytes_per_block)
        for i in range(self.dir_blocks * per_block):
            struct.pack_into("<i", table, 128 * i, -1)
        root = 0
        struct.pack_into("<i", table, 0, -3)
        table[4] = 0x10
        struct.pack_into("<I", table, 120, 1)  # first suballocation node
        struct.pack_into("<i", table, 128, -5)  # node: next 0, up to 28 chain heads
        struct.pack_into("<I", table, 128 + 12, 0)
        if len(self.suballoc) > 28:
            raise ValueError("more suballocation chains than one node holds")
        for k, head in enumerate(self.suballoc):
            struct.pack_into("<I", table, 128 + 16 + 4 * k, head)
        at = 2 * 128
        struct.pack_into("<i", table, at, root)
        table[at + 9] = 0x04  # a directory entry, no chain
        table[at + 10] = 2
        table[at + 11] = 6
        table[at + 12:at + 18] = b"PUBLIC"
        dir_index = {}
        for j, (dname, dflags, *where) in enumerate(self.dirs):
            index = 3 + len(self.files) + j
            at = index * 128
            struct.pack_into("<i", table, at, dir_index[where[0]] if where else root)
            table[at + 9] = dflags
            table[at + 10] = 2
            raw = dname.encode()
            table[at + 11] = len(raw)
            table[at + 12:at + 12 + len(raw)] = raw
            dir_index[dname] = index
        for i, (file_id, kind, fname, count, stride, *flags) in enumerate(self.files):
            at = (3 + i) * 128
            struct.pack_into("<i", table, at, dir_index[flags[1]] if len(flags) > 1 else root)
            table[at + 9] = flags[0] if flags else 0
            table[at + 10] = kind
            raw = fname.encode()
            table[at + 11] = len(raw)
            table[at + 12:at + 12 + len(raw)] = raw
            struct.pack_into("<I", table, at + (52 if kind == 0 else 44), self.file_blocks[file_id][0])
        return bytes(table)

    def attach(self):
        """Adds one segment entry per partition, with the volume's content for its blocks."""
        content = {}
        for k, b in enumerate(self.fat_primary):
            content[b] = self.fat_block_bytes(k)
        for k, b in enumerate(self.fat_mirror):
            content[b] = self.fat_block_bytes(k)
        d = self.directory_bytes()
        for i, b in enumerate(self.dir_primary):
            content[b] = d[i * self.bytes_per_block:(i + 1) * self.bytes_per_block]
        for i, b in enumerate(self.dir_mirror):
            content[b] = d[i * self.bytes_per_block:(i + 1) * self.bytes_per_block]
        files = {file_id: blocks for file_id, blocks in self.file_blocks.items()}
        for number, ((part, start, count, *tail), (first, _)) in enumerate(zip(self.parts, self.segments)):
            seg = Segment(self.name, number, len(self.parts), start, count * self.n + sum(tail), self.shift, self.blocks,
                          first, stamp=self.stamp, files=files)
            seg.fat_block, seg.mirror_fat_block = self.fat_primary[0], self.fat_mirror[0]
            seg.dir_block, seg.mirror_dir_block = self.dir_primary[0], self.dir_mirror[0]
            seg.content = content
            part.segments.append(seg)
        VOLUMES[self.name] = self
        return self

    def used_blocks(self):
        used = set(self.fat_primary) | set(self.fat_mirror) | set(self.dir_primary) | set(self.dir_mirror)
        for blocks in self.file_blocks.values():
            used |= set(blocks)
        used |= set(self.suballoc) | set(self.lost)
        return sorted(used)


VOLUMES = {}


def read_volume(pieces, name, moved=False):
    """Reads a volume back from its partitions: pieces = [(partition bytes, read_partition info)].
    Answers {fat_primary, fat_mirror, dir_primary, entries, files: {name: (kind, [blocks])},
    wrong: [misplaced file sectors], moved: file blocks standing elsewhere than their tags name,
    orphans: entries whose parent is no directory entry and not the root}.
    Every block of a file must carry its file's tags in chain order; with moved, a block may
    stand elsewhere than the block its tag names (it is counted), else that is misplaced."""
    segs = []
    for img, info in pieces:
        for s in info["segments"]:
            if s["name"] == name:
                segs.append((s, img, info))
    segs.sort(key=lambda t: t[0]["number"])
    shift = segs[0][0]["shift"]
    n, blocks = 1 << shift, segs[0][0]["blocks"]
    bpb = n * SECTOR

    def block(b):
        for s, img, info in segs:
            if s["first"] <= b < s["first"] + s["sectors"] // n:
                v = s["start"] + (b - s["first"]) * n
                return b"".join(read_data_sector(img, info, v + k) for k in range(n))
        raise ValueError("block %d in no segment" % b)

    e = 64 << shift
    fat = {}

    def follow_fat(first):
        chain, b = [], first
        while b != FAT_CHAIN_END and len(chain) <= blocks:
            data = block(b)
            k = len(chain)
            for j in range(e):
                fat[k * e + j] = struct.unpack_from("<II", data, 8 * j)
            chain.append(b)
            b = fat[b][1]
        return chain

    def follow(first):
        chain, b = [], first
        while b != FAT_CHAIN_END and not b & 0x80000000 and len(chain) <= blocks:
            chain.append(b)
            b = fat[b][1]
        return chain

    # The FAT fields of the segment entries: read from the raw entry bytes.
    s0 = segs[0][0]
    fat_primary = follow_fat(s0["fat"])
    fat_mirror = follow(s0["mirror_fat"])
    dir_primary = follow(s0["dir"])
    d = b"".join(block(b) for b in dir_primary)
    files, wrong, elsewhere, orphans = {}, [], 0, 0
    count = len(d) // 128
    for i in range(count):
        parent = struct.unpack_from("<i", d, 128 * i)[0]
        if parent >= 0 and parent != 0 and (parent >= count or struct.unpack_from("<i", d, 128 * parent)[0] < 0 or
                                            not d[128 * parent + 9] & 0x04):
            orphans += 1
        if parent < 0 or d[128 * i + 9] & 0x04:
            continue
        kind = d[128 * i + 10]
        fname = d[128 * i + 12:128 * i + 12 + d[128 * i + 11]].decode()
        head = struct.unpack_from("<I", d, 128 * i + (52 if kind == 0 else 44))[0]
        chain = follow(head)
        files[fname] = (kind, chain)
        file_id = None
        for offset, b in enumerate(chain):
            data = block(b)
            for k in range(n):
                tag = parse_tag(data[k * SECTOR:(k + 1) * SECTOR])
                if file_id is None and tag is not None:
                    file_id = tag[2]
                if tag is None or tag[2] != file_id or tag[3] != offset or tag[4] != k or (
                        tag[1] != b and not moved):
                    wrong.append((fname, b, k, tag))
                elif k == 0 and tag[1] != b:
                    elsewhere += 1
    return dict(fat_primary=fat_primary, fat_mirror=fat_mirror, dir_primary=dir_primary,
                root=struct.unpack_from("<i", d, 0)[0], root_flags=d[4], files=files, wrong=wrong,
                moved=elsewhere, orphans=orphans)


# ---- Disks and scenarios ----

MIB = 2048


def write_disk(path, total_sectors, partitions):
    """A sparse disk with an MBR: partitions = [(start, Partition)], one primary entry each."""
    mbr = bytearray(SECTOR)
    for slot, (start, part) in enumerate(partitions):
        e = 446 + 16 * slot
        mbr[e + 1:e + 4] = b"\xfe\xff\xff"
        mbr[e + 4] = part.type_byte
        mbr[e + 5:e + 8] = b"\xfe\xff\xff"
        struct.pack_into("<II", mbr, e + 8, start, part.sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.truncate(total_sectors * SECTOR)
        f.write(mbr)
        for start, part in partitions:
            data = part.build()
            # Write only the non-zero 4 KiB pieces so that the image stays sparse.
            for off in range(0, len(data), 4096):
                piece = data[off:off + 4096]
                if any(piece):
                    f.seek(start * SECTOR + off)
                    f.write(piece)


def scenario_classic():
    """Disk 8 MiB: a type-0x65 partition with a hot-fix area of the default size, two volumes, two
    redirected blocks (one with recorded sector errors)."""
    p = Partition(16384 - MIB, hotfix=True, pid=partition_id(2001, 6, 15, 10, 30, 20))
    Volume("SYS", 3, [(p, 160, 750)], files=[(7, 0, "LOGIN.EXE", 3, 1), (8, 1, "SYS.LOG", 4, 2)]).attach()
    Volume("VOL1", 3, [(p, 6160, 875)], files=[(9, 0, "DATA.DB", 5, 1)]).attach()
    p.redirect(160 + 8 * 4, error_mask=0x05)
    p.redirect(6160 + 8 * 10)
    return {"classic": (16384, [(MIB, p)])}


def scenario_plain():
    """Disk 4 MiB: a partition with the definition sector only, one volume of 8 KiB blocks."""
    p = Partition(8192 - MIB, hotfix=False, pid=partition_id(1999, 12, 31, 23, 59, 59))
    Volume("DATA", 4, [(p, 160, 250)], files=[(81, 0, "PLAIN.DAT", 6, 1)]).attach()
    return {"plain": (8192, [(MIB, p)])}


def scenario_nss():
    """Disk 6 MiB: a type-0x69 partition with a hot-fix area and an expansion record at its end."""
    p = Partition(12288 - MIB, hotfix=True, type_byte=0x69, pid=partition_id(2005, 3, 1, 8, 0, 0))
    Volume("NSSVOL", 3, [(p, 160, 1000)], files=[(91, 0, "MEDIA.DAT", 8, 1)]).attach()
    # The first block of the volume (its first FAT block) is redirected.
    p.redirect(160)
    p.nss_added = 2048
    return {"nss": (12288, [(MIB, p)])}


def scenario_spanning():
    """Two disks of 4 MiB: volume SPAN has segment 0 on the first and segment 1 on the second; the
    partitions form a mirror set in their headers."""
    a_id, b_id = partition_id(2003, 1, 2, 3, 4, 6), partition_id(2003, 1, 2, 3, 4, 16)
    a = Partition(8192 - MIB, hotfix=True, pid=a_id, mirror_members=[a_id, b_id])
    b = Partition(8192 - MIB, hotfix=True, pid=b_id, mirror_members=[a_id, b_id])
    Volume("SPAN", 3, [(a, 160, 625), (b, 160, 600)], files=[(11, 0, "BIG.DAT", 700, 1), (12, 1, "ODD.DAT", 20, 2)]).attach()
    return {"span_a": (8192, [(MIB, a)]), "span_b": (8192, [(MIB, b)])}


def scenario_deleted():
    """Disk 4 MiB: volume KEEP with a live file, a deleted file whose entry is not purged yet and a
    deleted file of kind 1."""
    p = Partition(8192 - MIB, hotfix=True, pid=partition_id(2004, 7, 8, 9, 10, 12))
    Volume("KEEP", 3, [(p, 160, 700)], files=[(21, 0, "LIVE.DAT", 30, 1), (22, 0, "GONE.DAT", 25, 2, 0x01),
                                              (23, 1, "OLD.LOG", 6, 1, 0x20)]).attach()
    return {"deleted": (8192, [(MIB, p)])}


def scenario_deleted_dir():
    """Disk 4 MiB: volume TREE with a live file in the root and a deleted directory OLD holding a
    live file, a deleted file and a live directory SUB with a live file of its own."""
    p = Partition(8192 - MIB, hotfix=True, pid=partition_id(2004, 7, 8, 9, 10, 14))
    Volume("TREE", 3, [(p, 160, 700)],
           files=[(24, 0, "LIVE.DAT", 30, 1), (25, 0, "A.DAT", 12, 2, 0x00, "OLD"), (26, 0, "B.DAT", 9, 1, 0x01, "OLD"),
                  (27, 1, "C.LOG", 5, 1, 0x00, "SUB")],
           dirs=[("OLD", 0x24), ("SUB", 0x04, "OLD")]).attach()
    return {"deleted_dir": (8192, [(MIB, p)])}


def scenario_full():
    """Disk 8 MiB: volume FULL in two segments of 300 blocks of one partition (FAT at 0 and 300,
    mirror at 64 and 364), every block used but one."""
    p = Partition(16384 - MIB, hotfix=True, pid=partition_id(2006, 2, 3, 4, 5, 6))
    Volume("FULL", 3, [(p, 160, 300), (p, 160 + 2400, 300)], files=[(31, 0, "ALL.DAT", 585, 1)]).attach()
    return {"full": (16384, [(MIB, p)])}


def scenario_crowded():
    """Two disks of 4 MiB as in spanning, but the FAT blocks that map the second segment's blocks
    stand in the first segment (primary 0, 1, 2; mirror 64, 65, 66), not at its start."""
    a_id, b_id = partition_id(2007, 5, 6, 7, 8, 10), partition_id(2007, 5, 6, 7, 8, 20)
    a = Partition(8192 - MIB, hotfix=True, pid=a_id)
    b = Partition(8192 - MIB, hotfix=True, pid=b_id)
    Volume("CROWD", 3, [(a, 160, 625), (b, 160, 600)], files=[(41, 0, "WIDE.DAT", 700, 1)],
           fat_places=([0, 1, 2], [64, 65, 66])).attach()
    return {"crowd_a": (8192, [(MIB, a)]), "crowd_b": (8192, [(MIB, b)])}


def scenario_roomy():
    """Disk 16 MiB: volume ROOM of 500 blocks at the start of its partition's data area, free
    space behind it (3,243 blocks)."""
    p = Partition(32768 - MIB, hotfix=True, pid=partition_id(2008, 9, 10, 11, 12, 14))
    Volume("ROOM", 3, [(p, 160, 500)], files=[(51, 0, "KEEP.DAT", 200, 1), (52, 1, "ODD.DAT", 40, 2)]).attach()
    return {"roomy": (32768, [(MIB, p)])}


def scenario_spares():
    """Disk 32 MiB: a hot-fix area of 2,048 sectors (256 spare-block entries) and volume HOT at
    data-area sector 8192; five of its blocks are redirected: three into the first spare blocks,
    two further in at spare blocks 60 and 68 (free entries before them, as a table left them that
    was never packed)."""
    p = Partition(65536 - MIB, hotfix=True, area_size=2048, pid=partition_id(2009, 4, 5, 6, 7, 8))
    Volume("HOT", 3, [(p, 8192, 1000)], files=[(61, 0, "HOT.DAT", 300, 1), (62, 1, "WARM.DAT", 30, 2)]).attach()
    for k, spare in ((100, None), (101, None), (102, None), (200, 60), (250, 68)):
        p.redirect(8192 + 8 * k, error_mask=0x03 if k == 101 else 0, spare=spare)
    return {"spares": (65536, [(MIB, p)])}


def scenario_mirror(worn=0, larger=None):
    """Two disks of 16 MiB, each with one NetWare partition laid out as sfdisk does by default
    (from 1 MiB to the disk's end): a mirror set of two members whose MIRROR00 member lists name
    both, the first the primary. The members hold the same data area: volumes MIR (500 blocks) and
    DATA (300 blocks) with the same segments, directories and files, block for block; only their
    ids and their hot-fix areas differ (one redirected block of MIR on the primary, one of DATA on
    the copy). With `worn`, the copy has that many more blocks of MIR redirected. With `larger`
    ("mirror_a" or "mirror_b"), that member was made on a disk of 17 MiB: its partition is 1 MiB
    larger and its hot-fix area takes the difference (2,664 sectors against 616), so that its data
    area has the other's size but starts 2,048 sectors further in."""
    a_id, b_id = partition_id(2011, 3, 4, 5, 6, 8), partition_id(2011, 3, 4, 5, 6, 18)
    members = {}
    disks = {}
    for key, pid in (("mirror_a", a_id), ("mirror_b", b_id)):
        disks[key] = 34816 if key == larger else 32768
        area = 616 + disks[key] - 32768 if key == larger else None
        p = Partition(disks[key] - MIB, hotfix=True, area_size=area, pid=pid, mirror_members=[a_id, b_id])
        Volume("MIR", 3, [(p, 160, 500)], files=[(81, 0, "ONE.DAT", 120, 1), (82, 1, "TWO.DAT", 30, 2)]).attach()
        Volume("DATA", 3, [(p, 4160, 300)], files=[(83, 0, "REC.DB", 60, 1)]).attach()
        members[key] = p
    members["mirror_a"].redirect(160 + 8 * 40)
    members["mirror_b"].redirect(4160 + 8 * 12, error_mask=0x01)
    for k in range(worn):
        members["mirror_b"].redirect(160 + 8 * (200 + k))
    return {key: (disks[key], [(MIB, p)]) for key, p in members.items()}


def scenario_mirror_full(larger_last=False):
    """Sixteen disks of 4 MiB, each with one NetWare partition from 1 MiB to the disk's end: a
    mirror set whose MIRROR00 member lists are full (all 16 slots), the first disk's member the
    primary. Every member holds volume FULLSET (200 blocks) block for block. With `larger_last`,
    the last member was made on a disk of 5 MiB: its hot-fix area takes the difference (2,296
    sectors against 248), so that its data area has the others' size but starts 2,048 sectors
    further in."""
    ids = [partition_id(2012, 1, 2, 3, k, 0) for k in range(16)]
    disks = {}
    for k, pid in enumerate(ids):
        total = 10240 if larger_last and k == 15 else 8192
        area = 248 + total - 8192 if total != 8192 else None
        p = Partition(total - MIB, hotfix=True, area_size=area, pid=pid, mirror_members=ids)
        Volume("FULLSET", 3, [(p, 160, 200)], files=[(101, 0, "SET.DAT", 60, 1)]).attach()
        disks["member%02d" % k] = (total, [(MIB, p)])
    return disks


def scenario_pair():
    """Two disks of 16 MiB: volume PAIR of 500 blocks in the first disk's NetWare partition, and
    a NetWare partition without segments on the second (a place a segment can move to)."""
    a = Partition(32768 - MIB, hotfix=True, pid=partition_id(2010, 1, 2, 3, 4, 6))
    b = Partition(32768 - MIB, hotfix=True, pid=partition_id(2010, 1, 2, 3, 4, 16))
    Volume("PAIR", 3, [(a, 160, 500)], files=[(71, 0, "MOVE.DAT", 200, 1), (72, 1, "ODD.DAT", 40, 2)]).attach()
    return {"pair_a": (32768, [(MIB, a)]), "pair_b": (32768, [(MIB, b)])}


def scenario_late():
    """Disk 32 MiB: as spares (a hot-fix area of 2,048 sectors, volume HOT at data-area sector 8192
    with five redirected blocks, two of them further in), but the partition starts at 2 MiB with
    free space before it."""
    p = Partition(65536 - 2 * MIB, hotfix=True, area_size=2048, pid=partition_id(2011, 5, 6, 7, 8, 10))
    Volume("HOT", 3, [(p, 8192, 1000)], files=[(81, 0, "HOT.DAT", 300, 1), (82, 1, "WARM.DAT", 30, 2)]).attach()
    for k, spare in ((100, None), (101, None), (102, None), (200, 60), (250, 68)):
        p.redirect(8192 + 8 * k, error_mask=0x03 if k == 101 else 0, spare=spare)
    return {"late": (65536, [(2 * MIB, p)])}


def scenario_bare():
    """Disk 8 MiB: a partition without hot-fix area (the definition sector only) at 2 MiB, free
    space before it, volume BARE of 600 blocks right behind the definition table."""
    p = Partition(16384 - 2 * MIB, hotfix=False, pid=partition_id(2011, 5, 6, 7, 8, 20))
    Volume("BARE", 3, [(p, 160, 600)], files=[(91, 0, "BARE.DAT", 40, 1), (92, 1, "ODD.DAT", 7, 2)]).attach()
    return {"bare": (16384, [(2 * MIB, p)])}


def scenario_gapped():
    """Disk 16 MiB: a partition laid out as sfdisk does by default (from 1 MiB to the disk's end)
    with a hot-fix area; volume SYS of 300 blocks right behind the definition table, free space
    (5,600 sectors) behind it, then volume DATA of 1,000 blocks whose front blocks are free."""
    p = Partition(32768 - MIB, hotfix=True, pid=partition_id(2012, 6, 7, 8, 9, 10))
    Volume("SYS", 3, [(p, 160, 300)], files=[(95, 0, "SYS.DAT", 40, 1), (96, 1, "SYS.LOG", 9, 2)]).attach()
    Volume("DATA", 3, [(p, 8160, 1000)], files=[(97, 0, "DATA.DB", 60, 1)]).attach()
    p.redirect(8160 + 8 * 30)
    return {"gapped": (32768, [(MIB, p)])}


def scenario_split():
    """Disk 16 MiB: a partition laid out as sfdisk does by default (from 1 MiB to the disk's end)
    with a hot-fix area; volume WIDE (4 KiB blocks) in two segments with volume NEXT (8 KiB blocks)
    between them: WIDE's first 400 blocks, NEXT's 300 blocks, WIDE's other 500 blocks, then free
    space to the data area's end. Every segment has used and free blocks (WIDE's file takes every
    other block); one block of NEXT is redirected."""
    p = Partition(32768 - MIB, hotfix=True, pid=partition_id(2013, 7, 8, 9, 10, 12))
    Volume("WIDE", 3, [(p, 160, 400), (p, 160 + 3200 + 4800, 500)],
           files=[(111, 0, "EVERY.DAT", 300, 2), (112, 1, "TAIL.LOG", 12, 1)]).attach()
    Volume("NEXT", 4, [(p, 3360, 300)], files=[(113, 0, "MID.DAT", 90, 1)]).attach()
    p.redirect(3360 + 16 * 40)
    return {"split": (32768, [(MIB, p)])}


def scenario_split_lost():
    """As split, with chains in WIDE's FAT that no directory entry names, in its segment behind
    NEXT: one with its head (blocks 700 to 702) and the rest of one whose head is gone (blocks 720
    and 721, values 2 and 3)."""
    p = Partition(32768 - MIB, hotfix=True, pid=partition_id(2013, 7, 8, 9, 10, 14))
    Volume("WIDE", 3, [(p, 160, 400), (p, 160 + 3200 + 4800, 500)],
           files=[(111, 0, "EVERY.DAT", 300, 2), (112, 1, "TAIL.LOG", 12, 1)], lost=[(700, 3, 0), (720, 2, 2)]).attach()
    Volume("NEXT", 4, [(p, 3360, 300)], files=[(113, 0, "MID.DAT", 90, 1)]).attach()
    return {"split_lost": (32768, [(MIB, p)])}


def scenario_tail():
    """Disk 16 MiB: a partition laid out as sfdisk does by default (from 1 MiB to the disk's end)
    with a hot-fix area; volume SYS (4 KiB blocks, 200 blocks) behind the definition table, then
    volume VOL1 (4 KiB blocks) of 700 blocks and 3 sectors more: a segment that is not a whole
    number of blocks, its ten files spread over it, a FAT of two blocks (one at its least size),
    free space behind it."""
    p = Partition(32768 - MIB, hotfix=True, pid=partition_id(2014, 8, 9, 10, 11, 12))
    Volume("SYS", 3, [(p, 160, 200)], files=[(121, 0, "SYS.DAT", 30, 1), (122, 1, "SYS.LOG", 5, 2)]).attach()
    Volume("VOL1", 3, [(p, 1760, 700, 3)],
           files=[(130 + k, k % 2, "F%d.DAT" % k, 4 + k, 1 + k % 3) for k in range(10)]).attach()
    return {"tail": (32768, [(MIB, p)])}


def scenario_brim():
    """Disk 16 MiB: a partition laid out as sfdisk does by default (from 1 MiB to the disk's end)
    with a hot-fix area; volume BRIM of 1,024 blocks (4 KiB) behind the definition table, every
    block in use, its FAT of two blocks (primary and mirror) mapping exactly its blocks; free space
    behind it."""
    p = Partition(32768 - MIB, hotfix=True, pid=partition_id(2014, 8, 9, 10, 11, 16))
    Volume("BRIM", 3, [(p, 160, 1024)], files=[(141, 0, "ALL.DAT", 1010, 1)]).attach()
    return {"brim": (32768, [(MIB, p)])}


def scenario_reach(noid=False):
    """Two disks of 4 MiB: volume REACH has segment 0 on the first disk, filling its partition's data
    area to the partition's last sector (717 blocks), and segment 1 on the second (300 blocks); file
    FAR.DAT spreads over both segments. Behind REACH's second segment, after free space, volume
    TAILEND (237 blocks) fills the second partition to its last sector. With `noid`, the second
    partition's headers carry no partition id (0)."""
    a = Partition(8192 - MIB, hotfix=True, pid=partition_id(2015, 2, 3, 4, 5, 6))
    b = Partition(8192 - MIB, hotfix=True, pid=0 if noid else partition_id(2015, 2, 3, 4, 5, 16))
    Volume("REACH", 3, [(a, 160, (a.data_size - 160) // 8), (b, 160, 300)],
           files=[(151, 0, "SPAN.DAT", 300, 1), (152, 1, "FAR.DAT", 120, 5), (153, 0, "LAST.DAT", 30, 1)]).attach()
    Volume("TAILEND", 3, [(b, 4000, (b.data_size - 4000) // 8)], files=[(154, 0, "END.DAT", 60, 2)]).attach()
    return {"reach_a": (8192, [(MIB, a)]), "reach_b": (8192, [(MIB, b)])}


def scenario_brink():
    """Disk 16 MiB: a partition laid out as sfdisk does by default (from 1 MiB to the disk's end) with
    a hot-fix area of the default size (616 sectors); volume SYS (300 blocks) behind the definition
    table, then volume EDGE from data-area sector 4160 to the partition's last sector (3,243 blocks),
    its files at its front, one of its blocks redirected."""
    p = Partition(32768 - MIB, hotfix=True, pid=partition_id(2015, 2, 3, 4, 5, 36))
    Volume("SYS", 3, [(p, 160, 300)], files=[(171, 0, "SYS.DAT", 40, 1), (172, 1, "SYS.LOG", 9, 2)]).attach()
    Volume("EDGE", 3, [(p, 4160, (p.data_size - 4160) // 8)],
           files=[(173, 0, "EDGE.DAT", 200, 1), (174, 1, "ODD.DAT", 30, 2)]).attach()
    p.redirect(4160 + 8 * 50)
    return {"brink": (32768, [(MIB, p)])}


def scenario_packed():
    """Disk 4 MiB: a partition laid out as sfdisk does by default (from 1 MiB to the disk's end) with
    a hot-fix area; volume PACKED fills its data area to the partition's last sector, every block
    in use but the last three."""
    p = Partition(8192 - MIB, hotfix=True, pid=partition_id(2015, 2, 3, 4, 5, 26))
    blocks = (p.data_size - 160) // 8
    fat = 2 * -(-blocks // 512)  # both copies
    Volume("PACKED", 3, [(p, 160, blocks)], files=[(161, 0, "FILL.DAT", blocks - fat - 2 - 8 - 3, 1)]).attach()
    return {"packed": (8192, [(MIB, p)])}


SCENARIOS = {"classic": scenario_classic, "split": scenario_split, "plain": scenario_plain, "nss": scenario_nss,
             "spanning": scenario_spanning, "deleted": scenario_deleted,
             "deleted_dir": scenario_deleted_dir, "full": scenario_full,
             "crowded": scenario_crowded, "roomy": scenario_roomy, "spares": scenario_spares,
             "pair": scenario_pair, "mirror": scenario_mirror, "mirror_full": scenario_mirror_full,
             "late": scenario_late, "tail": scenario_tail, "brim": scenario_brim, "bare": scenario_bare, "reach": scenario_reach,
             "split_lost": scenario_split_lost, "gapped": scenario_gapped, "packed": scenario_packed,
             "brink": scenario_brink,
             # REACH whose second partition carries no id.
             "reach_noid": lambda: scenario_reach(noid=True),
             # The copy of the mirror set with 30 more redirected blocks: its hot-fix area cannot
             # shrink as far as the primary's.
             "mirror_worn": lambda: scenario_mirror(worn=30),
             # Members whose hot-fix areas differ in size (one made on a larger disk): the copy's
             # area is the larger, or the primary's.
             "mirror_areas": lambda: scenario_mirror(larger="mirror_b"),
             "mirror_areas_primary": lambda: scenario_mirror(larger="mirror_a"),
             # The full set whose last member's hot-fix area is the larger.
             "mirror_full_areas": lambda: scenario_mirror_full(larger_last=True)}


def manifest_lines(disk, start, part):
    info = read_partition(part.build())
    pre = "%s." % disk
    lines = [pre + "start %d" % start, pre + "sectors %d" % part.sectors, pre + "type %d" % part.type_byte,
             pre + "hotfix %d" % int(part.hotfix), pre + "area %d" % part.area,
             pre + "data_start %d" % part.data_start, pre + "data_size %d" % part.data_size,
             pre + "pid %d" % part.pid, pre + "redirected %d" % len(part.redirected),
             pre + "segments %d" % len(part.segments)]
    entries, blocks = table_geometry(part.area, part.n) if part.hotfix else (0, 0)
    lines += [pre + "entries %d" % entries, pre + "table_blocks %d" % blocks]
    if part.hotfix:
        system = sum(1 for b in part.system_blocks() if b < entries)
        lines.append(pre + "system_blocks %d" % system)
        if part.redirected:
            lines.append(pre + "first_spare %d" % part.redirected[0][0])
        for k, (i, v, mask) in enumerate(part.redirected):
            lines.append(pre + "redirect%d %d %d %d" % (k, i, v, mask))
        for k, entry in enumerate(part.tables()):
            lines.append(pre + "table%d %d %d %d %d" % ((k,) + tuple(entry)))
    for k, s in enumerate(info["segments"]):
        lines.append(pre + "segment%d %s %d %d %d %d" % (k, s["name"], s["number"], s["start"], s["sectors"],
                                                         s["shift"]))
    if part.nss_added is not None:
        lines.append(pre + "nss_added %d" % part.nss_added)
    return lines


def build(name, outdir):
    os.makedirs(outdir, exist_ok=True)
    lines = []
    for disk, (total, parts) in SCENARIOS[name]().items():
        write_disk(os.path.join(outdir, disk + ".img"), total, parts)
        for start, part in parts:
            lines += manifest_lines(disk, start, part)
    with open(os.path.join(outdir, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def check(paths, moved=False):
    """Reads the NetWare partitions of the disk images (the first table entry of each) and checks
    every tagged sector and every volume whose segments are all there: prints one line per volume,
    answers 0 when nothing is misplaced."""
    pieces, bad = [], 0
    for path in paths:
        with open(path, "rb") as f:
            mbr = f.read(SECTOR)
            start, count = struct.unpack_from("<II", mbr, 446 + 8)
            f.seek(start * SECTOR)
            data = f.read(count * SECTOR)
        info = read_partition(data)
        wrong = verify_tags(data, info, moved)
        if info["hotfix"]:
            entries, blocks = table_geometry(info["area"], info["n"])
            system = sum(1 for v in info["redirection"] if v == SYSTEM)
            print("%s: hot-fix area %d sectors, block %d, data area %d from %d, id %08x, tables %s, %d system "
                  "blocks of %d" % (path, info["area"], info["n"], info["data_size"], info["data_start"], info["pid"],
                                    " ".join("%d/%d/%d/%d" % t for t in info["tables"]), system, entries))
        if info["hotfix"]:
            redirected = [(i, v) for i, v in enumerate(info["redirection"]) if v not in (0, SYSTEM, RESERVED)]
            print("%s: redirected %s" % (path, " ".join("%d=%d" % r for r in redirected) or "none"))
        print("%s: %d segments, %d misplaced sectors" % (path, len(info["segments"]), len(wrong)))
        bad += len(wrong)
        pieces.append((data, info))
    names = sorted({s["name"] for _, info in pieces for s in info["segments"]})
    for name in names:
        present = [s for _, info in pieces for s in info["segments"] if s["name"] == name]
        numbers = [s["number"] for s in present]
        # Members of a mirror set each hold the whole volume: each is read on its own.
        views = [(pieces, "")]
        if len(set(numbers)) != len(numbers):
            views = [([(data, info)], " [%s]" % path) for path, (data, info) in zip(paths, pieces)
                     if any(s["name"] == name for s in info["segments"])]
        for view, where in views:
            held = [s for _, info in view for s in info["segments"] if s["name"] == name]
            if len(held) != held[0]["count"]:
                print("volume %s: %d of %d segments present%s" % (name, len(held), held[0]["count"], where))
                continue
            v = read_volume(view, name, moved)
            files = ", ".join("%s %d" % (f, len(c)) for f, (_, c) in sorted(v["files"].items()))
            print("volume %s: FAT %d+%d blocks, files %s, %d misplaced, %d moved%s" % (
                name, len(v["fat_primary"]), len(v["fat_mirror"]), files, len(v["wrong"]), v["moved"], where))
            print("volume %s: FAT at %s / %s%s" % (name, " ".join(map(str, v["fat_primary"])),
                                                   " ".join(map(str, v["fat_mirror"])), where))
            print("volume %s: %d entries with a freed parent%s" % (name, v["orphans"], where))
            bad += len(v["wrong"]) + v["orphans"]
    bad += compare_mirrors(paths, pieces)
    return 1 if bad else 0


def data_area_image(img, info):
    """The data area's table copies and segments as the volumes see them (redirected blocks read
    from their spare blocks): {data-area sector: bytes} for the four table copies and every sector
    of every segment (the rest of the first 160 sectors is unused)."""
    n = info["n"]
    spare = {}
    for i, value in enumerate(info["redirection"]):
        if value not in (0, SYSTEM, RESERVED):
            spare[value] = i * n
    ranges = [(v, 1) for v in VDT_SECTORS] + [(s["start"], s["sectors"]) for s in info["segments"]]
    out = {}
    for start, count in ranges:
        for v in range(start, start + count):
            home = v - v % n
            s = spare[home] + v - home if home in spare else info["data_start"] + v
            out[v] = bytes(img[s * SECTOR:(s + 1) * SECTOR])
    return out


def compare_mirrors(paths, pieces):
    """For every two partitions of one mirror set (each naming the other in its member list) that hold
    segments of the same volumes: whether their data areas are alike (size, segment entries, table copies and segment sectors). Answers the
    number of sets that differ."""
    bad = 0
    for i in range(len(pieces)):
        for j in range(i + 1, len(pieces)):
            a, b = pieces[i][1], pieces[j][1]
            if not (a["pid"] in b.get("members", []) and b["pid"] in a.get("members", [])):
                continue
            # Members that share no volume segment (a volume spanning them) are not compared.
            if not {(s["name"], s["number"]) for s in a["segments"]} & {(s["name"], s["number"]) for s in b["segments"]}:
                continue
            why = ""
            if a["data_size"] != b["data_size"]:
                why = "data area %d and %d sectors" % (a["data_size"], b["data_size"])
            elif a["segments"] != b["segments"]:
                why = "segment entries"
            else:
                da, db = data_area_image(pieces[i][0], a), data_area_image(pieces[j][0], b)
                for v in sorted(da):
                    if da[v] != db[v]:
                        why = "data-area sector %d" % v
                        break
            label = "mirror set %08x %08x" % (a["pid"], b["pid"])
            print("%s: %s" % (label, "data areas differ (%s)" % why if why else "data areas equal"))
            bad += 1 if why else 0
    return bad


def main(argv):
    if len(argv) >= 3 and argv[1] == "check":
        moved = argv[2] == "--moved"
        return check(argv[3:] if moved else argv[2:], moved)
    if len(argv) == 2 and argv[1] == "list":
        print("\n".join(sorted(SCENARIOS)))
        return 0
    if len(argv) == 4 and argv[1] == "used" and argv[2] in SCENARIOS:
        SCENARIOS[argv[2]]()
        if argv[3] not in VOLUMES:
            sys.stderr.write("no volume %s in %s\n" % (argv[3], argv[2]))
            return 2
        print(" ".join(str(b) for b in VOLUMES[argv[3]].used_blocks()))
        return 0
    if len(argv) == 4 and argv[1] == "build" and argv[2] in SCENARIOS:
        build(argv[2], argv[3])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
