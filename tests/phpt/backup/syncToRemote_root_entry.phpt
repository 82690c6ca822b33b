--TEST--
SnapIndex::syncToRemote records the scan root as "/" at the snapshot path and as "" at the snapshot path + "/"
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
ZudTest\make_files($src, ['a.txt' => 'abc', 'd/b.txt' => 'xy']);
$dest = ZudTest\temp_dir('dest');
$id = ZudTest\account_id();
$idx = ZudTest\backup_index($id, ZudTest\local_plugin(), $dest);

foreach (['SNAP01' => '', 'SNAP02' => '/'] as $name => $tail) {
    $snap = "/acct/$name";
    $idx->syncToRemote([ZudTest\element($src, $snap . $tail)], $snap, $name);
    echo "$name:\n";
    ZudTest\show_snap($id, $name);
    // The export holds every entry once: the walk never descends into an
    // entry listed under its own path.
    $exported = ZudTest\export_file_paths("$dest/acct/export/$name");
    sort($exported);
    var_dump($exported === array_keys(ZudTest\snap_entries($id, $name)));
}
?>
--EXPECT--
SNAP01:
  '/' 40755 5
  'a.txt' 100644 3
  'd' 40755 2
  'd/b.txt' 100644 2
bool(true)
SNAP02:
  '' 40755 5
  'a.txt' 100644 3
  'd' 40755 2
  'd/b.txt' 100644 2
bool(true)
