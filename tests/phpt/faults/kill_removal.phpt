--TEST--
dozorurur killed while a removal deletes contents: an exception, the snapshot stays removed, the next backup's cleanup deletes what was left and the index checks clean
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
T\make_sized_tree($src, 4, 5);
$id = T\account_id();
$copies = T\temp_dir('copy');
// Three snapshots; every file changes between them, so each holds contents
// of its own.
foreach (['SNAP01', 'SNAP02', 'SNAP03'] as $i => $snap) {
    if ($i > 0) {
        foreach (T\files_below($src) as $f) {
            file_put_contents("$src/$f", " $snap", FILE_APPEND);
            touch("$src/$f", 1700000000 + 1000 * $i);
        }
    }
    T\backup_index($id, T\local_plugin(), $store)
        ->syncToRemote([T\element($src, "/acct/$snap")], "/acct/$snap", $snap);
    T\copy_tree($src, "$copies/$snap");
}
echo 'contents: ', count(T\files_below("$store/acct/files")), "\n";

$rec = T\temp_dir('rec') . '/calls';
// The deletes after the first three wait until the server has been killed.
$holds = new T\Holds($rec, 3);
$child = new T\Child('
    $idx = ZudTest\backup_index($argv[1], ZudTest\fixture_plugin(), $argv[2], null, 2, 4);
    ZudTest\show_throw(fn() => var_dump($idx->removeSnap("/acct/SNAP01", "SNAP01")));',
    [$id, "root=$store;record=$rec;" . $holds->auth()]);
$holds->wait_for_one('a delete after the first three');
$server->kill9();
$holds->release_all();
echo "removal: ", $child->finish();

$server->start();
echo "SNAP01 is gone: ", json_encode(T\snap_entries($id, 'SNAP01')), "\n";
echo "a second removal: ";
T\show_throw(fn() => T\backup_index($id, T\local_plugin(), $store)->removeSnap('/acct/SNAP01', 'SNAP01'));
echo "index: ", $server->check(), "\n";
echo "the next backup: ";
T\show_throw(fn() => T\backup_index($id, T\local_plugin(), $store)
    ->syncToRemote([T\element($src, '/acct/SNAP04')], '/acct/SNAP04', 'SNAP04'));
echo "index: ", $server->check(), "\n";
echo "destination: ", T\store_matches_records($id, $store), ', ',
     count(T\files_below("$store/acct/files")), " contents\n";
foreach (['SNAP02', 'SNAP03'] as $snap) {
    $dest = T\temp_dir('dest');
    echo "$snap restores: ";
    T\restore(T\restore_index($id, $store), [T\item("/acct/$snap", $dest)], "/acct/$snap", $snap);
    echo T\compare_trees("$copies/$snap", $dest), "\n";
}
?>
--EXPECTF--
contents: 72
removal: %AException(0): Unable to %s
SNAP01 is gone: []
a second removal: Exception(0): Unable to remove SNAP01 from the snaps meta table

index: clean
the next backup: no exception
index: clean
destination: exact, 48 contents
SNAP02 restores: returned NULL
same
SNAP03 restores: returned NULL
same
