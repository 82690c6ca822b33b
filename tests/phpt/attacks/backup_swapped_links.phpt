--TEST--
Root backs up a tree whose owner swaps a directory and a file with links to root-only places while the backup runs: nothing outside the tree is stored, and the skips are logged
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip the attack needs a root backup and a second user: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/attacks.inc';
use ZudTest as T;

$outside = T\secret_dir(100);
$home = T\tenant_dir('home');
for ($i = 0; $i < 100; $i++) T\make_files($home, ["d/mine-$i" => "mine $i\n"]);
T\make_files($home, ['f' => "mine\n"]);
symlink($outside, "$home/l");
symlink("$outside/secret-0", "$home/fl");
T\give_to_tenant($home);

$store = T\temp_dir('store');
$log = T\temp_dir('log') . '/backup.log';
$id = T\account_id();
// The tenant swaps d <-> l and f <-> fl; root backs the tree up again and
// again meanwhile, until a backup has met a swap between listing a name and
// opening it (a skip in the log).  How soon that happens depends on how the
// two processes share the machine's cores, so the bound is generous.
$skip_patterns = ['directory was deleted while scanning', 'vanished while reading'];
$swapper = new T\Swapper(60, [["$home/d", "$home/l"], ["$home/f", "$home/fl"]]);
$runs = 0;
$outcomes = [];
while ($swapper->running() && $runs < 2000
       && ($runs < 3 || !T\log_lines($log, $skip_patterns))) {
    $runs++;
    try {
        T\backup_index($id, T\local_plugin(), $store, $log)
            ->syncToRemote([T\element($home, '/acct/SNAP01')], '/acct/SNAP01', 'SNAP01');
    } catch (\Throwable $e) {
        // Code 101 reports a directory swapped away while the scan ran.
        if ($e->getCode() !== 101) $outcomes[$e->getMessage()] = true;
    }
    foreach (T\snap_entries($id, 'SNAP01') as $path => $e) {
        if (str_contains($path, 'secret-')) {
            $outcomes["entry of outside file: $path"] = true;
        }
    }
}
echo "swaps made: ", $swapper->finish() > 0 ? 'yes' : 'no', "\n";
echo "backups run: ", $runs > 1 ? 'several' : $runs, "\n";
echo "stored contents from outside: ", T\leaked_contents($store), "\n";
ksort($outcomes);
echo "failures and leaks: ", $outcomes ? implode('; ', array_keys($outcomes)) : 'none', "\n";
$skips = T\log_lines($log, $skip_patterns);
echo "skips logged: ", count($skips) > 0 ? 'yes' : 'no', "\n";
?>
--EXPECT--
swaps made: yes
backups run: several
stored contents from outside: 0
failures and leaks: none
skips logged: yes
