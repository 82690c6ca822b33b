--TEST--
A backup of a tree holding a bind mount of one of its own ancestors: the scan does not enter a directory it is already inside, logs the loop, and ends with code 101
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php
if (posix_geteuid() !== 0) die('skip bind mounts need root');
exec('unshare -m true 2>&1', $o, $rc);
if ($rc !== 0) die('skip no private mount namespace here');
?>
--FILE--
<?php
require __DIR__ . '/attacks.inc';
use ZudTest as T;

$src = T\temp_dir('src');
T\make_files($src, ['a.txt' => 'abc', 'sub/b.txt' => 'de', 'sub/loop' => null]);
$store = T\temp_dir('store');
$log = T\temp_dir('log') . '/backup.log';
$id = T\account_id();
// The mount lives in a namespace of the backup's own: it goes with it.
$code = 'ZudTest\show_throw(fn() => ZudTest\backup_index($argv[1], ZudTest\local_plugin(), $argv[2], $argv[3])'
      . '->syncToRemote([ZudTest\element($argv[4], "/acct/SNAP01")], "/acct/SNAP01", "SNAP01"));';
$php = escapeshellarg(PHP_BINARY) . ' -n -d extension=' . escapeshellarg(T\build_dir() . '/ext/zudurivi.so')
     . ' -r ' . escapeshellarg('require ' . var_export(__DIR__ . '/attacks.inc', true) . ';' . $code)
     . ' ' . implode(' ', array_map('escapeshellarg', [$id, $store, $log, $src]));
$cmd = 'mount --bind ' . escapeshellarg($src) . ' ' . escapeshellarg("$src/sub/loop") . " && timeout 300 $php";
$proc = proc_open(['unshare', '-m', 'sh', '-c', $cmd], [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
echo stream_get_contents($pipes[1]), stream_get_contents($pipes[2]);
echo "exit: ", proc_close($proc), "\n";
T\show_snap($id, 'SNAP01');
foreach (T\log_lines($log, ['already being scanned']) as $line) {
    echo str_replace($src, 'SRC', substr($line, strpos($line, 'The '))), "\n";
}
?>
--EXPECT--
Exception(101): Some files where failed to upload
exit: 0
  '/' 40755 5
  'a.txt' 100644 3
  'sub' 40755 2
  'sub/b.txt' 100644 2
The 'SRC/sub/loop' directory was skipped: it is already being scanned (a loop in the tree)
