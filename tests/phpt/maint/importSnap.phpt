--TEST--
SnapIndex::importSnap rebuilds a snapshot in an empty index server from its export file, and skips on a matching hash
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/maint.inc';

$dest = ZudTest\temp_dir('dest');
$id = ZudTest\account_id();
$src = ZudTest\temp_dir('src');
make_tree($src, ['top.txt' => 'top level', 'empty' => '', 'docs/a.txt' => str_repeat('a', 70000),
                 'docs/sub/deep.bin' => random_bytes(3000), 'docs/sub/run.sh' => "#!/bin/sh\n"]);
chmod("$src/docs/sub/run.sh", 0755);
chmod("$src/top.txt", 0600);
touch("$src/top.txt", 1700000000);
mkdir("$src/docs/emptydir");
symlink('docs/a.txt', "$src/link");
backup(dest_index($id, $dest), $src, 'acct', 'SNAP01');
$entries = snap_dump($id, 'SNAP01');
$records = full_dump($id);
$export = file_get_contents("$dest/acct/export/SNAP01");
echo count($entries), " entries, ", count($records), " records\n";

[$root, $pid] = start_private_server();
switch_root($root);
$idx = dest_index($id, $dest);
echo 'fresh server: ', json_encode(snap_dump($id, 'SNAP01')), "\n";
echo 'import: ';
var_dump($idx->importSnap('/acct/', 'SNAP01'));
echo 'same entries: ', var_export(snap_dump($id, 'SNAP01') === $entries, true), "\n";
// The same records, but "not yet stored" (state 1): the import cannot know
// the contents are still there, so the next backup uploads them again.
$no_state = fn(array $lines) => array_map(fn($l) => preg_replace('/^((?:\S+ ){5})\S+/', '$1', $l), $lines);
echo 'same records but for the state: ', var_export($no_state(full_dump($id)) === $no_state($records), true), "\n";
echo 'states: ', json_encode(array_count_values(array_map(fn($l) => explode(' ', $l)[5], full_dump($id)))), "\n";
$target = ZudTest\temp_dir('restore');
restore($idx, 'acct', 'SNAP01', $target);
echo 'restored byte for byte: ', var_export(tree_state($target) === tree_state($src), true), "\n";

// The stored hash now equals the object's: nothing is fetched, so even a
// missing export file goes unnoticed.
unlink("$dest/acct/export/SNAP01");
echo 'matching hash, export gone: ';
ZudTest\show_throw(fn() => var_dump($idx->importSnap('/acct', 'SNAP01')));
echo 'other hash, export gone: ';
ZudTest\show_throw(fn() => dest_index($id, $dest, HASH_B)->importSnap('/acct', 'SNAP01'));
echo 'table untouched: ', var_export(snap_dump($id, 'SNAP01') === $entries, true), "\n";

// An object without a hash always imports, and leaves the list record
// without one: the object with the old hash is no longer skipped.
file_put_contents("$dest/acct/export/SNAP01", $export);
echo 'empty hash: ';
var_dump(dest_index($id, $dest, '')->importSnap('/acct', 'SNAP01'));
unlink("$dest/acct/export/SNAP01");
echo 'old hash after it: ';
ZudTest\show_throw(fn() => dest_index($id, $dest)->importSnap('/acct', 'SNAP01'));

// Importing the same entries as another snapshot reuses the records and
// counts one more reference on each.
file_put_contents("$dest/acct/export/SNAP02", $export);
$idx->importSnap('/acct', 'SNAP02');
$refs = array_count_values(array_map(fn($l) => explode(' ', $l)[4] . ' ' . explode(' ', $l)[5],
                                     full_dump($id)));
echo 'records after SNAP02 (references state => count): ', json_encode($refs), "\n";
echo 'records kept their ids: ', var_export(array_map(fn($l) => explode(' ', $l)[0], full_dump($id))
                                            === array_map(fn($l) => explode(' ', $l)[0], $records), true), "\n";
echo 'import folders made: ', count(glob(ZudTest\root() . '/phpt-ws-*/dozorurur/import', GLOB_ONLYDIR)) > 0 ? 'yes' : 'no', "\n";
echo 'fetched copies removed: ', json_encode(glob(ZudTest\root() . '/phpt-ws-*/dozorurur/import/*')), "\n";
stop_private_server($pid);
?>
--EXPECT--
10 entries, 5 records
fresh server: []
import: NULL
same entries: true
same records but for the state: true
states: {"1":5}
restored byte for byte: true
matching hash, export gone: NULL
no exception
other hash, export gone: Exception(0): Unable to download snap meta data /acct/export/SNAP01
table untouched: true
empty hash: NULL
old hash after it: Exception(0): Unable to download snap meta data /acct/export/SNAP01
records after SNAP02 (references state => count): {"2 1":5}
records kept their ids: true
import folders made: yes
fetched copies removed: []
