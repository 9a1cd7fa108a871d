// The text rewrites of the boot-file fix-ups, as pure functions over a file's text: the ARC paths
// of an NT loader menu (BOOT.INI) and the Linux device names /dev/hdXN of /etc/fstab and
// /etc/lilo.conf. The callers read and write the files; these functions only build the new text,
// in growable strings, so a text may grow by any amount.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A partition as an ARC path names it: "multi(0)disk(0)rdisk(disk)partition(partition)".
struct ARC_NAME {
  std::uint32_t disk = 0;
  std::uint32_t partition = 0;
};

// The ARC path of a partition.
std::string ArcPath(ARC_NAME name);

// After a partition was created (code 3) or deleted (code 4), the numbers of the partitions of its
// disk from its ARC number on move one up (create) or one down (delete); a deleted partition's
// entries are dropped with their lines. The "default=" of the loader follows: one that named the
// deleted partition becomes the first remaining entry, or "C:\" when none is left. Only text after
// "[operating systems]" is renumbered (the whole text, and no default rewrite, when that section is
// missing). Answers whether the text changed; *out holds the new text.
bool RenumberBootIni(std::string_view text, std::uint32_t code, ARC_NAME target, std::string* out);

// After a partition was copied: a menu entry for the copy, made from the source's entry with the
// copy's ARC path and the description marked " (#N)", N one more than any copy mark the source's
// installation already carries. The entry goes to the end of the "[operating systems]" section on a
// line of its own. false (and *out the text unchanged) when the text has no entry for the source.
bool AddBootIniCopyEntry(std::string_view text, ARC_NAME source, ARC_NAME target, std::string* out);

// The Linux device names "/dev/hd" + ('a' + disk) + number after a change of partition numbers:
// - create (3) and delete (4): only logical numbers (5 and up) move, and only from `partition` on:
//   create raises every d >= partition by one; delete lowers every d > partition by one and leaves
//   the deleted partition's own name alone (it names no partition any more: *deletedReferences
//   counts them, for the caller's log);
// - copy (2): every d equal to `source` becomes `partition`.
// A disk above 3 or a partition above 98 changes nothing; numbers above 98 in the text are left.
// Answers whether the text changed.
bool RenumberHdText(std::string_view text, std::uint32_t disk, std::uint32_t partition, std::uint32_t code,
                    std::uint32_t source, std::string* out, std::uint32_t* deletedReferences = nullptr);
