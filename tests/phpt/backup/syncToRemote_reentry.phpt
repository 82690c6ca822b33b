--TEST--
A getAuthData or setSize callback that starts another operation of the same account is refused at once instead of waiting for the outer call's lock for ever
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

// The calls run in a child process killed after 20 s, so that a deadlock
// shows as such instead of hanging the suite.
$code = <<<'PHP'
$id = $argv[1]; $src = $argv[2]; $dest = $argv[3];
$inner = null;
$attempt = function (string $where, callable $call) {
    try { $call(); echo "$where: inner call ran\n"; }
    catch (Exception $e) { echo "$where: ", $e->getMessage(), "\n"; }
};
class ReentrantDestination extends ZudTest\Destination {
    public $hook;
    public function getAuthData() { ($this->hook)(); return parent::getAuthData(); }
}
class ReentrantItem { public $hook; function setSize(int $size) { ($this->hook)(); } }

$dest_obj = new ReentrantDestination($dest);
$idx = new ZudUrivi\SnapIndex($id, 2, 10, $dest_obj, ZudTest\local_plugin(), ZudTest\temp_dir('ws'),
                              ZudTest\HASH);
$other = ZudTest\backup_index($id, ZudTest\local_plugin(), $dest);
$stranger = ZudTest\backup_index(ZudTest\account_id(), ZudTest\local_plugin(), $dest);
$el = ZudTest\element($src, '/acct/SNAP01');
$dest_obj->hook = function () use ($attempt, $idx, $other, $stranger, $src) {
    static $done = false;
    if ($done) return;
    $done = true;
    $attempt('getAuthData, same object', fn() => $idx->removeSnap('/acct/SNAP09', 'SNAP09'));
    $attempt('getAuthData, another object of the account',
             fn() => $other->syncToRemote([ZudTest\element($src, '/acct/SNAP02')], '/acct/SNAP02', 'SNAP02'));
    $attempt('getAuthData, importSnap', fn() => $other->importSnap('/acct', 'SNAP01'));
    // Another account is not held: its call runs (and fails on its own).
    $attempt('getAuthData, another account', fn() => $stranger->removeSnap('/other/SNAP09', 'SNAP09'));
};
$item = new ReentrantItem();
$item->hook = function () use ($attempt, $other, $src) {
    $attempt('setSize, same account',
             fn() => $other->syncToRemote([ZudTest\element($src, '/acct/SNAP03')], '/acct/SNAP03', 'SNAP03'));
};
$el['snap_item'] = $item;
$idx->syncToRemote([$el], '/acct/SNAP01', 'SNAP01');
echo "outer backup: done\n";
// The lock is free again afterwards.
$other->syncToRemote([ZudTest\element($src, '/acct/SNAP02')], '/acct/SNAP02', 'SNAP02');
echo "a backup after it: done\n";
PHP;

$src = ZudTest\temp_dir('src');
$dest = ZudTest\temp_dir('dest');
ZudTest\make_files($src, ['a.txt' => 'aaa', 'd/b.txt' => 'bbb']);
$id = ZudTest\account_id();
$cmd = [PHP_BINARY, '-n', '-d', 'extension=' . ZudTest\build_dir() . '/ext/zudurivi.so', '-r',
        'require ' . var_export(__DIR__ . '/../lib/backup.inc', true) . ';' . $code, $id, $src, $dest];
$proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
stream_set_blocking($pipes[1], false);
stream_set_blocking($pipes[2], false);
$out = '';
// A bound for a deadlock, far beyond the few backups' time on a slow machine.
$deadline = microtime(true) + 180;
while (proc_get_status($proc)['running'] && microtime(true) < $deadline) {
    $out .= stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    usleep(20000);
}
if (proc_get_status($proc)['running']) {
    proc_terminate($proc, 9);
    $out .= "still running after 180 s: killed\n";
}
$out .= stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
proc_close($proc);
echo $out;
echo "SNAP01 entries: ", count(ZudTest\snap_entries($id, 'SNAP01')), "\n";
?>
--EXPECTF--
getAuthData, same object: Unable to lock account %s: an operation of this account is already running in this process
getAuthData, another object of the account: Unable to lock account %s: an operation of this account is already running in this process
getAuthData, importSnap: Unable to lock account %s: an operation of this account is already running in this process
getAuthData, another account: Unable to remove SNAP09 from the snaps meta table

setSize, same account: Unable to lock account %s: an operation of this account is already running in this process
outer backup: done
a backup after it: done
SNAP01 entries: 4
