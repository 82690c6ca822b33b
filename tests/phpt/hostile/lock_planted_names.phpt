--TEST--
Names planted in the group-writable lock directories by another user make a root operation refuse, never create or lock a file elsewhere
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php
if (posix_geteuid() !== 0) die('skip needs root: the attacker plants names as nobody beside a root process');
if (!is_executable('/usr/bin/setpriv')) die('skip needs setpriv to act as nobody');
?>
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';

// The attacker: nobody, a member of the group that may write the lock
// directories (here nogroup, as the install's zudurivi).
function as_nobody(array $cmd): void
{
    $full = array_merge(['/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'], $cmd);
    $proc = proc_open($full, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    if (proc_close($proc) !== 0) throw new RuntimeException(implode(' ', $cmd) . ": $out");
}

// A root of fixed directories laid out as the install makes them: the lock
// directories root-owned, group-writable and sticky (1770).
$attack = sys_get_temp_dir() . '/zud-lock-attack-' . bin2hex(random_bytes(4));
$locks = "$attack/var/run/dozorurur";
$logs = "$attack/var/run/duduririz5/logs";
foreach ([$locks, $logs] as $d) {
    mkdir($d, 0755, true);
    chgrp($d, 'nogroup');
    chmod($d, 01770);
}
chmod($attack, 0755);
// What the attacker aims at: names in a directory only root may enter.
mkdir("$attack/victim", 0700);
$nologin = "$attack/victim/nologin";
file_put_contents("$attack/victim/shadow", "root-only\n");
$shadow_before = stat("$attack/victim/shadow");

$id = ZudTest\account_id();
$idx = ZudTest\new_index($id, 'abcdef0123456789abcdef01');
$logdir = ZudTest\temp_dir('logs');
// The object is connected; from here the lock files are looked up in $attack.
$real_root = getenv('ZUDURIVI_ROOT');
putenv("ZUDURIVI_ROOT=$attack");

$remove = fn() => $idx->removeSnap('/b/acct/snap.0001', 'snap.0001');
$backup = fn() => $idx->syncToRemote(
    [['source' => $logdir, 'destination' => '/b/acct/snap.0001', 'exclude' => [], 'include' => []]],
    '/b/acct/snap.0001', 'snap.0001');

echo "-- account lock: a link to a missing root-only file\n";
as_nobody(['ln', '-s', $nologin, "$locks/$id.lock"]);
foreach (['removeSnap' => $remove, 'syncToRemote' => $backup] as $what => $call) {
    echo "$what: ";
    ZudTest\show_throw($call);
}
var_dump(file_exists($nologin));
unlink("$locks/$id.lock");

echo "-- account lock: a link to an existing root-only file\n";
as_nobody(['ln', '-s', "$attack/victim/shadow", "$locks/$id.lock"]);
ZudTest\show_throw($remove);
clearstatcache();
$shadow_after = stat("$attack/victim/shadow");
var_dump(file_get_contents("$attack/victim/shadow") === "root-only\n",
         $shadow_after['mtime'] === $shadow_before['mtime'],
         $shadow_after['uid'] === 0 && $shadow_after['gid'] === 0);
unlink("$locks/$id.lock");

echo "-- account lock: the attacker's own file, held locked so that a root operation would wait for ever\n";
// flock --no-fork: the sleeping process itself holds the lock, and ends with it.
$holder = proc_open(['/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups',
                     'flock', '--no-fork', '-x', "$locks/$id.lock", 'sleep', '60'],
                    [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'],
                     2 => ['file', '/dev/null', 'w']], $pipes);
for ($i = 0; $i < 12000 && !file_exists("$locks/$id.lock"); $i++) usleep(10000);
ZudTest\show_throw($remove);
proc_terminate($holder);
proc_close($holder);
unlink("$locks/$id.lock");

echo "-- log lock: a link to a missing root-only file\n";
as_nobody(['ln', '-s', $nologin, "$logs/app.log.lock"]);
ZudTest\show_throw(fn() => $idx->setLogger("$logdir/app.log"));
var_dump(file_exists($nologin), file_exists("$logdir/app.log"));
unlink("$logs/app.log.lock");

echo "-- with nothing planted, the same calls take their locks as before\n";
var_dump($idx->setLogger("$logdir/app.log"));
ZudTest\show_throw($remove);
$st = lstat("$locks/$id.lock");
printf("lock file: regular %s, owner %d, mode %o\n", var_export(($st['mode'] & 0170000) === 0100000, true),
       $st['uid'], $st['mode'] & 0777);

putenv("ZUDURIVI_ROOT=$real_root");
exec('rm -rf ' . escapeshellarg($attack));
?>
--EXPECTF--
-- account lock: a link to a missing root-only file
removeSnap: Exception(0): Unable to open lock file %s/var/run/dozorurur/%s.lock: it is a symbolic link
syncToRemote: Exception(0): Unable to open lock file %s/var/run/dozorurur/%s.lock: it is a symbolic link
bool(false)
-- account lock: a link to an existing root-only file
Exception(0): Unable to open lock file %s/var/run/dozorurur/%s.lock: it is a symbolic link
bool(true)
bool(true)
bool(true)
-- account lock: the attacker's own file, held locked so that a root operation would wait for ever
Exception(0): Unable to open lock file %s/var/run/dozorurur/%s.lock: it is owned by uid 65534, not by this process's user (uid 0)
-- log lock: a link to a missing root-only file
Unable to open lock file %s/var/run/duduririz5/logs/app.log.lock: it is a symbolic linkException(0): Unable to set logger
bool(false)
bool(false)
-- with nothing planted, the same calls take their locks as before
bool(true)
Exception(0): Unable to remove snap.0001 from the snaps meta table

lock file: regular true, owner 0, mode 600
