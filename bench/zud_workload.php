<?php
/*
 * One zudurivi workload of the backup benchmark, timed from inside PHP.
 *
 *   php -n -d extension=zudurivi.so bench/zud_workload.php --op=OP
 *       --plugin=SO --dest=DIR --ws=DIR --snap=NAME [--threads=N] [--queue=N]
 *       [--source=DIR] [--target=DIR]
 *
 * --auth-env=VAR instead of --dest gives the plug-in the authentication data
 * in the environment variable VAR (the s3 plug-in's, which holds a secret).
 *
 *   OP backup   syncToRemote of --source as snapshot NAME
 *      restore  syncToLocal of snapshot NAME into --target (flags 0: entries
 *               whose size and time agree are kept)
 *      remove   removeSnap of snapshot NAME with cleanup
 *
 * The index server must be listening under ZUDURIVI_ROOT.  Prints one JSON
 * line: the call's wall time and this process's CPU time, context switches
 * and peak resident size (worker threads included).
 */

use ZudUrivi\SnapIndex;

final class BenchDestination implements Voriv\Destination
{
    public function __construct(private string $root) {}
    public function getAuthData() { return $this->root; }
    public function copyFileToRemote($source, $destination) {}
    public function copyFileToLocal($source, $destination) {}
    public function removeFile($file) {}
    public function removeDir($directory) {}
}

final class BenchSnapItem
{
    public int $size = -1;
    public function setSize($size) { $this->size = $size; }
}

// The same account and hash in every run, so that every snapshot of a round
// belongs to one account and restores pass the hash check.
const ACCOUNT = 'bench-account-0000000000000000000000000000';
const HASH = 'b3nchb3nchb3nchb3nchb3nc';
const ACCOUNT_FOLDER = '/bench/';

function fail(string $msg): never
{
    fwrite(STDERR, "zud_workload: $msg\n");
    exit(2);
}

function usage_now(): array
{
    $u = getrusage();
    return [
        'user' => $u['ru_utime.tv_sec'] + $u['ru_utime.tv_usec'] / 1e6,
        'sys' => $u['ru_stime.tv_sec'] + $u['ru_stime.tv_usec'] / 1e6,
        'vcsw' => $u['ru_nvcsw'],
        'ivcsw' => $u['ru_nivcsw'],
    ];
}

$o = getopt('', ['op:', 'plugin:', 'dest:', 'ws:', 'snap:', 'threads:', 'queue:',
                 'source:', 'target:', 'log:', 'auth-env:']);
if (isset($o['auth-env'])) {
    $o['dest'] = getenv($o['auth-env']) ?: fail("{$o['auth-env']} is not set");
}
foreach (['op', 'plugin', 'dest', 'ws', 'snap'] as $k) {
    if (!isset($o[$k])) fail("--$k is required");
}
$op = $o['op'];
$snap = $o['snap'];
$snapPath = ACCOUNT_FOLDER . $snap;
$threads = (int)($o['threads'] ?? 8);
$queue = (int)($o['queue'] ?? 128);

@mkdir($o['ws'], 0755, true);
$index = new SnapIndex(ACCOUNT, $threads, $queue, new BenchDestination($o['dest']),
                       $o['plugin'], $o['ws'], HASH);
if (isset($o['log'])) {
    $index->setLogger($o['log'], SnapIndex::SNAP_INDEX_LOG_ERROR);
}

$before = usage_now();
$t0 = hrtime(true);
$extra = [];
switch ($op) {
    case 'backup':
        $source = $o['source'] ?? fail('--source is required for backup');
        $item = new BenchSnapItem();
        $index->syncToRemote([[
            'source' => rtrim($source, '/'),
            'destination' => $snapPath,
            'exclude' => [],
            'include' => [],
            'snap_item' => $item,
        ]], $snapPath, $snap);
        $extra['tree_size'] = $item->size;
        break;
    case 'restore':
        $target = $o['target'] ?? fail('--target is required for restore');
        @mkdir($target, 0755, true);
        $index->syncToLocal([[
            'source' => $snapPath,
            'destination' => rtrim($target, '/'),
            'exclude' => [],
            'include' => [],
            'flags' => 0,
        ]], $snapPath, $snap);
        break;
    case 'remove':
        $index->removeSnap($snapPath, $snap, true);
        break;
    default:
        fail("unknown --op $op");
}
$seconds = (hrtime(true) - $t0) / 1e9;
$after = usage_now();

echo json_encode([
    'op' => $op,
    'snap' => $snap,
    'seconds' => round($seconds, 4),
    'cpu_user' => round($after['user'] - $before['user'], 4),
    'cpu_sys' => round($after['sys'] - $before['sys'], 4),
    'vol_ctx_switches' => $after['vcsw'] - $before['vcsw'],
    'invol_ctx_switches' => $after['ivcsw'] - $before['ivcsw'],
    'peak_rss_kib' => getrusage()['ru_maxrss'],
] + $extra), "\n";
