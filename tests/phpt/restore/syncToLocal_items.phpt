--TEST--
SnapIndex::syncToLocal items: single files, subtrees, patterns with flags 2 and 4, the 'a' / 'a-b' order, unknown owners
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip restores set owners: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/../lib/restore.inc';
use function ZudTest\{temp_dir, make_files, set_mtime, show_tree, restore, item};
use const ZudTest\SNAP_PATH;

$src = temp_dir('src');
$store = temp_dir('store');
make_files($src, [
    'docs/a.txt' => 'alpha',
    'docs/b.log' => 'log',
    'docs/keep.log' => 'kept',
    'a/x' => 'x',
    'a-b' => 'sibling',
    'orphan.txt' => 'no such owner here',
]);
// Owner ids that have no name on this machine are recorded without one.
chown("$src/orphan.txt", 4242);
chgrp("$src/orphan.txt", 4343);
$id = ZudTest\backed_up($src, $store);
$idx = ZudTest\restore_index($id, $store);

echo "single file to a missing path, into a directory, into 'dir/': ";
$d = temp_dir('single');
mkdir("$d/in");
restore($idx, [item(SNAP_PATH . '/docs/a.txt', "$d/new.txt"),
               item(SNAP_PATH . '/docs/a.txt', "$d/in"),
               item(SNAP_PATH . '/a-b', "$d/in/")]);
show_tree($d);

echo "a subtree, '*.log' excluded but 'docs/keep.log' included: ";
$d = temp_dir('sub');
restore($idx, [item(SNAP_PATH . '/docs/', $d, 0, ['exclude' => ['*.log'], 'include' => ['keep.log']])]);
show_tree($d);

echo "flag 2 removes excluded local entries, flag 4 absent ones: ";
file_put_contents("$d/b.log", 'local, excluded');
file_put_contents("$d/mine.txt", 'local, absent');
mkdir("$d/mine/deeper", 0755, true);
file_put_contents("$d/mine/deeper/f", 'local, absent');
restore($idx, [item(SNAP_PATH . '/docs', $d, 0, ['exclude' => ['*.log']])]);
show_tree($d);
restore($idx, [item(SNAP_PATH . '/docs', $d, 2, ['exclude' => ['*.log']])]);
show_tree($d);
restore($idx, [item(SNAP_PATH . '/docs', $d, 4, ['exclude' => ['*.log']])]);
show_tree($d);

echo "'a-b' sorts between 'a' and 'a/x' byte for byte: ";
$d = temp_dir('order');
file_put_contents("$d/a-b", 'sibling');
set_mtime("$d/a-b", filemtime("$src/a-b"));
restore($idx, [item(SNAP_PATH, $d, 4, ['exclude' => ['docs', 'orphan.txt']])]);
show_tree($d);

echo "an unknown owner gives root: ";
restore($idx, [item(SNAP_PATH . '/orphan.txt', $d)]);
echo posix_getpwuid(fileowner("$d/orphan.txt"))['name'], ':', posix_getgrgid(filegroup("$d/orphan.txt"))['name'], "\n";
?>
--EXPECT--
single file to a missing path, into a directory, into 'dir/': returned NULL
  in d0755 root:root
  in/a-b f0644 root:root 7 'sibling'
  in/a.txt f0644 root:root 5 'alpha'
  new.txt f0644 root:root 5 'alpha'
a subtree, '*.log' excluded but 'docs/keep.log' included: returned NULL
  a.txt f0644 root:root 5 'alpha'
  keep.log f0644 root:root 4 'kept'
flag 2 removes excluded local entries, flag 4 absent ones: returned NULL
  a.txt f0644 root:root 5 'alpha'
  b.log f0644 root:root 15 'local, excluded'
  keep.log f0644 root:root 4 'kept'
  mine d0755 root:root
  mine.txt f0644 root:root 13 'local, absent'
  mine/deeper d0755 root:root
  mine/deeper/f f0644 root:root 13 'local, absent'
returned NULL
  a.txt f0644 root:root 5 'alpha'
  mine d0755 root:root
  mine.txt f0644 root:root 13 'local, absent'
  mine/deeper d0755 root:root
  mine/deeper/f f0644 root:root 13 'local, absent'
returned NULL
  a.txt f0644 root:root 5 'alpha'
'a-b' sorts between 'a' and 'a/x' byte for byte: returned NULL
  a d0755 root:root
  a-b f0644 root:root 7 'sibling'
  a/x f0644 root:root 1 'x'
an unknown owner gives root: returned NULL
root:root
