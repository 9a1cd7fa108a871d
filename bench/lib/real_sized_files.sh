# Sourced by the benchmarks that need a volume holding many files of the sizes a used volume has.
#
# real_sized_files DIR COUNT MIB fills DIR with COUNT files (in folders of 100) whose sizes spread
# as on a used disk (most a few KiB, a few tens of MiB: a log-normal spread, the same every run),
# MIB MiB in all, their bytes taken from a pool of random bytes so that none is all zeros. One
# perl process writes them all.
real_sized_files() {
  local dir=$1 count=$2 mib=$3
  mkdir -p "$dir"
  head -c 8388608 /dev/urandom >"$dir/.pool"
  perl -e '
    my ($dir, $n, $total) = @ARGV;
    open(my $p, "<:raw", "$dir/.pool") or die; local $/; my $pool = <$p>; close $p;
    srand(107);
    my (@s, $sum);
    for my $i (0 .. $n - 1) {
      # two uniforms make a normal one (Box-Muller); e^(9.5 + 2 z) bytes: a median of 13 KiB
      my $z = sqrt(-2 * log(1 - rand())) * cos(6.283185307 * rand());
      $s[$i] = exp(9.5 + 2 * $z); $sum += $s[$i];
    }
    for my $i (0 .. $n - 1) {
      my $size = int($s[$i] * $total / $sum) || 1;
      my $folder = "$dir/d" . int($i / 100);
      mkdir $folder unless -d $folder;
      open(my $f, ">:raw", "$folder/f$i") or die "$folder/f$i: $!";
      my $at = ($i * 4099) % length($pool);
      while ($size > 0) {
        my $take = length($pool) - $at; $take = $size if $take > $size;
        print $f substr($pool, $at, $take); $size -= $take; $at = 0;
      }
      close $f;
    }' "$dir" "$count" $((mib * 1048576))
  rm -f "$dir/.pool"
}

# md5_tree DIR: the md5 of every file under DIR, by its path under DIR, sorted.
md5_tree() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 md5sum); }
