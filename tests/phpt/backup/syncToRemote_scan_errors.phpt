--TEST--
SnapIndex::syncToRemote logs why a directory could not be scanned (no permission is not "deleted"), and backs up paths longer than 4096 bytes whole
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php
if (posix_geteuid() !== 0) die('skip needs root to drop its file-access capabilities');
exec('setpriv --bounding-set -dac_override,-dac_read_search true 2>&1', $o, $rc);
if ($rc !== 0) die('skip setpriv cannot drop capabilities here');
?>
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';
use ZudTest as T;

$src = T\temp_dir('src');
T\make_files($src, ['a.txt' => 'abc', 'locked/secret.txt' => 'no', 'gone' => null]);
chmod("$src/locked", 0);
// 20 levels of 250-byte names: a file path of over 5000 bytes.
$name = str_repeat('n', 250);
// perl: its chdir and mkdir take the short relative names as they are.
exec('perl -e ' . escapeshellarg('chdir $ARGV[0] or die; for (1..21) { my $n = $_ == 1 ? "deep" : $ARGV[1];'
     . ' mkdir $n or die; chdir $n or die } open(my $f, ">", "f.txt") or die; print $f "bottom";')
     . ' ' . escapeshellarg($src) . ' ' . $name, $out, $rc);
if ($rc !== 0) die("cannot make the deep tree\n");
rmdir("$src/gone");

$store = T\temp_dir('store');
$log = T\temp_dir('log') . '/backup.log';
$id = T\account_id();
// Without the capabilities that let root pass any permission, as a backup
// running for an ordinary user would.
$code = 'ZudTest\show_throw(fn() => ZudTest\backup_index($argv[1], ZudTest\local_plugin(), $argv[2], $argv[3])'
      . '->syncToRemote([ZudTest\element($argv[4], "/acct/SNAP01")], "/acct/SNAP01", "SNAP01"));';
$proc = proc_open(['setpriv', '--bounding-set', '-dac_override,-dac_read_search', '--', PHP_BINARY, '-n',
                   '-d', 'extension=' . T\build_dir() . '/ext/zudurivi.so',
                   '-r', 'require ' . var_export(__DIR__ . '/../lib/backup.inc', true) . ';' . $code,
                   $id, $store, $log, $src], [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
echo stream_get_contents($pipes[1]), stream_get_contents($pipes[2]);
proc_close($proc);
chmod("$src/locked", 0755);

foreach (file($log, FILE_IGNORE_NEW_LINES) as $line) {
    if (str_contains($line, 'while scanning')) {
        echo str_replace($src, 'SRC', substr($line, strpos($line, 'The '))), "\n";
    }
}
$entries = T\snap_entries($id, 'SNAP01');
$deep = 'deep/' . implode('/', array_fill(0, 20, $name)) . '/f.txt';
echo "deep file: ", isset($entries[$deep]) ? "size {$entries[$deep]['size']}" : 'missing', "\n";
echo "entries: ", count($entries), "\n";
var_dump(isset($entries['locked']), isset($entries['a.txt']));
?>
--EXPECT--
Exception(101): Some files where failed to upload
The 'SRC/locked' directory could not be opened while scanning: Permission denied
deep file: size 6
entries: 24
bool(false)
bool(true)
