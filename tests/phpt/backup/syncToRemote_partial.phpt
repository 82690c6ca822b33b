--TEST--
SnapIndex::syncToRemote with a failed upload: code 101 after the export and the cleanup
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
$dest = ZudTest\temp_dir('dest');
$rec = ZudTest\temp_dir('rec') . '/calls';
ZudTest\make_files($src, ['a.txt' => 'a', 'b.txt' => 'b']);
ZudTest\touch_at("$src/a.txt", 1700000000);
$id = ZudTest\account_id();
$snap = '/acct/SNAP01';
ZudTest\backup_index($id, ZudTest\fixture_plugin(), ZudTest\fixture_auth($dest, $rec))
    ->syncToRemote([ZudTest\element($src, $snap)], $snap, 'SNAP01');
$old_a = ZudTest\snap_entries($id, 'SNAP01')['a.txt']['id'];
unlink($rec);

// a.txt changes (its old content becomes an orphan); c.txt fails to upload.
ZudTest\make_files($src, ['a.txt' => 'A', 'c.txt' => 'c']);
ZudTest\touch_at("$src/a.txt", 1700000100);
$idx = ZudTest\backup_index($id, ZudTest\fixture_plugin(),
                            ZudTest\fixture_auth($dest, $rec, 'fail_upload=c.txt'));
ZudTest\show_throw(fn() => $idx->syncToRemote([ZudTest\element($src, $snap)], $snap, 'SNAP01'));

// The snapshot lacks only c.txt, and its export was uploaded.
echo implode(' ', array_keys(ZudTest\snap_entries($id, 'SNAP01'))), "\n";
echo implode(' ', ZudTest\export_file_paths("$dest/acct/export/SNAP01")), "\n";
// The cleanup deleted the old content of a.txt; the record made for c.txt,
// never stored, was dropped without a delete on the destination.
echo implode("\n", ZudTest\deletes($rec)) === "/acct/files/$old_a" ? "deleted old a.txt\n" : "wrong deletes\n";
$records = ZudTest\full_records($id);
$records = array_map(fn($r) => "{$r['path']}:{$r['state']}", $records);
sort($records);
echo implode(' ', $records), "\n";
?>
--EXPECTF--
Exception(101): Some files where failed to upload
/ a.txt b.txt
/ a.txt b.txt
deleted old a.txt
a.txt:2 b.txt:2
