--TEST--
A NUL byte in any path argument of any method is refused with one message; a real backup with a NUL in its source or destination stops at once and records nothing
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';
use ZudUrivi\SnapIndex;

$id = ZudTest\account_id();
$src = ZudTest\temp_dir('src');
$dest = ZudTest\temp_dir('dest');
$ws = ZudTest\temp_dir('ws');
$logs = ZudTest\temp_dir('logs');
ZudTest\make_files($src, ['a.txt' => 'aaa', 'sub/b.txt' => 'bbb']);
$idx = ZudTest\backup_index($id, ZudTest\local_plugin(), $dest);
$snap = '/acct/SNAP01';
$el = fn(array $over = []) => array_merge(ZudTest\element($src, $snap), $over);
$item = fn(array $over = []) => array_merge(['source' => $snap, 'destination' => ZudTest\temp_dir('to'),
                                             'exclude' => [], 'include' => [], 'flags' => 0], $over);
$new = fn(string $so, string $workspace) =>
    new SnapIndex($id, 2, 10, new ZudTest\Destination($dest), $so, $workspace, ZudTest\HASH);

// Every path argument, each with a NUL inside an otherwise valid call.
$rows = [
    '__construct so_path' => fn() => $new(ZudTest\local_plugin() . "\0x", $ws),
    '__construct workspace_path' => fn() => $new(ZudTest\local_plugin(), "$ws\0x"),
    'setLogger log_file_name' => fn() => $idx->setLogger("$logs/a.log\0b"),
    'syncToRemote source_path' => fn() => $idx->syncToRemote([$el()], "/acct\0/SNAP01", 'SNAP01'),
    'syncToRemote source' => fn() => $idx->syncToRemote([$el(['source' => "$src\0x"])], $snap, 'SNAP01'),
    'syncToRemote destination' => fn() => $idx->syncToRemote([$el(['destination' => "$snap/a\0b"])], $snap, 'SNAP01'),
    'syncToRemote exclude' => fn() => $idx->syncToRemote([$el(['exclude' => ["a\0*"]])], $snap, 'SNAP01'),
    'syncToRemote include' => fn() => $idx->syncToRemote([$el(['include' => ["a\0*"]])], $snap, 'SNAP01'),
    'syncToRemote links path' => fn() => $idx->syncToRemote(
        [$el(['links' => [['path' => "a.txt\0x", 'size' => 3, 'mtime' => 1]]])], $snap, 'SNAP01'),
    'syncToLocal source_path' => fn() => $idx->syncToLocal([$item()], "/acct\0/SNAP01", 'SNAP01'),
    'syncToLocal source' => fn() => $idx->syncToLocal([$item(['source' => "$snap/a\0b"])], $snap, 'SNAP01'),
    'syncToLocal destination' => fn() => $idx->syncToLocal([$item(['destination' => "$dest\0x"])], $snap, 'SNAP01'),
    'syncToLocal exclude' => fn() => $idx->syncToLocal([$item(['exclude' => ["a\0*"]])], $snap, 'SNAP01'),
    'syncToLocal include' => fn() => $idx->syncToLocal([$item(['include' => ["a\0*"]])], $snap, 'SNAP01'),
    'listDir file_path' => fn() => $idx->listDir("$src/a\0b", $src, 'SNAP01'),
    'listDir path' => fn() => $idx->listDir("$src/a", "$src\0", 'SNAP01'),
    'getFileStat file_path' => fn() => $idx->getFileStat("$src/a\0b", $src, 'SNAP01'),
    'getFileStat path' => fn() => $idx->getFileStat("$src/a", "$src\0", 'SNAP01'),
    'removeSnap source_path' => fn() => $idx->removeSnap("/acct\0/SNAP01", 'SNAP01'),
    'importSnap file_path' => fn() => $idx->importSnap("/acct\0", 'SNAP01'),
    'exportDB export_path' => fn() => SnapIndex::exportDB("$ws\0x"),
    'exportDB log_file_name' => fn() => SnapIndex::exportDB($ws, "$logs/db.log\0x"),
    'importDB import_path' => fn() => SnapIndex::importDB("$ws\0x"),
    'importDB log_file_name' => fn() => SnapIndex::importDB($ws, "$logs/db.log\0x"),
];
foreach ($rows as $what => $call) {
    echo "$what: ";
    ZudTest\show_throw($call);
}
echo "log files made: ", count(glob("$logs/*")), "\n";

