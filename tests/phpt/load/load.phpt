--TEST--
36 PHP processes at once on one server for 20 s (backups of 16 accounts with restores and removals, 10 restoring and 10 browsing a shared snapshot): no error, exact counts, and the server's memory stays flat
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip restores set owners: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/../lib/faults.inc';
use ZudTest as T;

const SECONDS = 20;
// Under AddressSanitizer freed memory waits in a quarantine of 256 MiB before
// it is reused, so the server's resident size grows for most of the run
// whatever it does; a small quarantine lets the flatness below measure the
// server, not the sanitizer.
if (str_contains((string)getenv('LD_PRELOAD'), 'libasan')) {
    putenv('ASAN_OPTIONS=' . getenv('ASAN_OPTIONS') . ':quarantine_size_mb=4');
}
$server = new T\PrivateServer();
$server->use();

$shared = T\account_id();
$shared_store = T\temp_dir('store');
$expected = T\temp_dir('expected');
T\make_sized_tree($expected, 10, 5);
T\backup_index($shared, T\local_plugin(), $shared_store)
    ->syncToRemote([T\element($expected, '/acct/SNAP01')], '/acct/SNAP01', 'SNAP01');

$deadline = microtime(true) + SECONDS;
$worker = 'require ' . var_export(__DIR__ . '/load_worker.inc', true) . ';';
$children = [];
$accounts = [];
for ($i = 0; $i < 16; $i++) {
    $id = T\account_id();
    $store = T\temp_dir('store');
    $src = T\temp_dir('src');
    T\make_sized_tree($src, 3, 4);
    $accounts[$id] = $store;
    $children[] = new T\Child($worker, ['backup', $deadline, $id, $store, $src, T\temp_dir('work')]);
}
for ($i = 0; $i < 10; $i++) {
    $children[] = new T\Child($worker, ['restore', $deadline, $shared, $shared_store, $expected,
                                        T\temp_dir('work')]);
    $children[] = new T\Child($worker, ['browse', $deadline, $shared, $expected]);
}

// Resident memory and descriptors of the server every 100 ms while the
// children run.  Each child ends after the round it is in at the deadline;
// the bound after it only catches one that hangs (a round of 36 processes
// on two slow cores takes a while).
$samples = [];
$fds = [];
while (array_filter($children, fn($c) => $c->running()) && microtime(true) < $deadline + 300) {
    $samples[] = $server->rss_kb();
    $fds[] = $server->fds();
    usleep(100000);
}
$results = [];
foreach ($children as $c) {
    $out = trim($c->finish(0));
    [$status, $kind, $rounds] = explode(' ', $out . '  ', 3);
    if ($status !== 'ok') {
        echo "failed: $out\n";
        continue;
    }
    $results[$kind][] = (int)$rounds;
}
foreach (['backup', 'restore', 'browse'] as $kind) {
    $n = $results[$kind] ?? [];
    echo "$kind: ", count($n), " processes ok, each at least one round: ",
         var_export($n !== [] && min($n) > 0, true), "\n";
    printf("  %d rounds in all, %d to %d per process\n", array_sum($n), $n ? min($n) : 0,
           $n ? max($n) : 0);
}

// Flat: what the server holds once the load is running (a third of the way
// in) is what it holds at the end, give or take a cache's worth of pages.
$third = $samples[intdiv(count($samples), 3)];
$peak = max($samples);
$end = end($samples);
printf("server VmRSS: start %d kB, after a third %d kB, peak %d kB, end %d kB (%d samples)\n",
       $samples[0], $third, $peak, $end, count($samples));
printf("server descriptors: start %d, peak %d, end %d\n", $fds[0], max($fds), end($fds));
echo "memory flat: ", var_export($end - $third < 32 * 1024, true), "\n";

echo "index: ", $server->check(), "\n";
$exact = 0;
foreach ($accounts as $id => $store) $exact += T\store_matches_records($id, $store) === 'exact';
echo "destinations matching their indexes: $exact of ", count($accounts), "\n";
?>
--EXPECTF--
backup: 16 processes ok, each at least one round: true
  %d rounds in all, %d to %d per process
restore: 10 processes ok, each at least one round: true
  %d rounds in all, %d to %d per process
browse: 10 processes ok, each at least one round: true
  %d rounds in all, %d to %d per process
server VmRSS: start %d kB, after a third %d kB, peak %d kB, end %d kB (%d samples)
server descriptors: start %d, peak %d, end %d
memory flat: true
index: clean
destinations matching their indexes: 16 of 16
