--TEST--
A destination failing every third upload, every fourth download, every second delete, and one hanging a transfer: codes 101, 100, a fatal delete, success; the reruns fill the gaps and the index checks clean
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
T\make_sized_tree($src, 4, 4);
$files = count(T\files_below($src));
$id = T\account_id();
$fixture = fn(string $extra) => T\backup_index($id, T\fixture_plugin(), "root=$store;$extra");
$backup = fn($idx, $snap) => T\show_throw(
    fn() => $idx->syncToRemote([T\element($src, "/acct/$snap")], "/acct/$snap", $snap));
$restore = function (string $snap, ?string $auth = null) use ($id, $store): string {
    $dest = T\temp_dir('dest');
    T\restore(T\restore_index($id, $store, $auth ? T\fixture_plugin() : null, $auth),
              [T\item("/acct/$snap", $dest)], "/acct/$snap", $snap);
    return $dest;
};

echo "uploads, every third failing: ";
$backup($fixture('fail_upload=/files/;fail_every=3'), 'SNAP01');
$dest = $restore('SNAP01');
echo "  files restored: ", count(T\files_below($dest)), " of $files\n";
echo "  index: ", $server->check(), "; destination: ", T\store_matches_records($id, $store), "\n";
echo "the rerun: ";
$backup(T\backup_index($id, T\local_plugin(), $store), 'SNAP01');
$dest = $restore('SNAP01');
echo "  ", T\compare_trees($src, $dest), "\n";

echo "downloads, every fourth failing: ";
$dest = $restore('SNAP01', "root=$store;fail_download=/files/;fail_every=4");
echo "  files restored: ", count(T\files_below($dest)), " of $files\n";
echo "the rerun: ";
T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', $dest)], '/acct/SNAP01', 'SNAP01');
echo "  ", T\compare_trees($src, $dest), "\n";

// SNAP02 holds other contents only: removing SNAP01 deletes all of its own.
foreach (T\files_below($src) as $f) {
    file_put_contents("$src/$f", " v2", FILE_APPEND);
    touch("$src/$f", 1700100000);
}
$backup(T\backup_index($id, T\local_plugin(), $store), 'SNAP02');
echo "deletes, every second failing: ";
T\show_throw(fn() => var_dump($fixture('fail_delete=/files/;fail_every=2')
    ->removeSnap('/acct/SNAP01', 'SNAP01')));
echo "  index: ", $server->check(), "\n";
$left = count(T\files_below("$store/acct/files")) - $files;
echo "  SNAP01's contents left: ", $left > 0 && $left < $files ? 'some' : $left, "\n";
echo "the next backup's cleanup: ";
$backup(T\backup_index($id, T\local_plugin(), $store), 'SNAP02');
echo "  index: ", $server->check(), "; destination: ", T\store_matches_records($id, $store), "\n";

// One content upload and one download hang for 2 s while the rest go on past
// them (a queue of 2 keeps the producer waiting meanwhile).
$slow = 'hang_ms=2000;hang_match=d01/sub/f02';
foreach (T\files_below($src) as $f) {
    file_put_contents("$src/$f", " v3", FILE_APPEND);
    touch("$src/$f", 1700200000);
}
echo "one upload hanging: ";
$backup(T\backup_index($id, T\fixture_plugin(), "root=$store;$slow", null, 2, 2), 'SNAP03');
echo "one download hanging: ";
$fid = T\snap_entries($id, 'SNAP03')['d01/sub/f02.dat']['id'];  // downloads name the content
$dest = $restore('SNAP03', "root=$store;hang_ms=2000;hang_match=$fid");
echo "  ", T\compare_trees($src, $dest), "\n";
echo "index: ", $server->check(), "; destination: ", T\store_matches_records($id, $store), "\n";
?>
--EXPECTF--
uploads, every third failing: Exception(101): Some files where failed to upload
returned NULL
  files restored: 14 of 20
  index: clean; destination: exact
the rerun: no exception
returned NULL
  same
downloads, every fourth failing: Exception(100): Some files where failed to download
  files restored: 15 of 20
the rerun: returned NULL
  same
no exception
deletes, every second failing: Exception(0): Unable to delete file /acct/SNAP01/%s
  index: clean
  SNAP01's contents left: some
the next backup's cleanup: no exception
  index: clean; destination: exact
one upload hanging: no exception
one download hanging: returned NULL
  same
index: clean; destination: exact
