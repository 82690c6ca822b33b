--TEST--
SnapIndex::exportDB writes every account's snapshot tables and lists; importDB loads them into a fresh server
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/maint.inc';

// Account ids in names replaced by A and B.
function named(array $names, string $a, string $b): array
{
    $out = array_map(fn($n) => str_replace([$a, $b], ['A', 'B'], $n), $names);
    sort($out, SORT_STRING);
    return $out;
}

function log_lines(string $log, array $ids, string $dir): array
{
    $out = [];
    foreach (file($log) as $line) {
        $line = preg_replace('/^\[[^]]*\] \[PID \d+\] /', '', rtrim($line, "\n"));
        $out[] = str_replace([$dir, $ids[0], $ids[1], "\t"], ['<dir>', 'A', 'B', '\t'], $line);
    }
    sort($out, SORT_STRING);
    return $out;
}

[$root1, $pid1] = start_private_server();
switch_root($root1);
$dest = ZudTest\temp_dir('dest');
$a = ZudTest\account_id();
$b = ZudTest\account_id(44);
$tree1 = ZudTest\temp_dir('src');
make_tree($tree1, ['shared.txt' => 'in both snapshots', 'docs/one.txt' => '1']);
$tree2 = ZudTest\temp_dir('src');
make_tree($tree2, ['shared.txt' => 'in both snapshots', 'docs/two.txt' => '22', 'docs/x/y.bin' => random_bytes(999)]);
symlink('docs/two.txt', "$tree2/link");
$ia = dest_index($a, $dest);
backup($ia, $tree1, 'a', 'snap.0001');
backup($ia, $tree2, 'a', 'snap.0002');
backup($ia, $tree1, 'a', 'SNAP01');   // no "snap." in its name: its table cannot travel
backup($ia, $tree1, 'a', 'mysnap.01');  // would read back as snap.01 of another account
$ib = dest_index($b, $dest, HASH_B);
backup($ib, $tree2, 'b', 'snap.0001');

echo "server data directory, the accounts' files:\n  ",
     implode("\n  ", named(array_filter(scandir("$root1/var/lib/dozorurur"),
                                        fn($n) => str_contains($n, $a) || str_contains($n, $b)), $a, $b)), "\n";
$tables = [[$a, 'snap.0001'], [$a, 'snap.0002'], [$a, 'SNAP01'], [$a, 'mysnap.01'],
           [$b, 'snap.0001']];
$dumps = [];
foreach ($tables as [$id, $snap]) {
    $dumps[] = snap_dump($id, $snap);
}
$records = [full_dump($a), full_dump($b)];

$out = ZudTest\temp_dir('out');
$log = ZudTest\temp_dir('log') . '/transfer.log';
// The names export files cannot carry are left out and named at the end; the
// rest is written.
function export_all(string $out, ?string $log, array $ids): void
{
    try {
        $log === null ? ZudUrivi\SnapIndex::exportDB($out)
                      : ZudUrivi\SnapIndex::exportDB($out, $log, ZudUrivi\SnapIndex::SNAP_INDEX_LOG_DEBUG);
        echo "no exception\n";
    } catch (Exception $e) {
        echo str_replace($ids, ['A', 'B'], $e->getMessage()), "\n";
    }
}
echo 'exportDB: ';
export_all($out, $log, [$a, $b]);
echo "written:\n  ", implode("\n  ", named(array_diff(scandir($out), ['.', '..']), $a, $b)), "\n";
echo "log:\n  ", implode("\n  ", log_lines($log, [$a, $b], $out)), "\n";
echo 'exportDB again, into a path with a trailing slash, without a log: ';
export_all("$out/", null, [$a, $b]);
echo '  same files: ', count(array_diff(scandir($out), ['.', '..'])), "\n";
stop_private_server($pid1);

