--TEST--
Files written to while the backup reads them: one changed once is read again and stored under the size and time it had then; one that keeps changing is left out of the run (code 101, logged), never stored under a status it did not have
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
T\make_files($src, ['grow.log' => "line 0\n", 'once.dat' => str_repeat('1', 1000),
                    'still.txt' => 'still']);
$store = T\temp_dir('store');
$id = T\account_id();
$rec = T\temp_dir('rec') . '/calls';
$log = T\temp_dir('log') . '/backup.log';
// Every upload waits, after the backup's look at the file and before the
// plug-in reads it, until the test lets it go: the writes land in between.
$holds = new T\Holds($rec);
$child = new T\Child('
    $idx = ZudTest\backup_index($argv[1], ZudTest\fixture_plugin(), $argv[2], $argv[4], 2, 100);
    ZudTest\show_throw(fn() => $idx->syncToRemote([ZudTest\element($argv[3], "/acct/SNAP01")],
                                                  "/acct/SNAP01", "SNAP01"));',
    [$id, "root=$store;record=$rec;" . $holds->auth(), $src, $log]);
$changed_once = false;
$n = 0;
while ($child->running()) {
    file_put_contents("$src/grow.log", "line " . ++$n . "\n", FILE_APPEND);
    foreach ($holds->waiting() as $k => $upload) {
        if (str_contains($upload, 'grow.log')) {
            file_put_contents("$src/grow.log", "line " . ++$n . "\n", FILE_APPEND);
        } elseif (!$changed_once && str_contains($upload, 'once.dat')) {
            file_put_contents("$src/once.dat", str_repeat('2', 500), FILE_APPEND);
            $changed_once = true;
        }
        $holds->release($k);
    }
    usleep(10000);
}
echo "backup: ", $child->finish();
echo "index: ", $server->check(), "\n";
echo "reads of once.dat: ", T\recorded($rec, 'upload', 'once.dat'), "\n";
clearstatcache();
foreach (T\snap_entries($id, 'SNAP01') as $path => $e) {
    if ($path === '/') continue;
    $note = $path === 'once.dat' && $e['size'] === filesize("$src/once.dat")
          && $e['mtime'] === filemtime("$src/once.dat") ? ' (its status after the change)' : '';
    echo "  $path {$e['size']}$note\n";
}
$lines = [];
foreach (file($log, FILE_IGNORE_NEW_LINES) as $line) {
    if (!str_contains($line, 'changed while it was read')) continue;
    $lines[] = str_replace($src, 'SRC', substr($line, strpos($line, 'The ')));
}
sort($lines);
echo implode("\n", $lines), "\n";
$dest = T\temp_dir('dest');
T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', $dest)], '/acct/SNAP01', 'SNAP01');
var_dump(file_get_contents("$dest/once.dat") === file_get_contents("$src/once.dat"));
var_dump(file_exists("$dest/grow.log"));
echo "destination: ", T\store_matches_records($id, $store), "\n";
?>
--EXPECT--
backup: Exception(101): Some files where failed to upload
index: clean
reads of once.dat: 2
  once.dat 1500 (its status after the change)
  still.txt 5
The file 'SRC/grow.log' changed while it was read twice; not stored in this run
The file 'SRC/grow.log' changed while it was read; reading it again
The file 'SRC/once.dat' changed while it was read; reading it again
returned NULL
bool(true)
bool(false)
destination: exact
