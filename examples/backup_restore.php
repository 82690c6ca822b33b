<?php
/*
 * zudurivi end to end: back up a tree as snap.0001, change one file, back it
 * up again as snap.0002 (only the changed file travels), list the snapshots,
 * browse them, restore snap.0001 into a fresh directory and compare it with
 * the tree as it was, byte for byte and attribute by attribute, and show that
 * snap.0002 holds the change.
 *
 *   php -d extension=zudurivi.so examples/backup_restore.php \
 *       --plugin=/path/libzudurivi_local.so --work=/tmp/zud-demo [--source=DIR] [--files=N] [--follow] [--s3]
 *
 * With --s3 the destination is an S3 bucket instead of a directory: pass the
 * `s3` plug-in as --plugin and its authentication data (an s3://bucket/prefix?...
 * string, see plugins/s3/README.md) in the environment variable
 * ZUDURIVI_S3_AUTH, which keeps the secret off the command line.
 *
 * The index server (dozorurur) must be listening; scripts/main_job.sh starts a
 * private one (and with --s3 a private Ceph gateway).  --follow prints the log
 * live while the backups and the restore run.
 */

use ZudUrivi\SnapIndex;

// The destination object: getAuthData tells the plug-in where the
// destination lives (the local plug-in: the directory; the s3 plug-in: the
// bucket, endpoint and credentials).  The interface methods are for
// scripts' own use.
final class Destination implements Voriv\Destination
{
    public function __construct(private string $auth) {}
    public function getAuthData() { return $this->auth; }
    public function copyFileToRemote($source, $destination) {}
    public function copyFileToLocal($source, $destination) {}
    public function removeFile($file) {}
    public function removeDir($directory) {}
}

// Receives each backed-up tree's size.
final class SnapItem
{
    public int $size = -1;
    public function setSize($size) { $this->size = $size; }
}

function opt(array $o, string $k, $default) { return $o[$k] ?? $default; }

function generate_tree(string $dir, int $files): void
{
    mt_srand(20261218);
    @mkdir($dir, 0755, true);
    for ($i = 0; $i < $files; $i++) {
        $sub = sprintf('%s/d%02d/e%02d', $dir, $i % 7, $i % 5);
        @mkdir($sub, 0755, true);
        $len = ($i % 11 == 0) ? mt_rand(64 * 1024, 512 * 1024) : mt_rand(0, 8 * 1024);
        $data = '';
        while (strlen($data) < $len) {
            $data .= md5((string)mt_rand(), true);
        }
        file_put_contents(sprintf('%s/f%05d.dat', $sub, $i), substr($data, 0, $len));
    }
    @mkdir("$dir/empty-dir", 0700);
    @symlink('d00/e00', "$dir/link-to-dir");
    @symlink('no/such/target', "$dir/dangling-link");
    touch("$dir/d00/e00", 1700000000);
}

// Every entry below $root (not following links), keyed by relative path.
function describe_tree(string $root): array
{
    $out = [];
    $it = new RecursiveIteratorIterator(
        new RecursiveDirectoryIterator($root, FilesystemIterator::SKIP_DOTS),
        RecursiveIteratorIterator::SELF_FIRST
    );
    foreach ($it as $path => $info) {
        $rel = substr($path, strlen($root) + 1);
        $st = lstat($path);
        $type = $st['mode'] & 0170000;
        $row = ['mode' => $st['mode'], 'uid' => $st['uid'], 'gid' => $st['gid']];
        if ($type == 0100000) {
            $row += ['size' => $st['size'], 'mtime' => $st['mtime'], 'sha1' => sha1_file($path)];
        } elseif ($type == 0120000) {
            $row += ['link' => readlink($path)];
        } elseif ($type == 0040000) {
            $row += ['mtime' => $st['mtime']];
        }
        $out[$rel] = $row;
    }
    ksort($out, SORT_STRING);
    return $out;
}

