// The boot-file text rewrites as tables: NT loader menus after create, delete and copy, and the
// Linux device names of /etc/fstab and /etc/lilo.conf.
#include <gtest/gtest.h>

#include <string>

#include "engine/operations/boot_files.h"
#include "engine/operations/boot_text.h"

namespace {

// Lines joined with CR LF, as the loader's menu is written.
std::string Crlf(std::initializer_list<const char*> lines) {
  std::string text;
  // The last line gets its CR LF as well, so an entry appended to such a text starts on a fresh
  // line.
  for (const char* l : lines) (text += l) += "\r\n";
  return text;
}

// The base text of most renumbering cases. The default names partition 2, with one entry below it
// and one above on the same disk. The rdisk(1) entry shows whether the disk number is respected,
// the line starting with a semicolon whether numbers in remarks follow, and the C: entry whether a
// line without an ARC path survives.
const std::string kMenu = Crlf({
    "[boot loader]",
    "timeout=30",
    "default=multi(0)disk(0)rdisk(0)partition(2)\\WINNT",
    "[operating systems]",
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect",
    "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Microsoft Windows 2000 Professional\" /fastdetect",
    "multi(0)disk(0)rdisk(0)partition(3)\\WINNT=\"Windows NT Workstation 4.00\"",
    "multi(0)disk(0)rdisk(1)partition(2)\\WINNT=\"On the second disk\"",
    "; multi(0)disk(0)rdisk(0)partition(3) was the test system",
    "C:\\=\"Microsoft Windows\"",
});

// Runs RenumberBootIni over whole texts, so lines that should stay are checked as strictly as
// those that change. A create raises numbers equal to or above the target; a delete drops the
// target's entries and lowers the numbers above it.
TEST(BootIniText, RenumberAfterCreateAndDelete) {
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t code;
    // Disk first, then partition: {1, 2} stands for rdisk(1)partition(2).
    ARC_NAME target;
    std::string expected;  // empty: unchanged
  };
  // Traced for the first case, delete {0, 2}: the partition(2) entry goes, partition(3) becomes
  // partition(2) in both its entry and the remark, and rdisk(1)partition(2) stays because its disk
  // differs. The default pointed at the removed entry, so it takes the path of the first one left,
  // partition(1)\WINDOWS. In the spacing case a create at 2 turns 9 into 10 and leaves 1, with
  // blanks, letter case and line ends kept.
  const Case cases[] = {
      {"delete the default's partition: its entry goes, the numbers above move down, the first entry "
       "becomes the default",
       kMenu, BOOT_FILES_DELETE, {0, 2},
       Crlf({
           "[boot loader]",
           "timeout=30",
           "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS",
           "[operating systems]",
           "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect",
           "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows NT Workstation 4.00\"",
           "multi(0)disk(0)rdisk(1)partition(2)\\WINNT=\"On the second disk\"",
           "; multi(0)disk(0)rdisk(0)partition(2) was the test system",
           "C:\\=\"Microsoft Windows\"",
       })},
      {"delete below the default: the default moves down with its entry", kMenu, BOOT_FILES_DELETE, {0, 1},
       Crlf({
           "[boot loader]",
           "timeout=30",
           "default=multi(0)disk(0)rdisk(0)partition(1)\\WINNT",
           "[operating systems]",
           "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Microsoft Windows 2000 Professional\" /fastdetect",
           "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows NT Workstation 4.00\"",
           "multi(0)disk(0)rdisk(1)partition(2)\\WINNT=\"On the second disk\"",
           "; multi(0)disk(0)rdisk(0)partition(2) was the test system",
           "C:\\=\"Microsoft Windows\"",
       })},
      {"create before the default: it and every number from the new one move up", kMenu, BOOT_FILES_CREATE, {0, 2},
       Crlf({
           "[boot loader]",
           "timeout=30",
           "default=multi(0)disk(0)rdisk(0)partition(3)\\WINNT",
           "[operating systems]",
           "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect",
           "multi(0)disk(0)rdisk(0)partition(3)\\WINNT=\"Microsoft Windows 2000 Professional\" /fastdetect",
           "multi(0)disk(0)rdisk(0)partition(4)\\WINNT=\"Windows NT Workstation 4.00\"",
           "multi(0)disk(0)rdisk(1)partition(2)\\WINNT=\"On the second disk\"",
           "; multi(0)disk(0)rdisk(0)partition(4) was the test system",
           "C:\\=\"Microsoft Windows\"",
       })},
      {"create behind every partition changes nothing", kMenu, BOOT_FILES_CREATE, {0, 4}, ""},
      {"delete on another disk touches only that disk's entries", kMenu, BOOT_FILES_DELETE, {1, 2},
       Crlf({
           "[boot loader]",
           "timeout=30",
           "default=multi(0)disk(0)rdisk(0)partition(2)\\WINNT",
           "[operating systems]",
           "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect",
           "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Microsoft Windows 2000 Professional\" /fastdetect",
           "multi(0)disk(0)rdisk(0)partition(3)\\WINNT=\"Windows NT Workstation 4.00\"",
           "; multi(0)disk(0)rdisk(0)partition(3) was the test system",
           "C:\\=\"Microsoft Windows\"",
       })},
      {"the last installation deleted: the default falls back to C:\\",
       Crlf({"[boot loader]", "default=multi(0)disk(0)rdisk(0)partition(1)\\WINNT", "[operating systems]",
             "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"NT\"", "C:\\=\"DOS\""}),
       BOOT_FILES_DELETE, {0, 1},
       Crlf({"[boot loader]", "default=C:\\", "[operating systems]", "C:\\=\"DOS\""})},
      // Blanks around '=', indented entries, other letter case, LF line ends, a last line without
      // its line end, a number that gains a digit.
      {"odd spacing and case",
       "[Boot Loader]\n  default = MULTI(0)DISK(0)RDISK(0)PARTITION(9)\\WINNT  \n[Operating Systems]\n"
       "  Multi(0)disk(0)rdisk(0)partition(9)\\WINNT = \"NT\"\n\tmulti(0)disk(0)rdisk(0)partition(1)\\W=\"x\"",
       BOOT_FILES_CREATE, {0, 2},
       "[Boot Loader]\n  default = MULTI(0)DISK(0)RDISK(0)PARTITION(10)\\WINNT  \n[Operating Systems]\n"
       "  Multi(0)disk(0)rdisk(0)partition(10)\\WINNT = \"NT\"\n\tmulti(0)disk(0)rdisk(0)partition(1)\\W=\"x\""},
      {"a deleted entry on the last line without a line end goes",
       "[operating systems]\nmulti(0)disk(0)rdisk(0)partition(1)\\A=\"a\"\nmulti(0)disk(0)rdisk(0)partition(2)\\B=\"b\"",
       BOOT_FILES_DELETE, {0, 2}, "[operating systems]\nmulti(0)disk(0)rdisk(0)partition(1)\\A=\"a\"\n"},
      {"without the section the whole text is renumbered",
       "default=multi(0)disk(0)rdisk(0)partition(2)\\WINNT\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINNT=\"NT\"\r\n",
       BOOT_FILES_CREATE, {0, 1},
       "default=multi(0)disk(0)rdisk(0)partition(3)\\WINNT\r\nmulti(0)disk(0)rdisk(0)partition(3)\\WINNT=\"NT\"\r\n"},
      {"paths that are not ARC partition paths are left", 
       "[operating systems]\nmulti(0)disk(0)rdisk(0)partition()\\A=\"a\"\nscsi(0)disk(0)rdisk(0)partition(3)\\B=\"b\"\n"
       "multi(0)disk(0)rdisk(0)partition(12345678901)\\C=\"c\"\n",
       BOOT_FILES_CREATE, {0, 1}, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    const bool changed = RenumberBootIni(c.text, c.code, c.target, &out);
    // An empty expectation stands for the input itself, so an unchanged text must still be handed
    // back in full and not as an empty string.
    const std::string& expected = c.expected.empty() ? c.text : c.expected;
    // The return value has to agree with the text: true only where the case expects a different
    // one.
    EXPECT_EQ(!c.expected.empty(), changed) << c.what;
    EXPECT_EQ(expected, out) << c.what;
  }
}

// AddBootIniCopyEntry finds the source's menu entry, keeps its path and title, puts the target's
// disk and partition in the ARC name and marks the title with a number, so that the loader's menu
// shows the copies apart.
TEST(BootIniText, CopyEntry) {
  // Partitions 1 and 2 carry the same title apart from the mark, which lets the cases start from
  // either the original or its copy. Partition 3 has a title with no copy yet.
  const std::string menu = Crlf({
      "[boot loader]",
      "default=multi(0)disk(0)rdisk(0)partition(1)\\WINNT",
      "[operating systems]",
      "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows 2000\" /fastdetect",
      "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows 2000 (#1)\" /fastdetect",
      "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Windows XP\"",
  });
  struct Case {
    const char* what;
    std::string text;
    // Both are disk and partition pairs. The target may lie on another disk, as {1, 5} does, and
    // then the rdisk number changes along with the partition number.
    ARC_NAME source, target;
    std::string added;  // the text after `text`'s own, or empty for no entry
  };
  // Traced for source {0, 1}: its title is Windows 2000 without a mark, but partition 2 already
  // holds (#1), so the new entry becomes (#2). Source {0, 2} starts from the marked title and also
  // ends at (#2), not at a doubled mark. The /fastdetect option of the source line is left out in
  // both.
  const Case cases[] = {
      {"a first copy is marked (#1)", menu, {0, 3}, {1, 5},
       "multi(0)disk(0)rdisk(1)partition(5)\\WINDOWS=\"Windows XP (#1)\"\r\n"},
      {"a copy of a copy counts on", menu, {0, 2}, {0, 4},
       "multi(0)disk(0)rdisk(0)partition(4)\\WINNT=\"Windows 2000 (#2)\"\r\n"},
      {"the original copied again: its earlier copy's mark counts", menu, {0, 1}, {0, 4},
       "multi(0)disk(0)rdisk(0)partition(4)\\WINNT=\"Windows 2000 (#2)\"\r\n"},
      {"no entry for the source: nothing added", menu, {0, 7}, {0, 8}, ""},
      // The default line alone is no menu entry.
      {"the source only in the default", Crlf({"[boot loader]", "default=multi(0)disk(0)rdisk(0)partition(4)\\X",
                                               "[operating systems]"}),
       {0, 4}, {0, 5}, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // A source without a menu entry gives false, and the output is then the input unchanged.
    EXPECT_EQ(!c.added.empty(), AddBootIniCopyEntry(c.text, c.source, c.target, &out)) << c.what;
    // Plain appending is the right expectation here because the operating systems section is the
    // last one in these texts. The next test covers a section that follows it.
    EXPECT_EQ(c.text + c.added, out) << c.what;
  }
}

// Covers where the new line goes and which line end it uses. These cases spell out the full
// expected text, since the entry may land in the middle of it.
TEST(BootIniText, CopyEntryStartsOnItsOwnLineInsideTheMenu) {
  struct Case {
    const char* what;
    std::string text, expected;
  };
  // The new entry takes over the line ends of the file: LF stays LF, and the unterminated CR LF
  // text first gets a CR LF. With [debug] after the menu the entry goes in front of that header,
  // since behind port=com1 it would belong to the wrong section. The source's blanks around the
  // equals sign and its /sos are not repeated in the new line.
  const Case cases[] = {
      {"a text without a final line end gets one before the entry",
       "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINNT=\"NT\"",
       "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINNT=\"NT\"\r\n"
       "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"NT (#1)\"\r\n"},
      {"a file of LF lines keeps LF", "[operating systems]\nmulti(0)disk(0)rdisk(0)partition(1)\\WINNT=\"NT\"\n",
       "[operating systems]\nmulti(0)disk(0)rdisk(0)partition(1)\\WINNT=\"NT\"\n"
       "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"NT (#1)\"\n"},
      {"a section after the menu: the entry ends the menu, not the file",
       "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINNT = \"NT\" /sos\r\n[debug]\r\nport=com1\r\n",
       "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINNT = \"NT\" /sos\r\n"
       "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"NT (#1)\"\r\n[debug]\r\nport=com1\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Stops the test at the first text for which no entry is added, since comparing the output
    // would then say nothing more.
    ASSERT_TRUE(AddBootIniCopyEntry(c.text, {0, 1}, {0, 2}, &out)) << c.what;
    EXPECT_EQ(c.expected, out) << c.what;
  }
}

// The sample has primaries 1 and 3, logical numbers 5, 6 and 9 with a gap, a name on the second
// disk, a number inside a remark, and two lines without an hd name. The 9 gains a digit when it
// moves up.
const std::string kFstab =
    "/dev/hda1  /boot  ext2  defaults  0 2\n"
    "/dev/hda3  /      ext2  defaults  0 1\n"
    "/dev/hda5  /home  ext2  defaults  0 2\n"
    "/dev/hda6  none   swap  sw        0 0\n"
    "/dev/hda9  /usr   ext2  defaults  0 2\n"
    "/dev/hdb6  /mnt   ext2  noauto    0 0\n"
    "# /dev/hda7 was /var\n"
    "proc       /proc  proc  defaults  0 0\n"
    "LABEL=data /data  ext2  defaults  0 2\n";

// Runs RenumberHdText over names of the form /dev/hdXN. Linux numbers primaries by slot, so adding
// or removing one moves no other name; logical partitions count on from 5 without gaps, so theirs
// shift.
TEST(EtcText, DeviceNamesFollowTheNumbers) {
  struct Case {
    const char* what;
    std::string text;
    // Disk 0 is hda and 1 is hdb. The partition is the one created, deleted or made by the copy.
    // The source is the number a copy came from; the create and delete cases pass 0.
    std::uint32_t disk, partition, code, source;
    std::string expected;  // empty: unchanged
    // Expected count of names that still point at the deleted partition. It stays 0 for creates
    // and copies, and for the deleted primary 3 even though the sample names hda3.
    std::uint32_t deletedReferences = 0;
  };
  // Traced for the create at 6: hda6 becomes hda7, hda9 becomes hda10 and the remark's hda7
  // becomes hda8, while hda5 lies below and hdb6 is on the other disk. Columns aren't realigned
  // when a number grows. The copy case rewrites just the source's name, hdb6 to hdb12. The limits
  // show as well: hde5 and hda99 stay as they are, and so does a bare /dev/hda, which has no
  // number to change.
  const Case cases[] = {
      {"create a logical before hda6: 6 and up move up, primaries and hda5 stay", kFstab, 0, 6, BOOT_FILES_CREATE, 0,
       "/dev/hda1  /boot  ext2  defaults  0 2\n"
       "/dev/hda3  /      ext2  defaults  0 1\n"
       "/dev/hda5  /home  ext2  defaults  0 2\n"
       "/dev/hda7  none   swap  sw        0 0\n"
       "/dev/hda10  /usr   ext2  defaults  0 2\n"
       "/dev/hdb6  /mnt   ext2  noauto    0 0\n"
       "# /dev/hda8 was /var\n"
       "proc       /proc  proc  defaults  0 0\n"
       "LABEL=data /data  ext2  defaults  0 2\n"},
      // The deleted partition's name is left (and counted for the log); hda7 now carries its
      // number, so the old number must not move onto it.
      {"delete hda6: numbers above it move down, hda6 itself stays", kFstab, 0, 6, BOOT_FILES_DELETE, 0,
       "/dev/hda1  /boot  ext2  defaults  0 2\n"
       "/dev/hda3  /      ext2  defaults  0 1\n"
       "/dev/hda5  /home  ext2  defaults  0 2\n"
       "/dev/hda6  none   swap  sw        0 0\n"
       "/dev/hda8  /usr   ext2  defaults  0 2\n"
       "/dev/hdb6  /mnt   ext2  noauto    0 0\n"
       "# /dev/hda6 was /var\n"
       "proc       /proc  proc  defaults  0 0\n"
       "LABEL=data /data  ext2  defaults  0 2\n",
       1},
      {"delete the last one named: only the reference is counted", kFstab, 0, 9, BOOT_FILES_DELETE, 0, "", 1},
      {"a primary's number changes nothing", kFstab, 0, 3, BOOT_FILES_DELETE, 0, ""},
      {"the other disk's names", kFstab, 1, 5, BOOT_FILES_CREATE, 0,
       "/dev/hda1  /boot  ext2  defaults  0 2\n"
       "/dev/hda3  /      ext2  defaults  0 1\n"
       "/dev/hda5  /home  ext2  defaults  0 2\n"
       "/dev/hda6  none   swap  sw        0 0\n"
       "/dev/hda9  /usr   ext2  defaults  0 2\n"
       "/dev/hdb7  /mnt   ext2  noauto    0 0\n"
       "# /dev/hda7 was /var\n"
       "proc       /proc  proc  defaults  0 0\n"
       "LABEL=data /data  ext2  defaults  0 2\n"},
      {"a copy from hdb6 that became partition 12 of the second disk", kFstab, 1, 12, BOOT_FILES_COPY, 6,
       "/dev/hda1  /boot  ext2  defaults  0 2\n"
       "/dev/hda3  /      ext2  defaults  0 1\n"
       "/dev/hda5  /home  ext2  defaults  0 2\n"
       "/dev/hda6  none   swap  sw        0 0\n"
       "/dev/hda9  /usr   ext2  defaults  0 2\n"
       "/dev/hdb12  /mnt   ext2  noauto    0 0\n"
       "# /dev/hda7 was /var\n"
       "proc       /proc  proc  defaults  0 0\n"
       "LABEL=data /data  ext2  defaults  0 2\n"},
      {"a number losing a digit", "/dev/hda10 / ext2\n/dev/hda99 /x ext2\n/dev/hda\n", 0, 5, BOOT_FILES_DELETE, 0,
       "/dev/hda9 / ext2\n/dev/hda99 /x ext2\n/dev/hda\n"},
      {"a disk above 3", "/dev/hde5 /\n", 4, 5, BOOT_FILES_CREATE, 0, ""},
      {"a partition above 98", "/dev/hda99 /\n", 0, 99, BOOT_FILES_COPY, 5, ""},
      {"lilo.conf: the loader's own disk name has no number",
       "boot=/dev/hda\nroot=/dev/hda7\nimage=/boot/vmlinuz\n  label=linux\n  root=/dev/hda7\nother=/dev/hda1\n", 0, 5,
       BOOT_FILES_CREATE, 0,
       "boot=/dev/hda\nroot=/dev/hda8\nimage=/boot/vmlinuz\n  label=linux\n  root=/dev/hda8\nother=/dev/hda1\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Starts at a value no case expects, so a call that leaves the count unwritten fails the
    // comparison below, even where the count should be 0.
    std::uint32_t deleted = 99;
    const bool changed = RenumberHdText(c.text, c.disk, c.partition, c.code, c.source, &out, &deleted);
    // The flag tells about the text alone: deleting hda9 changes nothing and gives false, although
    // one reference is counted.
    EXPECT_EQ(!c.expected.empty(), changed) << c.what;
    EXPECT_EQ(c.expected.empty() ? c.text : c.expected, out) << c.what;
    // Checked in each case, so the count must also be set to 0 when nothing was deleted.
    EXPECT_EQ(c.deletedReferences, deleted) << c.what;
  }
}

}  // namespace
