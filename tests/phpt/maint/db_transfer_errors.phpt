--TEST--
SnapIndex::exportDB / importDB: unreadable directories, unwritable output, broken files, and a lost server ending the run
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/maint.inc';

// Holds $lock_path locked in a child process until this process waits for it
// (a blocked waiter shows in /proc/locks), then stops the server $pid and
// lets go.  Returns once the lock is held.
function hold_lock_then_stop_server(string $lock_path, int $pid)
{
    $stop = getenv('ZUD_SOURCE_DIR') . '/tests/phpt/lib/stop_server.sh';
    $code = '$f = fopen(' . var_export($lock_path, true) . ', "c"); flock($f, LOCK_EX);
        echo "locked\n"; fflush(STDOUT);
        $ino = fstat($f)["ino"];
        for ($i = 0; $i < 6000; $i++) {
            foreach (file("/proc/locks") as $l) {
                if (str_contains($l, "->") && preg_match("/:(\\d+) /", $l, $m) && (int)$m[1] === $ino) {
                    break 2;
                }
            }
            usleep(10000);
        }
        shell_exec(' . var_export(escapeshellarg($stop) . ' ' . $pid, true) . ');
        flock($f, LOCK_UN);';
    $proc = proc_open([PHP_BINARY, '-n', '-r', $code], [1 => ['pipe', 'w']], $pipes);
    if (trim(fgets($pipes[1])) !== 'locked') {
        throw new RuntimeException('child did not lock');
    }
    return $proc;
}

[$root, $pid] = start_private_server();
switch_root($root);
$dest = ZudTest\temp_dir('dest');
$src = ZudTest\temp_dir('src');
make_tree($src, ['f.txt' => 'content']);
// Names sort as a..., b..., c...: importDB takes them in that order.
$ids = [];
foreach (['a', 'b', 'c'] as $p) {
    $id = $p . substr(ZudTest\account_id(), 1);
    $ids[$p] = $id;
    backup(dest_index($id, $dest), $src, $p, 'snap.0001');
}
$out = ZudTest\temp_dir('out');
ZudUrivi\SnapIndex::exportDB($out);
echo count(scandir($out)) - 2, " files exported\n";

echo 'log file cannot be set: ';
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::exportDB($out, '/nonexistent/dir/x.log'));
echo 'importDB, same: ';
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::importDB($out, '/nonexistent/dir/x.log'));

echo 'output directory missing: ';
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::exportDB("$out/missing"));
echo 'import directory missing: ';
ZudTest\show_throw(fn() => var_dump(ZudUrivi\SnapIndex::importDB("$out/missing")));

echo 'names without a table part are skipped: ';
$odd = ZudTest\temp_dir('odd');
file_put_contents("$odd/README", 'not a table');
file_put_contents("$odd/snap.0001", 'no account before it');
ZudTest\show_throw(fn() => var_dump(ZudUrivi\SnapIndex::importDB($odd)));

echo 'a broken file: ';
$broken = ZudTest\temp_dir('broken');
$file = "$broken/{$ids['a']}_snap.0009";
file_put_contents($file, substr(file_get_contents("$out/{$ids['a']}_snap.0001"), 0, 150));
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::importDB($broken));

echo 'account lock directory missing: ';
rename("$root/var/run/dozorurur", "$root/var/run/moved");
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::exportDB($out));
echo 'importDB, same: ';
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::importDB($out));
rename("$root/var/run/moved", "$root/var/run/dozorurur");

// The server goes away while importDB waits for b's lock: b's file fails to
// connect and the run ends there; a's files were imported, c's never read.
[$root2, $pid2] = start_private_server();
switch_root($root2);
$child = hold_lock_then_stop_server("$root2/var/run/dozorurur/{$ids['b']}.lock", $pid2);
echo 'server lost in the middle of importDB: ';
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::importDB($out));
proc_close($child);
$pid2 = start_server($root2);
foreach ($ids as $p => $id) {
    echo "  $p: ", count(snap_dump($id, 'snap.0001')), " entries\n";
}
stop_private_server($pid2);

echo 'exportDB with the server down: ';
stop_private_server($pid);
$empty = ZudTest\temp_dir('out');
switch_root($root);
$down_log = ZudTest\temp_dir('logs') . '/down.log';
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::exportDB($empty, $down_log,
                                                        ZudUrivi\SnapIndex::SNAP_INDEX_LOG_ERROR));
echo '  written: ', count(scandir($empty)) - 2, "\n";
// The log says where the socket was looked for.
foreach (file($down_log, FILE_IGNORE_NEW_LINES) as $line) {
    echo '  log: ', preg_replace('/^\[[^]]*\] \[PID \d+\] /', '', $line), "\n";
}

echo 'no server under that root (exportDB asks the server for its tables): ';
$bare = ZudTest\temp_dir('bare');
switch_root($bare);
ZudTest\show_throw(fn() => var_dump(ZudUrivi\SnapIndex::exportDB($empty)));

echo 'too few arguments: ';
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::exportDB());
echo 'too few arguments: ';
ZudTest\show_throw(fn() => ZudUrivi\SnapIndex::importDB());
?>
--EXPECTF--
6 files exported
log file cannot be set: Exception(0): Unable to set logger
importDB, same: Exception(0): Unable to set logger
output directory missing: Exception(0): Unable to creat snap meta export file %s/missing/%s
import directory missing: NULL
no exception
names without a table part are skipped: NULL
no exception
a broken file: Protocol failure - %sException(0): Unable to import snap meta data %s/a%s_snap.0009
account lock directory missing: Exception(0): Unable to open lock file on function zim_SnapIndex_exportDB
importDB, same: Exception(0): Unable to open lock file
server lost in the middle of importDB: Exception(0): Unable to connect to the ZudUrivi server
  a: 2 entries
  b: 0 entries
  c: 0 entries
exportDB with the server down: Exception(0): Unable to connect to the ZudUrivi server
  written: 0
  log: [ERROR] Unable to connect to the ZudUrivi server at %s/tmp/dozorurur/sock_001.sock: %s
no server under that root (exportDB asks the server for its tables): Exception(0): Unable to connect to the ZudUrivi server
too few arguments: Exception(0): Failed on zend_parse_parameters. File: %smethod_maintenance.cc Function: zim_SnapIndex_exportDB Line: %d [previous ArgumentCountError]
too few arguments: Exception(0): Failed on zend_parse_parameters. File: %smethod_maintenance.cc Function: zim_SnapIndex_importDB Line: %d [previous ArgumentCountError]