[$root2, $pid2] = start_private_server();
switch_root($root2);
file_put_contents($log, '');
echo 'importDB: ';
var_dump(ZudUrivi\SnapIndex::importDB($out, $log, ZudUrivi\SnapIndex::SNAP_INDEX_LOG_DEBUG));
echo "log:\n  ", implode("\n  ", log_lines($log, [$a, $b], $out)), "\n";
foreach ($tables as $i => [$id, $snap]) {
    $now = snap_dump($id, $snap);
    printf("%s %s: %d entries before, %d after, %s\n", $id === $a ? 'A' : 'B', $snap,
           count($dumps[$i]), count($now), $now === $dumps[$i] ? 'the same' : 'not the same');
}
// Rebuilt from the entries that travelled (references/state): same ids, sizes
// and times; A's references no longer count the entries of SNAP01.  Nothing
// tells the import that the contents are still on the destination, so the
// records are "not yet stored" (1) until a backup uploads them again.
function refs(array $lines): string
{
    $out = array_map(fn($l) => explode(' ', $l, 7)[6] . ' ' . explode(' ', $l)[4] . '/'
                               . explode(' ', $l)[5], $lines);
    sort($out, SORT_STRING);
    return implode(', ', $out);
}
echo 'A records before: ', refs($records[0]), "\n";
echo 'A records after:  ', refs(full_dump($a)), "\n";
$no_state = fn(array $lines) => array_map(fn($l) => preg_replace('/^((?:\S+ ){5})\S+/', '$1', $l), $lines);
echo 'B records the same but for the state: ',
     var_export($no_state(full_dump($b)) === $no_state($records[1]), true), "\n";
// No other account was credited with a table left out.
echo 'snap.01 of an account A_m: ', var_export(snap_dump($a . '_m', 'snap.01'), true), "\n";

// The lists came along with their hashes, so the restore's hash check passes.
$target = ZudTest\temp_dir('restore');
restore(dest_index($a, $dest), 'a', 'snap.0002', $target);
echo 'A snap.0002 restored: ', var_export(tree_state($target) === tree_state($tree2), true), "\n";
$target = ZudTest\temp_dir('restore');
restore(dest_index($b, $dest, HASH_B), 'b', 'snap.0001', $target);
echo 'B snap.0001 restored: ', var_export(tree_state($target) === tree_state($tree2), true), "\n";
stop_private_server($pid2);
?>
--EXPECT--
server data directory, the accounts' files:
  A_SNAP01.wt
  A_full_meta.wt
  A_full_meta_bypath.wti
  A_mysnap.01.wt
  A_snap.0001.wt
  A_snap.0002.wt
  A_snaps_meta.wt
  B_full_meta.wt
  B_full_meta_bypath.wti
  B_snap.0001.wt
  B_snaps_meta.wt
exportDB: Unable to export the snapshots whose names export files cannot carry: A/SNAP01, A/mysnap.01
written:
  A_snap.0001
  A_snap.0002
  A_snaps_meta
  B_snap.0001
  B_snaps_meta
log:
  [DEBUG L1] Creating export file '<dir>/A_snap.0001'
  [DEBUG L1] Creating export file '<dir>/A_snap.0002'
  [DEBUG L1] Creating export file '<dir>/A_snaps_meta'
  [DEBUG L1] Creating export file '<dir>/B_snap.0001'
  [DEBUG L1] Creating export file '<dir>/B_snaps_meta'
  [DEBUG L1] Creating export file was completed
  [DEBUG L1] Creating export file was completed
  [DEBUG L1] Creating export file was completed
  [DEBUG L1] Creating export file was completed
  [DEBUG L1] Creating export file was completed
exportDB again, into a path with a trailing slash, without a log: Unable to export the snapshots whose names export files cannot carry: A/SNAP01, A/mysnap.01
  same files: 5
importDB: NULL
log:
  [DEBUG L1] \t\tImport 'snap.0001' was completed
  [DEBUG L1] \t\tImport 'snap.0001' was completed
  [DEBUG L1] \t\tImport 'snap.0002' was completed
  [DEBUG L1] \t\tStarting to import 'snap.0001'
  [DEBUG L1] \t\tStarting to import 'snap.0001'
  [DEBUG L1] \t\tStarting to import 'snap.0002'
A snap.0001: 4 entries before, 4 after, the same
A snap.0002: 7 entries before, 7 after, the same
A SNAP01: 4 entries before, 0 after, not the same
A mysnap.01: 4 entries before, 0 after, not the same
B snap.0001: 7 entries before, 7 after, the same
A records before: docs/one.txt 3/2, docs/two.txt 1/2, docs/x/y.bin 1/2, shared.txt 4/2
A records after:  docs/one.txt 1/1, docs/two.txt 1/1, docs/x/y.bin 1/1, shared.txt 2/1
B records the same but for the state: true
snap.01 of an account A_m: array (
)
A snap.0002 restored: true
B snap.0001 restored: true
