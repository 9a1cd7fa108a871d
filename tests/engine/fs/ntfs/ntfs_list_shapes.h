// Volumes whose files need attribute lists, made through ntfs-3g at 4 KiB and 64 KiB clusters: a
// file with hundreds of hard links, one with hundreds of named streams, a file in thousands of
// fragments (its list non-resident), small files whose names and streams need lists, and a large
// directory whose index lives in extension records. The files lie high, past a large file freed
// after them, so that a shrink or a copy into less room moves them. What the tests compare is
// every file's and stream's md5, every hard link (inode) and every link count, as ntfs-3g reads
// them.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace zktest {

struct LIST_SHAPE {
  const char* name;
  const char* cluster;
  const char* fill;   // python3 run in the mounted volume
  int mib = 64;       // the partition's size
  const char* edits;  // what the file commands do to the shape's files, ';' between them:
                      // "rm PATH", "mv PATH NEWPATH", "put PATH" (new contents); new names
                      // are upper-case 8.3 names, which need no 8.3 name beside them
};

// Every file's path, inode number (hard links share one), link count, md5 and the md5 of each of
// its streams, one line a file, run in the mounted volume.
inline const std::string kListShapeSums =
    "python3 -c \"import os, hashlib\nfor d, _, fs in sorted(os.walk('.')):\n for f in sorted(fs):\n"
    "  p = os.path.join(d, f); h = hashlib.md5(open(p, 'rb').read()).hexdigest()\n"
    "  s = [hashlib.md5(os.getxattr(p, n)).hexdigest() for n in sorted(os.listxattr(p))]\n"
    "  st = os.stat(p); print(p, st.st_ino, st.st_nlink, h, ' '.join(s))\"";

// A disk with room behind one partition of `mib` MiB at 1 MiB, formatted by mkntfs with the
// cluster size and filled through ntfs-3g by the python3 `fill`; `sums` holds kListShapeSums
// (`nofuse` is made instead where ntfs-3g cannot mount).
inline std::string ListShapeVolume(const std::string& cluster, const std::string& fill, int mib) {
  const std::string size = std::to_string(mib) + "M";
  return "truncate -s " + std::to_string(mib + 32) + "M disk.img; printf 'label: dos\\n," + size +
         ",7\\n' | sfdisk -q disk.img; truncate -s " + size + " part.img; mkntfs -q -F -Q -c " + cluster +
         " -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p mnt;"
         "if ntfs-3g part.img mnt; then (cd mnt && python3 -c \"" + fill + "\"); umount mnt;"
         "ntfs-3g -o ro part.img mnt; (cd mnt && " + kListShapeSums + ") > sums; umount mnt; else touch nofuse; fi";
}

// The files lie high, past a large file freed after them, so that the shrink moves them.
#define ZK_HIGH "import os\nopen('low', 'wb').write(os.urandom(24 << 20))\n"
#define ZK_FREE_LOW "os.remove('low')\n"
#define ZK_LINKS "open('f', 'wb').write(os.urandom(30000))\nfor i in range(300): os.link('f', 'l%d' % i)\n"
#define ZK_STREAMS                           \
  "open('s', 'wb').write(os.urandom(5000))\n" \
  "for i in range(200): os.setxattr('s', 'user.s%d' % i, os.urandom(3000))\n"
#define ZK_FRAGMENTS(cluster)                                                                     \
  "a = open('frag', 'wb'); b = open('gap', 'wb')\n"                                               \
  "for i in range(3000):\n a.write(os.urandom(" cluster ")); a.flush(); os.fsync(a.fileno())\n" \
  " b.write(b'g' * " cluster "); b.flush(); os.fsync(b.fileno())\n"                               \
  "a.close(); b.close(); os.remove('gap')\n"
// Files small enough to live in their records, whose names and streams need lists.
#define ZK_SMALL_DATA                                                                       \
  "open('f', 'wb').write(os.urandom(100))\nfor i in range(300): os.link('f', 'l%d' % i)\n" \
  "open('s', 'wb').write(os.urandom(60))\n"                                                \
  "for i in range(200): os.setxattr('s', 'user.s%d' % i, os.urandom(100))\n"
