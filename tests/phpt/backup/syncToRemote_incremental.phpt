--TEST--
SnapIndex::syncToRemote uploads only what changed and cleans up contents no snapshot references
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
$dest = ZudTest\temp_dir('dest');
$rec = ZudTest\temp_dir('rec') . '/calls';
ZudTest\make_files($src, ['a.txt' => 'aaaa', 'b.txt' => 'bb', 'd/c.txt' => 'c', 'x.txt' => 'xxx']);
foreach (['a.txt', 'b.txt', 'd/c.txt', 'x.txt'] as $f) ZudTest\touch_at("$src/$f", 1700000000);

$id = ZudTest\account_id();
// A record of x.txt whose earlier upload never completed (state 1).
$stale = '0000000000000000000a0001';
ZudTest\fill_index($id, [['full', $stale, 'x.txt', 3, 1700000000, 1, 0]]);

$snap = '/acct/SNAP01';
function backup(string $id, string $src, string $dest, string $rec, string $snap): void {
    @unlink($rec);
    $idx = ZudTest\backup_index($id, ZudTest\fixture_plugin(), ZudTest\fixture_auth($dest, $rec));
    $idx->syncToRemote([ZudTest\element($src, $snap)], $snap, 'SNAP01');
}
function show(string $id, string $rec, string $stale): array {
    echo "  uploads: ", implode(' ', ZudTest\content_uploads($rec)), "\n";
    echo "  deletes: ", count(ZudTest\deletes($rec)), "\n";
    $entries = ZudTest\snap_entries($id, 'SNAP01');
    foreach ($entries as $path => $e) {
        if ($e['mode'] === '100644') echo "  $path ", $e['id'] === $stale ? 'stale-id' : 'id', "\n";
    }
    return $entries;
}

echo "first:\n";
backup($id, $src, $dest, $rec, $snap);
$first = show($id, $rec, $stale);

echo "unchanged:\n";
backup($id, $src, $dest, $rec, $snap);
$second = show($id, $rec, $stale);
// Every file keeps its record.
$file_ids = fn($entries) => array_column(array_filter($entries, fn($e) => $e['mode'] === '100644'), 'id');
var_dump($file_ids($first) === $file_ids($second));

echo "changed:\n";
file_put_contents("$src/a.txt", 'AAAAA');
ZudTest\touch_at("$src/a.txt", 1700000100);
unlink("$src/b.txt");
backup($id, $src, $dest, $rec, $snap);
$third = show($id, $rec, $stale);
var_dump($third['a.txt']['id'] !== $first['a.txt']['id']);

// The old contents of a.txt and b.txt were deleted with their records.
$gone = ["acct/files/{$first['a.txt']['id']}", "acct/files/{$first['b.txt']['id']}"];
sort($gone);
$deleted = array_map(fn($p) => ltrim($p, '/'), ZudTest\deletes($rec));
sort($deleted);
var_dump($deleted === $gone);
$files = ZudTest\files_below($dest);
var_dump(array_intersect($gone, $files));
echo "records:\n";
$records = ZudTest\full_records($id);
usort($records, fn($x, $y) => strcmp($x['path'], $y['path']));
foreach ($records as $r) echo "  {$r['path']} size {$r['size']} state {$r['state']} refs {$r['references']}\n";
echo "stored contents: ", count(preg_grep('#^acct/files/#', $files)), "\n";
?>
--EXPECTF--
first:
  uploads: %s/a.txt %s/b.txt %s/d/c.txt %s/x.txt
  deletes: 0
  a.txt id
  b.txt id
  d/c.txt id
  x.txt stale-id
unchanged:
  uploads: 
  deletes: 0
  a.txt id
  b.txt id
  d/c.txt id
  x.txt stale-id
bool(true)
changed:
  uploads: %s/a.txt
  deletes: 2
  a.txt id
  d/c.txt id
  x.txt stale-id
bool(true)
bool(true)
array(0) {
}
records:
  a.txt size 5 state 2 refs 1
  d/c.txt size 1 state 2 refs 1
  x.txt size 3 state 2 refs 1
stored contents: 3
