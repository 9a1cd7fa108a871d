#!/usr/bin/env python3
"""Checks the NetWare test-volume builder against the layout's worked numbers, then checks that
what it writes reads back: every tagged block where the segment entries and the redirection
table say, and a misplaced block caught."""
import contextlib
import io
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netware_builder as nb  # noqa: E402


class WorkedNumbers(unittest.TestCase):
    def test_default_area_sizes(self):
        cases = [  # a = partition sectors / 8, size in units of 8 sectors
            (30, 0), (31, 31), (1549, 31), (1550, 31), (12400 // 8, 31),
            (25599, 512), (25600, 512), (262143, 985), (262144, 985),
            (26214399, 6175), (26214400, 6175), (1253499999, 30720), (1253500000, 30720), (0xFFFFFFFF // 8, 16388)]
        for a, units in cases:
            with self.subTest(a=a):
                self.assertEqual(nb.default_area_units(a), units)
        self.assertEqual(nb.default_area_units(12400 // 8) * 8, 248)

    def test_table_placement(self):
        # With room enough block i of the four tables lies at 160 + 256 i, + 64, + 128, + 192.
        tables = nb.place_tables(30720 * 8, 8)
        self.assertEqual(len(tables), 30)
        for i, entry in enumerate(tables):
            self.assertEqual(entry, tuple(160 + 256 * i + d for d in (0, 64, 128, 192)))
        # A small area: copies that do not fit take the first free places from 160.
        self.assertEqual(nb.place_tables(288, 8), [(160, 224, 168, 176)])
        self.assertEqual(nb.place_tables(248, 8), [(160, 224, 168, 176)])
        with self.assertRaises(ValueError):
            nb.place_tables(184, 8)  # the fourth copy finds no room

    def test_geometry(self):
        self.assertEqual(nb.table_geometry(288, 8), (36, 1))
        self.assertEqual(nb.table_geometry(8 * 1024, 8), (1024, 1))
        self.assertEqual(nb.table_geometry(8 * 1025, 8), (1025, 2))

    def test_header_election(self):
        def copy(text, count):
            s = bytearray(512)
            s[0:8] = text
            struct.pack_into("<H", s, 14, count)
            return bytes(s)
        cases = [([5, 7, 7, 6], 1), ([0, 0, 0, 0], None), ([0, 3, 3, 3], 1), ([1, 1, 1, 2], 3)]
        for counts, best in cases:
            with self.subTest(counts=counts):
                self.assertEqual(nb.elect([copy(b"HOTFIX00", c) for c in counts], b"HOTFIX00"), best)
        damaged = [copy(b"HOTFIX0X", 9), copy(b"HOTFIX00", 2), copy(b"MIRROR00", 8), copy(b"HOTFIX00", 1)]
        self.assertEqual(nb.elect(damaged, b"HOTFIX00"), 1)

    def test_vdt_merge(self):
        p = nb.Partition(8192, hotfix=False)
        p.segments = [nb.Segment("SYS", 0, 1, 160, 800, 3, 100, 0, stamp=4),
                      nb.Segment("VOL", 0, 1, 960, 800, 3, 100, 0, stamp=4)]
        second = bytearray(p.vdt())
        third = bytearray(p.vdt())
        third[20:32] = b"third-header"
        struct.pack_into("<I", third, 32 + 60 + 16, 9)
        struct.pack_into("<I", third, 32 + 60 + 28, 640)
        merged = nb.merge_vdt([bytes(512), bytes(second), bytes(third), bytes(second)])
        self.assertEqual(merged[20:32], second[20:32])  # header of the first valid copy
        self.assertEqual(struct.unpack_from("<II", merged, 32 + 60 + 16)[0], 9)
        self.assertEqual(struct.unpack_from("<I", merged, 32 + 60 + 28)[0], 640)
        self.assertIsNone(nb.merge_vdt([bytes(512)] * 4))

    def test_partition_id(self):
        pid = nb.partition_id(2001, 6, 15, 10, 30, 59)
        self.assertEqual(pid >> 16, (21 << 9) | (6 << 5) | 15)
        self.assertEqual(pid & 0xFFFF, (10 << 11) | (30 << 5) | 29)

    def test_map_to_spare(self):
        # The third sector of a block redirected to spare index 40 (n = 8) is area sector 322.
        img = bytearray(400 * 512)
        img[322 * 512:323 * 512] = b"X" * 512
        info = {"n": 8, "redirection": [0] * 40 + [1000], "data_start": 400}
        self.assertEqual(nb.read_data_sector(img, info, 1002), b"X" * 512)

    def test_long_name(self):
        e = nb.Segment("ABCDEFGHIJKLMNO", 0, 1, 160, 8, 3, 1, 0).entry()
        self.assertEqual(e[0], 15)
        self.assertEqual(e[1:16], b"ABCDEFGHIJKLMNO")


class FatPlacement(unittest.TestCase):
    def test_one_segment_of_100000_blocks(self):
        # Shift 3: K = 64, E = 512; 196 FAT blocks per copy, alternating in runs of 64.
        primary = nb.layout_positions([(0, 100000)], 3, False)
        mirror = nb.layout_positions([(0, 100000)], 3, True)
        self.assertEqual(len(primary), 196)
        self.assertEqual(primary, list(range(0, 64)) + list(range(128, 192)) + list(range(256, 320)) +
                         list(range(384, 388)))
        self.assertEqual(mirror, list(range(64, 128)) + list(range(192, 256)) + list(range(320, 384)) +
                         list(range(448, 452)))

    def test_second_segment_uses_spare_capacity_first(self):
        # 1000 blocks need 2 FAT blocks, which map 1024: a second segment of 24 needs none more,
        # one of 25 gets one at its own first block (and the mirror K blocks after it).
        self.assertEqual(nb.layout_positions([(0, 1000), (1000, 24)], 3, False), [0, 1])
        self.assertEqual(nb.layout_positions([(0, 1000), (1000, 25)], 3, False), [0, 1, 1000])
        self.assertEqual(nb.layout_positions([(0, 1000), (1000, 25)], 3, True), [64, 65, 1064])
        # Other shifts: K = 512 >> s, E = 64 << s.
        self.assertEqual(nb.layout_positions([(0, 5000)], 5, False), [0, 1, 2])  # 2048 entries each
        self.assertEqual(nb.layout_positions([(0, 5000)], 5, True), [16, 17, 18])


class Scenarios(unittest.TestCase):
    def test_every_scenario_reads_back(self):
        for name, make in nb.SCENARIOS.items():
            for disk, (total, parts) in make().items():
                for start, part in parts:
                    with self.subTest(disk=disk):
                        img = part.build()
                        info = nb.read_partition(img)
                        self.assertEqual(info["hotfix"], part.hotfix)
                        self.assertEqual(info["data_start"], part.data_start)
                        self.assertEqual(len(info["segments"]), len(part.segments))
                        self.assertEqual(nb.verify_tags(img, info), [])
                        for i, v, _ in part.redirected:
                            home = (part.data_start + v) * 512
                            self.assertEqual(bytes(img[home:home + 4]), nb.POISON)
                            self.assertEqual(info["redirection"][i], v)

    def test_every_scenario_passes_its_own_check(self):
        # The disks of each scenario as written to files, read back by `check` with all of them
        # given: every volume is assembled, its FAT, directory and files read, nothing misplaced.
        for name, make in nb.SCENARIOS.items():
            with self.subTest(scenario=name), tempfile.TemporaryDirectory(prefix="nw-builder-") as tmp:
                nb.build(name, tmp)
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    status = nb.check(sorted(os.path.join(tmp, disk + ".img") for disk in make()))
                self.assertEqual(status, 0, out.getvalue())
                for volume in {s.volume for _, parts in make().values() for _, p in parts for s in p.segments}:
                    self.assertIn("volume %s: 0 entries with a freed parent" % volume, out.getvalue())

    def test_volumes_read_back(self):
        _, parts = nb.scenario_classic()["classic"]
        part = parts[0][1]
        img = part.build()
        info = nb.read_partition(img)
        for name, files in (("SYS", {"LOGIN.EXE": 0, "SYS.LOG": 1}), ("VOL1", {"DATA.DB": 0})):
            with self.subTest(volume=name):
                v = nb.read_volume([(img, info)], name)
                blocks = [s["blocks"] for s in info["segments"] if s["name"] == name][0]
                self.assertEqual(v["fat_primary"], nb.layout_positions([(0, blocks)], 3, False))
                self.assertEqual(v["fat_mirror"], nb.layout_positions([(0, blocks)], 3, True))
                self.assertEqual((v["root"], v["root_flags"] & 0x10), (-3, 0x10))
                self.assertEqual({f: k for f, (k, _) in v["files"].items()}, files)
                self.assertEqual(v["wrong"], [])
        self.assertEqual(nb.read_volume([(img, info)], "SYS")["files"]["SYS.LOG"][1], [7, 9, 11, 13])
        # The volume spanning two disks: its FAT has blocks in both segments' ranges only where
        # the first cannot map the second's blocks.
        disks = nb.scenario_spanning()
        pieces = []
        for disk in ("span_a", "span_b"):
            data = disks[disk][1][0][1].build()
            pieces.append((data, nb.read_partition(data)))
        v = nb.read_volume(pieces, "SPAN")
        self.assertEqual(v["fat_primary"], nb.layout_positions([(0, 625), (625, 600)], 3, False))
        self.assertEqual(v["fat_primary"], [0, 1, 625])
        self.assertEqual(len(v["files"]["BIG.DAT"][1]), 700)
        self.assertTrue(any(b >= 625 for b in v["files"]["BIG.DAT"][1]), "the file reaches the second disk")
        self.assertEqual(v["wrong"], [])

    def test_scattered_spare_blocks(self):
        # Redirected entries with free entries before them, as a table that needs compacting has.
        p = nb.Partition(14336, hotfix=True)
        nb.Volume("SYS", 3, [(p, 160, 1000)]).attach()
        p.redirect(160 + 8 * 100, spare=30)
        p.redirect(160 + 8 * 101, spare=31)
        img = p.build()
        info = nb.read_partition(img)
        self.assertEqual(info["redirection"][23:32], [0] * 5 + [nb.SYSTEM] + [0] + [960, 968])
        self.assertEqual(nb.verify_tags(img, info), [])

    def test_misplacement_is_caught(self):
        _, parts = nb.scenario_classic()["classic"]
        part = parts[0][1]
        img = part.build()
        info = nb.read_partition(img)
        # Two blocks of SYS swapped on disk.
        a, b = (part.data_start + 160 + 8 * 40) * 512, (part.data_start + 160 + 8 * 41) * 512
        img[a:a + 4096], img[b:b + 4096] = img[b:b + 4096], img[a:a + 4096]
        self.assertEqual(len(nb.verify_tags(img, info)), 16)
        # A reader that ignores the redirection table meets the poisoned homes.
        img = part.build()
        info["redirection"] = []
        self.assertEqual(len(nb.verify_tags(img, info)), 16)

    def test_moved_blocks_are_accepted_only_where_their_chain_leads(self):
        _, parts = nb.scenario_classic()["classic"]
        part = parts[0][1]
        at = lambda block: (part.data_start + 160 + 8 * block) * 512  # SYS block to byte offset

        def moved(source):
            # LOGIN.EXE's second block (5) moves to the free block 40 with the FAT following it;
            # block 40 then holds the data of `source`.
            img = part.build()
            for fat_block in (0, 64):
                struct.pack_into("<II", img, at(fat_block) + 8 * 4, 0, 40)
                struct.pack_into("<II", img, at(fat_block) + 8 * 40, 1, 6)
                struct.pack_into("<II", img, at(fat_block) + 8 * 5, 0, 0)
            img[at(40):at(40) + 4096] = img[at(source):at(source) + 4096]
            return img, nb.read_partition(img)

        img, info = moved(5)
        self.assertEqual(nb.read_volume([(img, info)], "SYS")["files"]["LOGIN.EXE"][1], [4, 40, 6])
        self.assertEqual(len(nb.read_volume([(img, info)], "SYS")["wrong"]), 8)
        v = nb.read_volume([(img, info)], "SYS", moved=True)
        self.assertEqual((v["wrong"], v["moved"]), ([], 1))
        self.assertEqual(len(nb.verify_tags(img, info)), 8)
        self.assertEqual(nb.verify_tags(img, info, moved=True), [])
        # The wrong data at the new place: misplaced however it is read.
        img, info = moved(6)
        self.assertEqual(len(nb.read_volume([(img, info)], "SYS", moved=True)["wrong"]), 8)

    def test_disk_images_are_sparse_and_partitioned(self):
        with tempfile.TemporaryDirectory(prefix="nw-builder-") as tmp:
            nb.build("spanning", tmp)
            for disk in ("span_a", "span_b"):
                path = os.path.join(tmp, disk + ".img")
                self.assertEqual(os.path.getsize(path), 8192 * 512)
                self.assertLess(os.stat(path).st_blocks * 512, os.path.getsize(path))
                with open(path, "rb") as f:
                    mbr = f.read(512)
                    self.assertEqual(mbr[510:], b"\x55\xaa")
                    self.assertEqual(mbr[446 + 4], 0x65)
                    self.assertEqual(struct.unpack_from("<I", mbr, 446 + 8)[0], 2048)
                    f.seek(2048 * 512)
                    info = nb.read_partition(f.read(6144 * 512))
                self.assertEqual(info["segments"][0]["name"], "SPAN")
            with open(os.path.join(tmp, "manifest.txt")) as f:
                text = f.read()
            self.assertIn("span_b.segment0 SPAN 1 160 4800 3", text)

    def test_mirror_members_hold_the_same_data_area(self):
        # Each member names both ids, the primary first; the data areas are alike block for block
        # although each member redirected another block; one sector changed on the copy is caught.
        import contextlib
        import io
        with tempfile.TemporaryDirectory(prefix="nw-builder-") as tmp:
            nb.build("mirror", tmp)
            paths = [os.path.join(tmp, d + ".img") for d in ("mirror_a", "mirror_b")]
            infos = []
            for path in paths:
                with open(path, "rb") as f:
                    f.seek(2048 * 512)
                    infos.append(nb.read_partition(f.read(30720 * 512)))
            a, b = infos
            self.assertEqual(a["members"], [a["pid"], b["pid"]])
            self.assertEqual(b["members"], [a["pid"], b["pid"]])
            self.assertEqual(a["segments"], b["segments"])
            self.assertNotEqual(a["redirection"], b["redirection"])
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(nb.check(paths), 0)
            self.assertIn("data areas equal", out.getvalue())
            self.assertEqual(out.getvalue().count("files ONE.DAT 120, TWO.DAT 30, 0 misplaced"), 2)
            with open(paths[1], "r+b") as f:
                f.seek((2048 + b["data_start"] + 4160 + 8 * 100) * 512)
                f.write(b"changed")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(nb.check(paths), 1)
            self.assertIn("data areas differ (data-area sector %d)" % (4160 + 8 * 100), out.getvalue())


if __name__ == "__main__":
    unittest.main()
