--TEST--
SnapIndex::syncToLocal restores what a real backup stored: into an empty directory, then over a changed tree
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip restores set owners: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/../lib/restore.inc';
use function ZudTest\{temp_dir, make_files, set_mtime, set_owner, tree, compare_trees, restore, item};

$src = temp_dir('src');
$store = temp_dir('store');
make_files($src, [
    'a.txt' => 'alpha',
    'bin/run.sh' => "#!/bin/sh\necho hi\n",
    'docs/b.txt' => 'bravo',
    'docs/deep/c.bin' => "\x00\x01\xff",
    'docs/deep/empty.txt' => '',
    'empty' => null,
    'private' => null,
    'same.txt' => 'original',
]);
symlink('docs/b.txt', "$src/ln");
symlink('/nonexistent/target', "$src/dangling");
chmod("$src/bin/run.sh", 04755);
chmod("$src/private", 0700);
chmod("$src/docs/b.txt", 0600);
set_owner("$src/docs", 'daemon', 'users');
set_owner("$src/docs/b.txt", 'daemon', 'users');
set_owner("$src/private", 'nobody', 'nogroup');
set_owner("$src/ln", 'daemon', 'users');
// Times last, deepest first, so that no later change moves them.
$t = 1600000000;
foreach (['docs/deep/c.bin', 'docs/deep/empty.txt', 'docs/deep', 'docs/b.txt', 'docs', 'a.txt',
          'bin/run.sh', 'bin', 'empty', 'private', 'same.txt', 'ln', 'dangling'] as $i => $p) {
    set_mtime("$src/$p", $t + 1000 * $i);
}

$id = ZudTest\backed_up($src, $store);
$idx = ZudTest\restore_index($id, $store);

echo "into an empty directory: ";
$dest = temp_dir('dest');
restore($idx, [item(ZudTest\SNAP_PATH, $dest)]);
echo compare_trees($src, $dest), "\n";

echo "again, unchanged: ";
restore($idx, [item(ZudTest\SNAP_PATH, $dest)]);
echo compare_trees($src, $dest), "\n";

// Changes of every kind.  'same.txt' keeps its size and time, so it is
// taken as unchanged and left alone (its mode and owner are reset).  A local
// directory where the snapshot has a link ('ln') and the local extras stay
// until flag 4, untouched.
file_put_contents("$dest/same.txt", 'ORIGINAL');
chmod("$dest/same.txt", 0666);
set_mtime("$dest/same.txt", $t + 10000);
file_put_contents("$dest/a.txt", 'changed, longer');
exec('rm -rf ' . escapeshellarg("$dest/docs/deep"));
file_put_contents("$dest/docs/deep", 'a file where a directory was');
unlink("$dest/ln");
mkdir("$dest/ln");
file_put_contents("$dest/ln/inside", 'x');
file_put_contents("$dest/extra.txt", 'only here');
mkdir("$dest/extra-dir/sub", 0755, true);
file_put_contents("$dest/extra-dir/sub/f", 'only here');

echo "over the changed tree:\n";
restore($idx, [item(ZudTest\SNAP_PATH, $dest)]);
echo compare_trees($src, $dest), "\n";

echo "with flag 4:\n";
restore($idx, [item(ZudTest\SNAP_PATH, $dest, 4)]);
echo compare_trees($src, $dest), "\n";

// Backed up to the snapshot path + "/", the tree's root is recorded as "".
echo "backed up to the snapshot path + '/': ";
$id = ZudTest\account_id();
ZudTest\backup_index($id, ZudTest\local_plugin(), $store)
    ->syncToRemote([ZudTest\element($src, ZudTest\SNAP_PATH . '/')], ZudTest\SNAP_PATH, ZudTest\SNAP);
$dest = temp_dir('dest');
restore(ZudTest\restore_index($id, $store), [item(ZudTest\SNAP_PATH . '/', $dest, 4)]);
echo compare_trees($src, $dest), "\n";
?>
--EXPECTF--
into an empty directory: returned NULL
same
again, unchanged: returned NULL
same
over the changed tree:
returned NULL
only in %s:
  ln l0777 daemon:users 10 1600011000 -> docs/b.txt
  same.txt f0644 root:root 8 1600010000 'original'
only in %s:
  extra-dir d0755 root:root %d
  extra-dir/sub d0755 root:root %d
  extra-dir/sub/f f0644 root:root 9 %d 'only here'
  extra.txt f0644 root:root 9 %d 'only here'
  ln d0755 root:root %d
  ln/inside f0644 root:root 1 %d 'x'
  same.txt f0644 root:root 8 1600010000 'ORIGINAL'
with flag 4:
returned NULL
only in %s:
  same.txt f0644 root:root 8 1600010000 'original'
only in %s:
  same.txt f0644 root:root 8 1600010000 'ORIGINAL'
backed up to the snapshot path + '/': returned NULL
same
