--TEST--
SnapIndex::syncToRemote records the directories above trees backed up below the snapshot's root
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$a = ZudTest\temp_dir('a');
$b = ZudTest\temp_dir('b');
$z = ZudTest\temp_dir('z');
ZudTest\make_files($a, ['f' => str_repeat('a', 10)]);
ZudTest\make_files($b, ['g' => str_repeat('b', 20)]);
ZudTest\make_files($z, ['h' => str_repeat('z', 5)]);

$id = ZudTest\account_id();
$idx = ZudTest\backup_index($id, ZudTest\local_plugin(), ZudTest\temp_dir('dest'));
$snap = '/acct/SNAP01';
// A source given with a trailing "/" gives the same index paths.
$idx->syncToRemote([
    ZudTest\element($a, "$snap/home/a"),
    ZudTest\element("$b/", "$snap/home/b"),
    ZudTest\element($z, "$snap/x/y/z"),
], $snap, 'SNAP01');

foreach (ZudTest\snap_entries($id, 'SNAP01') as $path => $e) {
    printf("  '%s' %s %d %s:%s\n", $path, $e['mode'], $e['size'], $e['user'], $e['group']);
}
?>
--EXPECT--
  'home' 40755 30 root:root
  'home/a' 40755 10 root:root
  'home/a/f' 100644 10 root:root
  'home/b' 40755 20 root:root
  'home/b/g' 100644 20 root:root
  'x' 40755 5 root:root
  'x/y' 40755 5 root:root
  'x/y/z' 40755 5 root:root
  'x/y/z/h' 100644 5 root:root
