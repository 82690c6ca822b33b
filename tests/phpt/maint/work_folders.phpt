--TEST--
A backup or an import whose workspace folder cannot be written fails at once, naming the folder, before it transfers anything; a missing workspace is made with its parents
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/maint.inc';

$dest = ZudTest\temp_dir('dest');
$src = ZudTest\temp_dir('src');
make_tree($src, ['a.txt' => 'aaa', 'docs/b.txt' => 'bbb']);
$logs = ZudTest\temp_dir('logs');
$id = ZudTest\account_id();
$index_on = function (string $ws, string $log) use ($id, $dest) {
    $idx = new ZudUrivi\SnapIndex($id, 4, 10, new ZudTest\Destination($dest), local_plugin(), $ws, HASH_A);
    $idx->setLogger($log, ZudUrivi\SnapIndex::SNAP_INDEX_LOG_ERROR);
    return $idx;
};
$show_log = function (string $log) use ($id) {
    foreach (file($log, FILE_IGNORE_NEW_LINES) as $line) {
        echo '  log: ', preg_replace('/^\[[^]]*\] \[PID \d+\] /', '', $line), "\n";
    }
};

// Something that is not a directory stands where the export folder goes.
$ws = ZudTest\temp_dir('ws');
$idx = $index_on($ws, "$logs/backup.log");
file_put_contents("$ws/dozorurur/export", 'in the way');
echo "backup: ";
ZudTest\show_throw(fn() => backup($idx, $src, 'acct', 'SNAP01'));
$show_log("$logs/backup.log");
echo "  files on the destination: ", count(files_below($dest)), "\n";
echo "  records: ", count(full_dump($id)), ", entries: ", count(snap_dump($id, 'SNAP01')), "\n";

// The same for the import folder: the import used to return as if it had
// imported the snapshot.
unlink("$ws/dozorurur/export");
backup($idx, $src, 'acct', 'SNAP01');
$entries = snap_dump($id, 'SNAP01');
file_put_contents("$ws/dozorurur/import", 'in the way');
// (A different hash, so that the import is not skipped.)
$other = new ZudUrivi\SnapIndex($id, 4, 10, new ZudTest\Destination($dest), local_plugin(), $ws, HASH_B);
$other->setLogger("$logs/import.log", ZudUrivi\SnapIndex::SNAP_INDEX_LOG_ERROR);
echo "import: ";
ZudTest\show_throw(fn() => $other->importSnap('/acct', 'SNAP01'));
$show_log("$logs/import.log");
echo "  snapshot untouched: ", var_export(snap_dump($id, 'SNAP01') === $entries, true), "\n";
unlink("$ws/dozorurur/import");
echo "import with the folder free: ";
ZudTest\show_throw(fn() => $other->importSnap('/acct', 'SNAP01'));

// A workspace that does not exist yet is made, parents included, and used.
$fresh = ZudTest\temp_dir('ws') . '/not/yet';
$idx = $index_on($fresh, "$logs/fresh.log");
echo "fresh workspace: ";
ZudTest\show_throw(fn() => backup($idx, $src, 'acct', 'SNAP02'));
printf("  made: %s, export folder: %s\n", var_export(is_dir("$fresh/dozorurur"), true),
       var_export(is_dir("$fresh/dozorurur/export"), true));
?>
--EXPECTF--
backup: Exception(0): Unable to write to the export folder %s/dozorurur/export/: Not a directory
  log: [ERROR] Unable to write to the export folder %s/dozorurur/export/: Not a directory
  files on the destination: 0
  records: 0, entries: 0
import: Exception(0): Unable to write to the import folder %s/dozorurur/import/: Not a directory
  log: [ERROR] Could not create the import folder %s/dozorurur/import/, reason: 20
  log: [ERROR] Unable to write to the import folder %s/dozorurur/import/: Not a directory
  snapshot untouched: true
import with the folder free: no exception
fresh workspace: no exception
  made: true, export folder: true
