--TEST--
SnapIndex::syncToRemote holds the account lock: backups of one account run one after the other
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$id = ZudTest\account_id();
$lock = ZudTest\root() . "/var/run/dozorurur/$id.lock";
$src = ZudTest\temp_dir('src');
ZudTest\make_files($src, ['1' => 'a', '2' => 'b', '3' => 'c', '4' => 'd']);
$dest = ZudTest\temp_dir('dest');

// A plug-in that cannot be loaded: its message, and the lock is free again.
$bad = ZudTest\backup_index($id, '/nonexistent/plugin.so', $dest);
ZudTest\show_throw(fn() => $bad->syncToRemote([ZudTest\element($src, '/acct/SNAP00')],
                                              '/acct/SNAP00', 'SNAP00'));
$fd = fopen($lock, 'r');
var_dump(flock($fd, LOCK_EX | LOCK_NB));
flock($fd, LOCK_UN);

// Two processes back up the same account at once through slow uploads; the
// fixture's record shows each one's calls from init to dtor in one piece.
$rec = ZudTest\temp_dir('rec') . '/calls';
$auth = ZudTest\fixture_auth($dest, $rec, 'hang_ms=40');
$code = '$i = ZudTest\backup_index($argv[1], ZudTest\fixture_plugin(), $argv[2], threads: 1);
         $i->syncToRemote([ZudTest\element($argv[3], "/acct/$argv[4]")], "/acct/$argv[4]", $argv[4]);
         echo "done\n";';
$children = [];
foreach (['SNAP01', 'SNAP02'] as $snap) {
    $cmd = [PHP_BINARY, '-n', '-d', 'extension=' . ZudTest\build_dir() . '/ext/zudurivi.so', '-r',
            'require ' . var_export(__DIR__ . '/../lib/backup.inc', true) . ";$code",
            $id, $auth, $src, $snap];
    $children[] = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $outputs[] = $pipes;
}
foreach ($children as $n => $child) {
    echo trim(stream_get_contents($outputs[$n][1]) . stream_get_contents($outputs[$n][2])), " ";
    proc_close($child);
}
echo "\n";
$open = 0;
$runs = 0;
foreach (file($rec, FILE_IGNORE_NEW_LINES) as $line) {
    $word = explode(' ', $line)[0];
    if ($word === 'init_v2') { $open++; $runs++; }
    if ($word === 'dtor') $open--;
    if ($open > 1) { echo "overlap: $line\n"; break; }
}
echo "runs: $runs\n";
?>
--EXPECT--
Exception(0): Unable to open destination executable
bool(true)
done done 
runs: 2
