--TEST--
SnapIndex::removeSnap deletes only unreferenced contents with cleanup, and only their records without
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/maint.inc';

// Destination files with content ids replaced by the index path they hold.
function show_dest(string $dest, array $names): void
{
    $shown = array_map(fn($f) => preg_replace_callback('/[0-9a-f]{24}/',
                                                     fn($m) => '{' . ($names[$m[0]] ?? '?') . '}', $f),
                       files_below($dest));
    sort($shown, SORT_STRING);
    foreach ($shown as $f) {
        echo "  $f\n";
    }
}

// id => index path, and the records as "path references state".
function records(string $id): array
{
    $names = [];
    $lines = [];
    foreach (full_dump($id) as $line) {
        [$fid, $size, $mtime, $hash, $refs, $state, $path] = explode(' ', $line, 7);
        $names[$fid] = $path;
        $lines[] = "$path refs=$refs state=$state";
    }
    sort($lines);
    return [$names, $lines];
}

$dest = ZudTest\temp_dir('dest');
$id = ZudTest\account_id();
$idx = dest_index($id, $dest);
$log = ZudTest\temp_dir('log') . '/remove.log';
$idx->setLogger($log, ZudUrivi\SnapIndex::SNAP_INDEX_LOG_DEBUG);

$s1 = ZudTest\temp_dir('src');
make_tree($s1, ['shared.txt' => 'shared by both', 'only1.txt' => 'one', 'sub/deep.txt' => 'deep']);
$s2 = ZudTest\temp_dir('src');
make_tree($s2, ['shared.txt' => 'shared by both', 'only2.txt' => 'two!']);
backup($idx, $s1, 'acct', 'SNAP01');
backup($idx, $s2, 'acct', 'SNAP02');
[$names, $lines] = records($id);
echo "after two backups:\n  ", implode("\n  ", $lines), "\n";
show_dest($dest, $names);

file_put_contents($log, '');
echo 'remove SNAP01 with cleanup: ';
var_dump($idx->removeSnap('/acct/SNAP01', 'SNAP01'));
echo "log:\n";
foreach (file($log) as $line) {
    echo '  ', preg_replace('/^\[[^]]*\] \[PID \d+\] /', '', $line);
}
[, $lines] = records($id);
echo "records:\n  ", implode("\n  ", $lines), "\n";
show_dest($dest, $names);
echo 'SNAP01 listing: ', json_encode(snap_paths($idx, '/x', 'SNAP01')), "\n";
echo 'SNAP02 listing: ', json_encode(snap_paths($idx, '/x', 'SNAP02')), "\n";
echo 'usage: ', $idx->getUsage(), "\n";

echo 'remove SNAP02 without cleanup: ';
var_dump($idx->removeSnap('/acct/SNAP02', 'SNAP02', false));
echo 'records: ', json_encode(full_dump($id)), "\n";
echo 'usage: ', $idx->getUsage(), "\n";
echo "destination untouched:\n";
show_dest($dest, $names);

// A snapshot path exactly as long as the name: the account folder is empty,
// so the export file is "export/<name>" and the contents "files/<id>".
$dest2 = ZudTest\temp_dir('dest');
$id2 = ZudTest\account_id();
$idx2 = dest_index($id2, $dest2);
$s3 = ZudTest\temp_dir('src');
make_tree($s3, ['a.txt' => 'alpha']);
$idx2->syncToRemote([['source' => $s3, 'destination' => '/SNAP03', 'exclude' => [],
                      'include' => []]], '/SNAP03', 'SNAP03');
[$names2] = records($id2);
echo "before:\n";
show_dest($dest2, $names2);
echo 'remove with a path as long as the name: ';
var_dump($idx2->removeSnap('SNAP03', 'SNAP03'));
echo 'left on the destination: ', json_encode(files_below($dest2)), "\n";
echo 'records: ', json_encode(full_dump($id2)), "\n";
?>
--EXPECT--
after two backups:
  only1.txt refs=1 state=2
  only2.txt refs=1 state=2
  shared.txt refs=2 state=2
  sub/deep.txt refs=1 state=2
  acct/export/SNAP01
  acct/export/SNAP02
  acct/files/{only1.txt}
  acct/files/{only2.txt}
  acct/files/{shared.txt}
  acct/files/{sub/deep.txt}
remove SNAP01 with cleanup: NULL
log:
  [DEBUG L1] Removing hash value for 'SNAP01'
  [DEBUG L1] Dropping 'SNAP01'
  [DEBUG L1] Removing files for 'SNAP01'
  [DEBUG L1] Removing export file for 'SNAP01'
records:
  only2.txt refs=1 state=2
  shared.txt refs=1 state=2
  acct/export/SNAP02
  acct/files/{only2.txt}
  acct/files/{shared.txt}
SNAP01 listing: []
SNAP02 listing: ["only2.txt 4","shared.txt 14"]
usage: 18
remove SNAP02 without cleanup: bool(true)
records: []
usage: 0
destination untouched:
  acct/export/SNAP02
  acct/files/{only2.txt}
  acct/files/{shared.txt}
before:
  export/SNAP03
  files/{a.txt}
remove with a path as long as the name: NULL
left on the destination: []
records: []