function count_uploads(string $log): int
{
    if (!is_file($log)) return 0;
    return preg_match_all("/\\[DEBUG L2\\] Uploading '.*' to '.*\\/files\\//", file_get_contents($log));
}

$o = getopt('', ['plugin:', 'work:', 'source:', 'files:', 'follow', 's3']);
$plugin = opt($o, 'plugin', null);
$work = opt($o, 'work', null);
if ($plugin === null || $work === null) {
    fwrite(STDERR, "usage: backup_restore.php --plugin=SO --work=DIR [--source=DIR] [--files=N] [--follow] [--s3]\n");
    exit(2);
}
$files = (int)opt($o, 'files', 2000);
$auth = null;
if (isset($o['s3'])) {
    $auth = getenv('ZUDURIVI_S3_AUTH');
    if ($auth === false || $auth === '') {
        fwrite(STDERR, "--s3 needs the s3 plug-in's authentication data in ZUDURIVI_S3_AUTH\n");
        exit(2);
    }
}
@mkdir($work, 0755, true);
$dest = "$work/destination";
$restore = "$work/restore";
$ws = "$work/workspace";
foreach ([$dest, $restore, $ws] as $d) @mkdir($d, 0755, true);
$source = opt($o, 'source', null);
if ($source === null) {
    $source = "$work/source";
    if (!is_dir($source)) generate_tree($source, $files);
}
$source = rtrim(realpath($source), '/');

$account = str_pad('demo-account-', 42, '0');
$hash = substr(sha1('demo-hash'), 0, 24);
$account_folder = '/accounts/demo';  // on the destination: files/, export/ and the snapshots' roots
$log = "$work/zudurivi.log";
@unlink($log);

$index = new SnapIndex($account, 8, 64, new Destination($auth ?? $dest), $plugin, $ws, $hash);
$verbosity = SnapIndex::SNAP_INDEX_LOG_ERROR | SnapIndex::SNAP_INDEX_LOG_MESSAGE
           | SnapIndex::SNAP_INDEX_LOG_VERBOSE;
$index->setLogger($log, $verbosity);
$follow = isset($o['follow']);

// With --follow, a `tail -F` of the log runs while $fn does, so its lines
// show as they are written.
function with_log_follower(bool $follow, string $log, callable $fn)
{
    if (!$follow) return $fn();
    clearstatcache();
    $from = (is_file($log) ? filesize($log) : 0) + 1;  // what $fn writes, whenever tail opens the file
    $tail = proc_open(['tail', '-c', "+$from", '-s', '0.1', '-F', $log],
                      [0 => ['file', '/dev/null', 'r'], 1 => STDOUT, 2 => ['file', '/dev/null', 'w']], $pipes);
    try {
        return $fn();
    } finally {
        usleep(300000);  // one more poll of tail for the last lines
        proc_terminate($tail);
        proc_close($tail);
    }
}

function backup(SnapIndex $index, string $source, string $snapPath, string $snap, bool $follow, string $log): array
{
    $item = new SnapItem();
    $params = [[
        'source' => $source,
        'destination' => $snapPath,
        'exclude' => [],
        'include' => [],
        'snap_item' => $item,
    ]];
    $before = count_uploads($log);
    $secs = with_log_follower($follow, $log, function () use ($index, $params, $snapPath, $snap) {
        $t = microtime(true);
        $index->syncToRemote($params, $snapPath, $snap);
        return microtime(true) - $t;
    });
    return [count_uploads($log) - $before, $secs, $item->size];
}

function restore(SnapIndex $index, string $source, string $target, string $snapPath, string $snap,
                 bool $follow, string $log): float
{
    $item = ['source' => $source, 'destination' => $target, 'exclude' => [], 'include' => [], 'flags' => 0];
    return with_log_follower($follow, $log, function () use ($index, $item, $snapPath, $snap) {
        $t = microtime(true);
        $index->syncToLocal([$item], $snapPath, $snap);
        return microtime(true) - $t;
    });
}

