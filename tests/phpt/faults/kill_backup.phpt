--TEST--
dozorurur killed in the middle of a backup: an exception naming the failed index write (no export of the broken snapshot), the server comes back with its data and without the half-built snapshot, the rerun is complete and the index checks clean
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip restores set owners: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/../lib/faults.inc';
use ZudTest as T;

$server = new T\PrivateServer();
$server->use();
$src = T\temp_dir('src');
$store = T\temp_dir('store');
T\make_sized_tree($src, 6, 5);
$id = T\account_id();
$first = T\backup_index($id, T\local_plugin(), $store);
$first->syncToRemote([T\element($src, '/acct/SNAP01')], '/acct/SNAP01', 'SNAP01');
$snap01 = T\temp_dir('copy') . '/snap01';
T\copy_tree($src, $snap01);

// Every file changes, so the second backup uploads all of them; from the
// seventh on each waits until the server has been killed.
foreach (T\files_below($src) as $f) {
    file_put_contents("$src/$f", "changed $f\n", FILE_APPEND);
    touch("$src/$f", 1710000000);
}
$rec = T\temp_dir('rec') . '/calls';
$holds = new T\Holds($rec, 6);
$child = new T\Child('
    $idx = ZudTest\backup_index($argv[1], ZudTest\fixture_plugin(), $argv[2], null, 2, 4);
    // The lost index is the cause: the run ends there, before any export.
    try {
        $idx->syncToRemote([ZudTest\element($argv[3], "/acct/SNAP02")], "/acct/SNAP02", "SNAP02");
        echo "no exception\n";
    } catch (\Throwable $e) {
        $prev = $e->getPrevious();
        echo get_class($e), "(", $e->getCode(), "): ", $e->getMessage(), "\n",
             "  export message first: ", str_contains($e->getMessage(), "export") ? "yes" : "no", "\n",
             "  previous: ", $prev ? $prev->getMessage() : "none", "\n",
             "  then: ", $prev && $prev->getPrevious() ? $prev->getPrevious()->getMessage() : "none", "\n";
    }',
    [$id, "root=$store;record=$rec;" . $holds->auth(), $src]);
$holds->wait_for_one('an upload after the first six');
$server->kill9();
$holds->release_all();
echo "backup: ", $child->finish();
echo "export file of SNAP02: ", file_exists("$store/acct/export/SNAP02") ? 'uploaded' : 'none', "\n";

$server->start();
// The counts are exact.  The unfinished snapshot may lack directories that
// the scan had not finished (they are written after their contents).
[$rc, $problems] = $server->check_report();
$unfinished = array_filter($problems, fn($l) => str_contains($l, 'snapshot SNAP02: entry ') &&
                                                str_contains($l, 'cannot be reached'));
echo "index after the restart: nothing wrong but SNAP02's unfinished tree: ",
     var_export($rc < 2 && count($unfinished) === count($problems), true), "\n";
// The killed run built SNAP02 aside; the restart dropped it.
echo "SNAP02 after the restart: ", T\restore_index($id, $store)
    ->listDir('/acct/SNAP02', '/acct/SNAP02', 'SNAP02')->hasNext() ? 'there' : 'not there', "\n";
echo "after the restart, SNAP01 restores: ";
$dest = T\temp_dir('dest');
T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', $dest)], '/acct/SNAP01', 'SNAP01');
echo T\compare_trees($snap01, $dest), "\n";

echo "the rerun: ";
T\show_throw(fn() => T\backup_index($id, T\local_plugin(), $store)
    ->syncToRemote([T\element($src, '/acct/SNAP02')], '/acct/SNAP02', 'SNAP02'));
echo "index: ", $server->check(), "\n";
echo "destination: ", T\store_matches_records($id, $store), "\n";
foreach (['SNAP01' => $snap01, 'SNAP02' => $src] as $snap => $expected) {
    $dest = T\temp_dir('dest');
    echo "$snap restores: ";
    T\restore(T\restore_index($id, $store), [T\item("/acct/$snap", $dest)], "/acct/$snap", $snap);
    echo T\compare_trees($expected, $dest), "\n";
}
?>
--EXPECTF--
backup: %AException(0): Unable to write to db %s
  export message first: no
  previous: none
  then: none
export file of SNAP02: none
index after the restart: nothing wrong but SNAP02's unfinished tree: true
SNAP02 after the restart: not there
after the restart, SNAP01 restores: returned NULL
same
the rerun: no exception
index: clean
destination: exact
SNAP01 restores: returned NULL
same
SNAP02 restores: returned NULL
same
