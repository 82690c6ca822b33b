--TEST--
A rerun of an existing snapshot killed at every stage (dozorurur or the backup process, while it uploads and inside the swap): the snapshot is the old one or the new one, with its own export, and the index checks clean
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
$store = T\temp_dir('store');
$old = T\temp_dir('old');
T\make_sized_tree($old, 6, 5);
// The new version: every file changed (so the rerun uploads them all), one
// directory more.
$new = T\temp_dir('new');
T\copy_tree($old, $new);
foreach (T\files_below($new) as $f) {
    file_put_contents("$new/$f", "changed $f\n", FILE_APPEND);
    touch("$new/$f", 1710000000);
}
mkdir("$new/added");
file_put_contents("$new/added/x.txt", "x\n");
$id = T\account_id();
$export = "$store/acct/export/SNAP01";

function backup_old(string $id, string $store, string $old): void
{
    T\backup_index($id, T\local_plugin(), $store)
        ->syncToRemote([T\element($old, '/acct/SNAP01')], '/acct/SNAP01', 'SNAP01');
}

function rerun(string $id, string $auth, string $new): T\Child
{
    return new T\Child('
        $idx = ZudTest\backup_index($argv[1], ZudTest\fixture_plugin(), $argv[2], null, 2, 4);
        ZudTest\show_throw(fn() => $idx->syncToRemote([ZudTest\element($argv[3], "/acct/SNAP01")],
                                                      "/acct/SNAP01", "SNAP01"));',
        [$id, $auth, $new]);
}

// [who is killed, the server's crash point or what to wait for]
$scenarios = [
    'dozorurur killed while the rerun uploads' => ['server', null],
    'the backup process killed while it uploads' => ['php', null],
    'the backup process killed once its export is uploaded' => ['php', '/export/'],
    'the backup process killed in the cleanup after the swap' => ['php', 'delete'],
    'dozorurur killed once the swap committed' => ['server', 'swap-committed'],
    'dozorurur killed after the old snapshot was cleared' => ['server', 'swap-old-dropped'],
    'dozorurur killed while entries move in' => ['server', 'swap-moved-batch'],
    'dozorurur killed before the aside is dropped' => ['server', 'swap-moved-all'],
];
foreach ($scenarios as $what => [$victim, $crash_point]) {
    echo "$what:\n";
    backup_old($id, $store, $old);
    $old_export = file_get_contents($export);
    $rec = T\temp_dir('rec') . '/calls';
    if ($victim === 'php' && $crash_point !== null) {
        $child = rerun($id, "root=$store;record=$rec;hang_ms=50", $new);
        $seen = $crash_point === 'delete' ? fn() => T\recorded($rec, 'delete', '/files/') >= 1
                                          : fn() => T\recorded($rec, 'upload', '/export/') >= 1;
        T\wait_until($seen, 60, $crash_point);
        $child->kill9();
        echo "  rerun: killed\n";
    } elseif ($crash_point === null) {
        // The uploads after the first six wait until the kill.
        $holds = new T\Holds($rec, 6);
        $child = rerun($id, "root=$store;record=$rec;" . $holds->auth(), $new);
        $holds->wait_for_one('an upload after the first six');
        if ($victim === 'server') {
            $server->kill9();
            $holds->release_all();
            echo "  rerun: ", $child->finish();
        } else {
            $child->kill9();
            echo "  rerun: killed\n";
        }
    } else {
        $server->stop();
        putenv("ZUD_SERVER_CRASH_AT=$crash_point");
        $server->start();
        putenv('ZUD_SERVER_CRASH_AT');
        echo "  rerun: ", rerun($id, "root=$store;record=$rec", $new)->finish();
        $server->kill9();
    }
    if (!$server->running()) $server->start();
    echo "  index: ", $server->check(), "\n";
    $dest = T\temp_dir('dest');
    echo "  restore: ";
    T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', $dest)], '/acct/SNAP01',
              'SNAP01');
    $which = T\compare_trees($old, $dest) === 'same' ? 'old'
           : (T\compare_trees($new, $dest) === 'same' ? 'new' : 'neither');
    if ($crash_point === '/export/') {
        // Killed in the exchange before the swap or after it.
        echo "  SNAP01 restores as the old or the new: ", var_export($which !== 'neither', true), "\n";
        continue;
    }
    echo "  SNAP01 restores as: $which\n";
    $export_now = (string)@file_get_contents($export);
    echo "  export: ", $export_now === $old_export ? 'the old one' : 'rewritten', "\n";
}
// After one more completed run, every content the index names is on the
// destination.  (Contents that a killed run uploaded but never confirmed
// are retired by the cleanup without a delete; they may stay behind.)
backup_old($id, $store, $old);
echo "index: ", $server->check(), "\n";
$m = T\store_matches_records($id, $store);
echo "destination holds every content of the index: ",
     $m === 'exact' || str_starts_with($m, 'missing on the destination: [];') ? 'yes' : $m, "\n";
?>
--EXPECTF--
dozorurur killed while the rerun uploads:
  rerun: %AException(0): %s
  index: clean
  restore: returned NULL
  SNAP01 restores as: old
  export: the old one
the backup process killed while it uploads:
  rerun: killed
  index: clean
  restore: returned NULL
  SNAP01 restores as: old
  export: the old one
the backup process killed once its export is uploaded:
  rerun: killed
  index: clean
  restore: returned NULL
  SNAP01 restores as the old or the new: true
the backup process killed in the cleanup after the swap:
  rerun: killed
  index: clean
  restore: returned NULL
  SNAP01 restores as: new
  export: rewritten
dozorurur killed once the swap committed:
  rerun: %AException(0): Unable to replace SNAP01 meta table
  index: clean
  restore: returned NULL
  SNAP01 restores as: new
  export: rewritten
dozorurur killed after the old snapshot was cleared:
  rerun: %AException(0): Unable to replace SNAP01 meta table
  index: clean
  restore: returned NULL
  SNAP01 restores as: new
  export: rewritten
dozorurur killed while entries move in:
  rerun: %AException(0): Unable to replace SNAP01 meta table
  index: clean
  restore: returned NULL
  SNAP01 restores as: new
  export: rewritten
dozorurur killed before the aside is dropped:
  rerun: %AException(0): Unable to replace SNAP01 meta table
  index: clean
  restore: returned NULL
  SNAP01 restores as: new
  export: rewritten
index: clean
destination holds every content of the index: yes
