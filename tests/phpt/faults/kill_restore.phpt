--TEST--
dozorurur killed in the middle of a restore that removes what the snapshot lacks: an exception, the local files the walk had not reached stay, the rerun restores everything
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
T\make_sized_tree($src, 8, 4);
$id = T\account_id();
T\backup_index($id, T\local_plugin(), $store)
    ->syncToRemote([T\element($src, '/acct/SNAP01')], '/acct/SNAP01', 'SNAP01');

// A restored copy in which only the files of d00/sub differ from the
// snapshot: their downloads, waiting until the server has been killed, hold
// the walk there (one worker, a queue of one); every later directory is
// still to be listed.
$dest = T\temp_dir('dest');
T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', $dest)], '/acct/SNAP01', 'SNAP01');
$differing = glob("$dest/d00/sub/*");
foreach ($differing as $f) touch($f, 1720000000);
$before = T\files_below($dest);
$rec = T\temp_dir('rec') . '/calls';
$holds = new T\Holds($rec);
$child = new T\Child('
    $idx = ZudTest\restore_index($argv[1], $argv[2], ZudTest\fixture_plugin(), $argv[3],
                                 ZudTest\HASH, 1, 1);
    ZudTest\restore($idx, [ZudTest\item("/acct/SNAP01", $argv[4], 4)], "/acct/SNAP01", "SNAP01");',
    [$id, $store, "root=$store;record=$rec;" . $holds->auth(), $dest]);
$holds->wait_for_one('the first download');
$server->kill9();
$holds->release_all();
echo "restore: ", $child->finish();
$kept = array_map(fn($f) => substr($f, strlen($dest) + 1), $differing);
echo "other local files removed: ",
     json_encode(array_values(array_diff($before, T\files_below($dest), $kept))), "\n";

$server->start();
echo "the rerun: ";
T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', $dest, 4)], '/acct/SNAP01', 'SNAP01');
echo T\compare_trees($src, $dest), "\n";
echo "index: ", $server->check(), "\n";
?>
--EXPECTF--
returned NULL
restore: %AException(0): Unable to read the listing of '%s' from the index server
other local files removed: []
the rerun: returned NULL
same
index: clean
