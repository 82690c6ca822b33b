--TEST--
SnapIndex::removeSnap: a refused export-file delete, a refused content delete and a plug-in that does not load
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/maint.inc';

function refs(string $id): string
{
    $out = array_map(fn($l) => implode(' ', array_slice(explode(' ', $l), 4)), full_dump($id));
    sort($out);
    return json_encode($out);
}

$dest = ZudTest\temp_dir('dest');
$id = ZudTest\account_id();
$local = dest_index($id, $dest);
$src = ZudTest\temp_dir('src');
make_tree($src, ['only.txt' => 'only here']);
foreach (['SNAPAA', 'SNAPBB', 'SNAPCC', 'SNAPDD'] as $i => $snap) {
    touch("$src/only.txt", 1700000000 + $i);  // new content for every snapshot
    backup($local, $src, 'acct', $snap);
}
echo 'stored: ', count(files_below("$dest/acct/files")), " contents\n";

echo "export file refused:\n";
$idx = dest_index($id, $dest, HASH_A, fixture_plugin(), "root=$dest;fail_delete=export/");
$log = ZudTest\temp_dir('log') . '/fail.log';
$idx->setLogger($log, ZudUrivi\SnapIndex::SNAP_INDEX_LOG_ERROR);
ZudTest\show_throw(fn() => $idx->removeSnap('/acct/SNAPAA', 'SNAPAA'));
echo '  log: ', preg_replace('/^\[[^]]*\] \[PID \d+\] /', '', file_get_contents($log));
echo '  gone from the index: ', json_encode(snap_paths($idx, '/x', 'SNAPAA')), "\n";
echo '  its content deleted: ', count(files_below("$dest/acct/files")), " contents left\n";
echo '  export file kept: ', var_export(is_file("$dest/acct/export/SNAPAA"), true), "\n";

echo "content delete refused:\n";
$idx = dest_index($id, $dest, HASH_A, fixture_plugin(), "root=$dest;fail_delete=files/");
ZudTest\show_throw(fn() => $idx->removeSnap('/acct/SNAPBB', 'SNAPBB'));
echo '  gone from the index: ', json_encode(snap_paths($idx, '/x', 'SNAPBB')), "\n";
echo '  content kept: ', count(files_below("$dest/acct/files")), " contents left\n";
echo '  record marked deleted: ', refs($id), "\n";

echo "plug-in not loaded:\n";
$idx = dest_index($id, $dest, HASH_A, '/nonexistent/plugin.so');
ZudTest\show_throw(fn() => $idx->removeSnap('/acct/SNAPCC', 'SNAPCC'));
echo '  gone from the index: ', json_encode(snap_paths($idx, '/x', 'SNAPCC')), "\n";
echo '  contents and export kept: ', count(files_below("$dest/acct/files")), ' ',
     var_export(is_file("$dest/acct/export/SNAPCC"), true), "\n";

echo "the next removal cleans up what the failures left:\n";
$local = dest_index($id, $dest);
var_dump($local->removeSnap('/acct/SNAPDD', 'SNAPDD'));
echo '  ', json_encode(files_below($dest)), ' ', refs($id), "\n";
?>
--EXPECT--
stored: 4 contents
export file refused:
Exception(0): Unable to delete snap meta export file /acct/export/SNAPAA
  log: [ERROR] delete failed, error (1000): fixture failure
  gone from the index: []
  its content deleted: 3 contents left
  export file kept: true
content delete refused:
Exception(0): Unable to delete file /acct/SNAPBB/only.txt
  gone from the index: []
  content kept: 3 contents left
  record marked deleted: ["0 4 only.txt","1 2 only.txt","1 2 only.txt"]
plug-in not loaded:
Exception(0): Unable to open destination executable
  gone from the index: []
  contents and export kept: 3 true
the next removal cleans up what the failures left:
NULL
  ["acct\/export\/SNAPAA","acct\/export\/SNAPCC"] []
