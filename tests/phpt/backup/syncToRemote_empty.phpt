--TEST--
SnapIndex::syncToRemote with an empty parameter array empties the snapshot, exports it and cleans up
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
ZudTest\make_files($src, ['a.txt' => 'a', 'd/b.txt' => 'b']);
$dest = ZudTest\temp_dir('dest');
$id = ZudTest\account_id();
$idx = ZudTest\backup_index($id, ZudTest\local_plugin(), $dest);
$snap = '/acct/SNAP01';
$idx->syncToRemote([ZudTest\element($src, $snap)], $snap, 'SNAP01');
echo count(ZudTest\snap_entries($id, 'SNAP01')), " entries, ",
     count(ZudTest\files_below("$dest/acct/files")), " contents\n";

$idx->syncToRemote([], $snap, 'SNAP01');
echo count(ZudTest\snap_entries($id, 'SNAP01')), " entries, ",
     count(ZudTest\files_below("$dest/acct/files")), " contents, ",
     count(ZudTest\full_records($id)), " records\n";
var_dump(file_get_contents("$dest/acct/export/SNAP01") === str_repeat("\0", 112));
?>
--EXPECT--
4 entries, 2 contents
0 entries, 0 contents, 0 records
bool(true)