// The two reported faults, with a real backup run in a child process that
// is killed after 10 s: before the refusal, a NUL in the source made the scan
// reopen the source in every subdirectory for ever (the index server's data
// grew by gigabytes), and a NUL in the destination recorded every entry
// under one name and reported success.
$data_dir = ZudTest\root() . '/var/lib/dozorurur';
$data_size = function () use ($data_dir): int {
    $total = 0;
    foreach (new RecursiveIteratorIterator(new RecursiveDirectoryIterator($data_dir,
                 FilesystemIterator::SKIP_DOTS)) as $f) {
        $total += $f->getSize();
    }
    return $total;
};
function bounded_backup(string $id, string $dest, array $element, string $snap, string $name): string
{
    $code = '$e = unserialize(base64_decode($argv[3]));
             $idx = ZudTest\backup_index($argv[1], ZudTest\local_plugin(), $argv[2]);
             try { $idx->syncToRemote([$e], $argv[4], $argv[5]); echo "backup ok"; }
             catch (Exception $x) { echo $x->getMessage(); }';
    $cmd = [PHP_BINARY, '-n', '-d', 'extension=' . ZudTest\build_dir() . '/ext/zudurivi.so', '-r',
            'require ' . var_export(__DIR__ . '/../lib/backup.inc', true) . ';' . $code,
            $id, $dest, base64_encode(serialize($element)), $snap, $name];
    $proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
    stream_set_blocking($pipes[1], false);
    $out = '';
    // A bound for a hang, far beyond a small backup's time on a slow machine.
    $deadline = microtime(true) + 180;
    while (proc_get_status($proc)['running'] && microtime(true) < $deadline) {
        $out .= stream_get_contents($pipes[1]);
        usleep(20000);
    }
    if (proc_get_status($proc)['running']) {
        proc_terminate($proc, 9);
        $out = 'still running after 180 s: killed';
    }
    $out .= stream_get_contents($pipes[1]);
    proc_close($proc);
    return $out;
}
ZudTest\make_files($src, ['sub/deeper/c.txt' => 'ccc', 'sub2/d.txt' => 'ddd']);
$before = $data_size();
echo "source with NUL: ", bounded_backup($id, $dest, ZudTest\element("$src\0tail", $snap), $snap, 'SNAP01'), "\n";
echo "destination with NUL: ",
     bounded_backup($id, $dest, ZudTest\element($src, "$snap/tree\0x"), $snap, 'SNAP01'), "\n";
echo "entries recorded: ", count(ZudTest\snap_entries($id, 'SNAP01')), "\n";
echo "stored contents: ", count(ZudTest\full_records($id)), "\n";
echo "files on the destination: ", count(ZudTest\files_below($dest)), "\n";
$grown = $data_size() - $before;
echo "index data grew by less than 1 MB: ", var_export($grown < (1 << 20), true), "\n";

// The same trees without the NUL are backed up as usual.
echo "valid: ", bounded_backup($id, $dest, ZudTest\element($src, $snap), $snap, 'SNAP01'), "\n";
echo "entries recorded: ", count(ZudTest\snap_entries($id, 'SNAP01')), "\n";
?>
--EXPECT--
__construct so_path: Exception(0): Invalid so_path! The so_path must not contain NUL bytes
__construct workspace_path: Exception(0): Invalid workspace_path! The workspace_path must not contain NUL bytes
setLogger log_file_name: Exception(0): Invalid log_file_name! The log_file_name must not contain NUL bytes
syncToRemote source_path: Exception(0): Invalid source_path! The source_path must not contain NUL bytes
syncToRemote source: Exception(0): Invalid source! The source must not contain NUL bytes
syncToRemote destination: Exception(0): Invalid destination! The destination must not contain NUL bytes
syncToRemote exclude: Exception(0): Invalid exclude! The exclude must not contain NUL bytes
syncToRemote include: Exception(0): Invalid include! The include must not contain NUL bytes
syncToRemote links path: Exception(0): Invalid path! The path must not contain NUL bytes
syncToLocal source_path: Exception(0): Invalid source_path! The source_path must not contain NUL bytes
syncToLocal source: Exception(0): Invalid source! The source must not contain NUL bytes
syncToLocal destination: Exception(0): Invalid destination! The destination must not contain NUL bytes
syncToLocal exclude: Exception(0): Invalid exclude! The exclude must not contain NUL bytes
syncToLocal include: Exception(0): Invalid include! The include must not contain NUL bytes
listDir file_path: Exception(0): Invalid file_path! The file_path must not contain NUL bytes
listDir path: Exception(0): Invalid path! The path must not contain NUL bytes
getFileStat file_path: Exception(0): Invalid file_path! The file_path must not contain NUL bytes
getFileStat path: Exception(0): Invalid path! The path must not contain NUL bytes
removeSnap source_path: Exception(0): Invalid source_path! The source_path must not contain NUL bytes
importSnap file_path: Exception(0): Invalid file_path! The file_path must not contain NUL bytes
exportDB export_path: Exception(0): Invalid export_path! The export_path must not contain NUL bytes
exportDB log_file_name: Exception(0): Invalid log_file_name! The log_file_name must not contain NUL bytes
importDB import_path: Exception(0): Invalid import_path! The import_path must not contain NUL bytes
importDB log_file_name: Exception(0): Invalid log_file_name! The log_file_name must not contain NUL bytes
log files made: 0
source with NUL: Invalid source! The source must not contain NUL bytes
destination with NUL: Invalid destination! The destination must not contain NUL bytes
entries recorded: 0
stored contents: 0
files on the destination: 0
index data grew by less than 1 MB: true
valid: backup ok
entries recorded: 8