// Differences between two descriptions of a tree.
function tree_differences(array $want, array $got): array
{
    $diff = [];
    foreach ($want as $rel => $row) {
        if (!isset($got[$rel])) { $diff[] = "missing $rel"; continue; }
        $g = $got[$rel];
        if (($row['mode'] & 0170000) == 0120000) {
            // Link times and modes are not kept by the file system; compare targets.
            if ($g['link'] !== $row['link']) $diff[] = "link differs: $rel";
            continue;
        }
        foreach ($row as $k => $v) {
            if (($g[$k] ?? null) !== $v) $diff[] = "$k differs: $rel";
        }
    }
    foreach ($got as $rel => $row) if (!isset($want[$rel])) $diff[] = "extra $rel";
    return $diff;
}

$tree = describe_tree($source);
$regular = count(array_filter($tree, fn($r) => isset($r['sha1'])));
printf("source:     %s (%d entries, %d files)\n", $source, count($tree), $regular);
printf("dest:       %s\n", $auth === null ? $dest : preg_replace('/\?.*/', '', $auth));

[$snap1, $snap2] = ['snap.0001', 'snap.0002'];
[$path1, $path2] = ["$account_folder/$snap1", "$account_folder/$snap2"];
[$up1, $t1, $size1] = backup($index, $source, $path1, $snap1, $follow, $log);
printf("%s:  %5d files uploaded in %.3f s, tree size %d bytes\n", $snap1, $up1, $t1, $size1);

// Change one file: new content, new size, new time.
$changed_rel = null;
foreach ($tree as $rel => $row) {
    if (isset($row['sha1'])) { $changed_rel = $rel; break; }
}
$changed = "$source/$changed_rel";
file_put_contents($changed, "changed at " . microtime(true) . "\n", FILE_APPEND);
clearstatcache();
[$up2, $t2] = backup($index, $source, $path2, $snap2, $follow, $log);
printf("%s:  %5d file(s) uploaded in %.3f s (changed: %s)\n", $snap2, $up2, $t2, $changed_rel);

$names = array_column($index->listSnaps(), 'name');
printf("snapshots:  %s\n", implode(' ', $names));

// Browse both snapshots.
$iter = $index->listDir($source, $source, $snap2);
$top = 0;
while ($iter->hasNext()) { $iter->getNext(); $top++; }
$old = $index->getFileStat($changed, $source, $snap1);
$new = $index->getFileStat($changed, $source, $snap2);
printf("browse:     %d entries at the top; %s is %d bytes in %s, %d in %s\n",
       $top, basename($changed), $old['size'], $snap1, $new['size'], $snap2);
printf("usage:      %d bytes stored\n", $index->getUsage());

// Restore snap.0001 into a fresh directory and compare it with the tree as it was.
$target = "$restore/$snap1";
@mkdir($target, 0755, true);
$t3 = restore($index, $path1, $target, $path1, $snap1, $follow, $log);
$diff = tree_differences($tree, describe_tree($target));
printf("restore:    %s in %.3f s into %s: %d entries compared, %d differences\n",
       $snap1, $t3, $target, count($tree), count($diff));

// The changed file alone from snap.0002: the new content.
$target2 = "$restore/$snap2";
@mkdir($target2, 0755, true);
restore($index, "$path2/$changed_rel", $target2, $path2, $snap2, $follow, $log);
$holds = sha1_file("$target2/" . basename($changed)) === sha1_file($changed);
printf("%s:  %s\n", $snap2, $holds ? "holds the change ($changed_rel restored equal to the source)"
                                      : "does NOT hold the change");

$ok = $up2 == 1 && $diff === [] && $holds && $names === [$snap1, $snap2];
printf("summary:    %s\n", $ok ? 'PASS' : 'FAIL');
foreach (array_slice($diff, 0, 20) as $d) echo "  $d\n";
exit($ok ? 0 : 1);
