--TEST--
The local disk filling up during a restore: code 100 with "No space left on device" in the log, nothing outside the destination touched, no leftovers inside it, and the rerun after space was freed completes
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php
if (posix_geteuid() !== 0) die('skip mounting a small file system needs root');
$dir = sys_get_temp_dir() . '/zud-mount-probe-' . getmypid();
@mkdir($dir);
exec('mount -t tmpfs -o size=1m tmpfs ' . escapeshellarg($dir) . ' 2>&1', $out, $rc);
if ($rc === 0) exec('umount ' . escapeshellarg($dir));
@rmdir($dir);
if ($rc !== 0) die('skip cannot mount a tmpfs here');
?>
--FILE--
<?php
require __DIR__ . '/../lib/faults.inc';
use ZudTest as T;

$server = new T\PrivateServer();
$server->use();
$src = T\temp_dir('src');
$store = T\temp_dir('store');
// 3 MB in eight files, for a 2 MB file system.
for ($i = 0; $i < 8; $i++) {
    $d = $i < 4 ? 'a' : 'b';
    T\make_files($src, ["$d/file$i.bin" => str_repeat(chr(97 + $i), 384 * 1024)]);
    touch("$src/$d/file$i.bin", 1700000000 + $i);
}
$id = T\account_id();
T\backup_index($id, T\local_plugin(), $store)
    ->syncToRemote([T\element($src, '/acct/SNAP01')], '/acct/SNAP01', 'SNAP01');

$mnt = T\temp_dir('mnt');
exec('mount -t tmpfs -o size=2m tmpfs ' . escapeshellarg($mnt), $out, $rc);
register_shutdown_function(fn() => exec('umount ' . escapeshellarg($mnt)));
mkdir("$mnt/dest");
file_put_contents("$mnt/neighbour.txt", 'beside the destination');
$outside = T\temp_dir('outside');
file_put_contents("$outside/keep.txt", 'outside the file system');
$neighbours = fn() => [md5_file("$mnt/neighbour.txt"), md5_file("$outside/keep.txt"),
                       T\files_below($outside), array_diff(scandir($mnt), ['.', '..'])];
$before = $neighbours();

$log = T\temp_dir('log') . '/restore.log';
$idx = T\restore_index($id, $store);
$idx->setLogger($log, ZudUrivi\SnapIndex::SNAP_INDEX_LOG_ERROR);
echo "restore onto a full disk: ";
T\restore($idx, [T\item('/acct/SNAP01', "$mnt/dest")], '/acct/SNAP01', 'SNAP01');
echo "log tells why: ", var_export(str_contains(file_get_contents($log), 'No space left on device'), true), "\n";
echo "neighbours untouched: ", var_export($neighbours() === $before, true), "\n";
$restored = T\files_below("$mnt/dest");
echo "only whole files in the destination: ";
$whole = true;
foreach ($restored as $f) {
    $whole = $whole && is_file("$src/$f") && md5_file("$src/$f") === md5_file("$mnt/dest/$f");
}
exec('find ' . escapeshellarg("$mnt/dest") . " -name '.*'", $hidden);
echo var_export($whole && count($restored) < 8 && $hidden === [], true), "\n";

echo "space freed, the rerun: ";
unlink("$mnt/neighbour.txt");
exec('mount -o remount,size=8m ' . escapeshellarg($mnt));
T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', "$mnt/dest")], '/acct/SNAP01', 'SNAP01');
echo T\compare_trees($src, "$mnt/dest"), "\n";
echo "index: ", $server->check(), "\n";
?>
--EXPECT--
restore onto a full disk: Exception(100): Some files where failed to download
log tells why: true
neighbours untouched: true
only whole files in the destination: true
space freed, the rerun: returned NULL
same
index: clean
