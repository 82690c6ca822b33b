--TEST--
Files replaced, appended to, deleted and created while a backup uploads them: each restored file is one whole version of it, replaced and deleted ones are left out as vanished, ever-growing ones as failed (code 101), and a backup of the settled tree restores exactly
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip restores set owners: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/../lib/faults.inc';
use ZudTest as T;

// Version $v of replaced file $i: a header naming it, then a body whose
// length depends on the version, so a mix of two versions shows.
function version(int $i, int $v): string
{
    return "file $i version $v\n" . str_repeat(chr(65 + $v % 26), 50000 + 997 * $v);
}
function is_version(int $i, string $data): bool
{
    return preg_match("/^file $i version (\\d+)\n/", $data, $m) === 1 && $data === version($i, (int)$m[1]);
}
// Replaces a file as editors and package managers do: a new file renamed
// over the old one.
function replace(string $path, string $data): void
{
    file_put_contents("$path.tmp", $data);
    rename("$path.tmp", $path);
}

$server = new T\PrivateServer();
$server->use();
$src = T\temp_dir('src');
$store = T\temp_dir('store');
for ($i = 0; $i < 6; $i++) {
    T\make_files($src, ["stable/s$i.txt" => "stable $i\n", "replaced/r$i.dat" => version($i, 0),
                        "vanishing/v$i.txt" => str_repeat("vanishing $i\n", 100)]);
}
for ($i = 0; $i < 4; $i++) T\make_files($src, ["grown/g$i.log" => "line 0 of $i\n"]);
mkdir("$src/appearing");

$id = T\account_id();
$rec = T\temp_dir('rec') . '/calls';
$log = T\temp_dir('log') . '/backup.log';
// Every upload waits, once the plug-in has it and before it reads, until the
// test has changed the tree once more.
$holds = new T\Holds($rec);
$child = new T\Child('
    $idx = ZudTest\backup_index($argv[1], ZudTest\fixture_plugin(), $argv[2], $argv[4], 2, 100);
    ZudTest\show_throw(fn() => $idx->syncToRemote([ZudTest\element($argv[3], "/acct/SNAP01")],
                                                  "/acct/SNAP01", "SNAP01"));',
    [$id, "root=$store;record=$rec;" . $holds->auth(), $src, $log]);
// Once the scan has queued every file, no upload has been read yet: the tree
// changes between the scan and the uploads, and during each of them.
T\wait_until(fn() => str_contains((string)@file_get_contents($log), 'has been completed'), 60,
              'the end of the scan');
foreach (glob("$src/vanishing/*") as $f) unlink($f);
$round = 0;
while ($child->running()) {
    $waiting = $holds->waiting();
    $round++;
    for ($i = 0; $i < 6; $i++) replace("$src/replaced/r$i.dat", version($i, $round));
    for ($i = 0; $i < 4; $i++) file_put_contents("$src/grown/g$i.log", "line $round of $i\n", FILE_APPEND);
    if ($round <= 20) file_put_contents("$src/appearing/n$round.txt", "new file $round\n");
    foreach (array_keys($waiting) as $k) $holds->release($k);
    usleep(5000);
}
echo "backup: ", $child->finish();
echo "index: ", $server->check(), "\n";

$dest = T\temp_dir('dest');
T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', $dest)], '/acct/SNAP01', 'SNAP01');
$bad = [];
foreach (T\files_below($dest) as $f) {
    $got = file_get_contents("$dest/$f");
    $ok = match (dirname($f)) {
        'stable' => $got === file_get_contents("$src/$f"),
        'replaced' => is_version((int)substr(basename($f), 1), $got),
        'grown' => str_starts_with(file_get_contents("$src/$f"), $got),
        'vanishing' => $got === str_repeat('vanishing ' . substr(basename($f), 1, 1) . "\n", 100),
        'appearing' => $got === file_get_contents("$src/$f"),
    };
    if (!$ok) $bad[] = $f;
}
echo "files that are no whole version: ", json_encode($bad), "\n";
$restored = T\files_below($dest);
foreach (['stable', 'grown', 'vanishing', 'appearing'] as $d) {
    echo "$d: ", count(array_filter($restored, fn($f) => dirname($f) === $d)), " restored\n";
}
// A file renamed over one the scan saw is another inode: the old one is
// stored only when its read had begun, the others are left out as vanished.
$logged = file_get_contents($log);
$vanished = fn(string $f) => str_contains($logged, "The file '$src/$f' vanished while reading");
$unaccounted = [];
for ($i = 0; $i < 6; $i++) {
    if (!in_array("replaced/r$i.dat", $restored, true) && !$vanished("replaced/r$i.dat")) {
        $unaccounted[] = "r$i.dat";
    }
}
echo "replaced files neither restored nor logged as vanished: ", json_encode($unaccounted), "\n";
$gone = array_filter(range(0, 5), fn($i) => $vanished("vanishing/v$i.txt"));
echo "deleted files logged as vanished: ", count($gone), "\n";
echo "grown files logged as failed: ",
     substr_count($logged, "changed while it was read twice; not stored in this run"), "\n";

echo "a backup of the settled tree: ";
T\show_throw(fn() => T\backup_index($id, T\local_plugin(), $store)
    ->syncToRemote([T\element($src, '/acct/SNAP01')], '/acct/SNAP01', 'SNAP01'));
T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', $dest, 4)], '/acct/SNAP01', 'SNAP01');
echo T\compare_trees($src, $dest), "\n";
echo "index: ", $server->check(), "; destination: ", T\store_matches_records($id, $store), "\n";
?>
--EXPECT--
backup: Exception(101): Some files where failed to upload
index: clean
returned NULL
files that are no whole version: []
stable: 6 restored
grown: 0 restored
vanishing: 0 restored
appearing: 0 restored
replaced files neither restored nor logged as vanished: []
deleted files logged as vanished: 6
grown files logged as failed: 4
a backup of the settled tree: no exception
returned NULL
same
index: clean; destination: exact