// A directory whose streams fill its record before its 3000 entries come, so that its index root
// and allocation go to extension records.
#define ZK_LARGE_DIRECTORY                                                      \
  "os.mkdir('d')\nfor i in range(200): os.setxattr('d', 'user.s%d' % i, os.urandom(100))\n" \
  "for i in range(3000): open('d/file-with-a-longer-name-%05d' % i, 'wb').write(os.urandom(50))\n"

#define ZK_LINK_EDITS "rm l0;mv l1 MOVED;put f"
#define ZK_STREAM_EDITS "put s;mv s T;rm T"
#define ZK_FRAGMENT_EDITS "put frag;mv frag MOVED;rm MOVED"
#define ZK_SMALL_DATA_EDITS "rm l0;mv l1 MOVED;put f;put s"
#define ZK_LARGE_DIRECTORY_EDITS                                                                         \
  "rm d/file-with-a-longer-name-00000;mv d/file-with-a-longer-name-00001 d/RENAMED;"                    \
  "mv d/file-with-a-longer-name-02999 TOP;put d/file-with-a-longer-name-01500"

inline const LIST_SHAPE kListShapes[] = {
    {"300 hard links", "4096", ZK_HIGH ZK_LINKS ZK_FREE_LOW, 64, ZK_LINK_EDITS},
    {"200 named streams", "4096", ZK_HIGH ZK_STREAMS ZK_FREE_LOW, 64, ZK_STREAM_EDITS},
    {"a file in 3000 fragments", "4096", ZK_HIGH ZK_FRAGMENTS("4096") ZK_FREE_LOW, 64, ZK_FRAGMENT_EDITS},
    {"small data, 300 links and 200 streams", "4096", ZK_HIGH ZK_SMALL_DATA ZK_FREE_LOW, 64, ZK_SMALL_DATA_EDITS},
    {"a large directory", "4096", ZK_HIGH ZK_LARGE_DIRECTORY ZK_FREE_LOW, 64, ZK_LARGE_DIRECTORY_EDITS},
    {"300 hard links", "65536", ZK_HIGH ZK_LINKS ZK_FREE_LOW, 64, ZK_LINK_EDITS},
    {"200 named streams", "65536", ZK_HIGH ZK_STREAMS ZK_FREE_LOW, 64, ZK_STREAM_EDITS},
    {"a file in 3000 fragments", "65536", ZK_HIGH ZK_FRAGMENTS("65536") ZK_FREE_LOW, 448, ZK_FRAGMENT_EDITS},
    {"small data, 300 links and 200 streams", "65536", ZK_HIGH ZK_SMALL_DATA ZK_FREE_LOW, 64, ZK_SMALL_DATA_EDITS},
    {"a large directory", "65536", ZK_HIGH ZK_LARGE_DIRECTORY ZK_FREE_LOW, 64, ZK_LARGE_DIRECTORY_EDITS},
};
#undef ZK_HIGH
#undef ZK_FREE_LOW
#undef ZK_LINKS
#undef ZK_STREAMS
#undef ZK_FRAGMENTS
#undef ZK_SMALL_DATA
#undef ZK_LARGE_DIRECTORY
#undef ZK_LINK_EDITS
#undef ZK_STREAM_EDITS
#undef ZK_FRAGMENT_EDITS
#undef ZK_SMALL_DATA_EDITS
#undef ZK_LARGE_DIRECTORY_EDITS

inline void PrintTo(const LIST_SHAPE& shape, std::ostream* out) { *out << shape.name << " at " << shape.cluster; }

// The shape's name and cluster size as a test name.
inline std::string ListShapeTestName(const ::testing::TestParamInfo<LIST_SHAPE>& info) {
  std::string name = std::string(info.param.name) + "_" + info.param.cluster;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace zktest
