--TEST--
SnapIndex::syncToRemote stops at a link that is also in the include list
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
ZudTest\make_files($src, ['a.txt' => 'a', 'b.txt' => 'b']);
$dest = ZudTest\temp_dir('dest');
$rec = ZudTest\temp_dir('rec') . '/calls';
$id = ZudTest\account_id();
$idx = ZudTest\backup_index($id, ZudTest\fixture_plugin(), ZudTest\fixture_auth($dest, $rec));
$snap = '/acct/SNAP01';
$link = ['path' => '/a.txt', 'size' => 1, 'mtime' => 1700000000];
ZudTest\show_throw(fn() => $idx->syncToRemote([
    ZudTest\element($src, $snap, ['include' => ['*.txt'], 'links' => [$link]]),
], $snap, 'SNAP01'));
// Nothing was scanned, uploaded or exported; no worker is left.
var_dump(ZudTest\content_uploads($rec), ZudTest\files_below($dest), ZudTest\thread_count());
?>
--EXPECT--
Exception(0): The link 'a.txt' can't also be in the include-list
array(0) {
}
array(0) {
}
int(1)
