<?php
/*
 * zudurivi end to end: back up a tree, change one file, back up again (only the
 * changed file travels), browse the snapshot, restore it into a fresh directory
 * and compare the result with the source, byte for byte and attribute by
 * attribute.
 *
 *   php -d extension=zudurivi.so examples/backup_restore.php \
 *       --plugin=/path/libzudurivi_local.so --work=/tmp/zud-demo [--source=DIR] [--files=N]
 *
 * With --s3 the destination is an S3 bucket instead of a directory: pass the
 * `s3` plug-in as --plugin and its authentication data (an s3://bucket/prefix?...
 * string, see plugins/s3/README.md) in the environment variable
 * ZUDURIVI_S3_AUTH, which keeps the secret off the command line.
 *
 * The index server (dozorurur) must be listening; scripts/main_job.sh starts a
 * private one (and with --s3 a private Ceph gateway).  Pass --follow to print
 * the log as the backups run.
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
$auth = null;
if (isset($o['s3'])) {
    $auth = getenv('ZUDURIVI_S3_AUTH');
    if ($auth === false || $auth === '') {
        fwrite(STDERR, "--s3 needs the s3 plug-in's authentication data in ZUDURIVI_S3_AUTH\n");
        exit(2);
    }
}
$files = (int)opt($o, 'files', 2000);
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
$snap = 'snap.0001';
$snapPath = "/accounts/demo/$snap";  // the snapshot's root on the destination
$log = "$work/zudurivi.log";
@unlink($log);

$index = new SnapIndex($account, 8, 64, new Destination($auth ?? $dest), $plugin, $ws, $hash);
$verbosity = SnapIndex::SNAP_INDEX_LOG_ERROR | SnapIndex::SNAP_INDEX_LOG_MESSAGE
           | SnapIndex::SNAP_INDEX_LOG_VERBOSE;
$index->setLogger($log, $verbosity);
$follow = isset($o['follow']);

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
    $t = microtime(true);
    $index->syncToRemote($params, $snapPath, $snap);
    $secs = microtime(true) - $t;
    if ($follow) passthru('tail -n 5 ' . escapeshellarg($log));
    return [count_uploads($log) - $before, $secs, $item->size];
}

$tree = describe_tree($source);
$regular = count(array_filter($tree, fn($r) => isset($r['sha1'])));
printf("source: %s (%d entries, %d files)\n", $source, count($tree), $regular);
printf("destination: %s\n", $auth === null ? $dest : preg_replace('/\?.*/', '', $auth));

[$up1, $t1, $size1] = backup($index, $source, $snapPath, $snap, $follow, $log);
printf("first backup:  %5d files uploaded, %8.3f s, tree size %d bytes\n", $up1, $t1, $size1);

// Change one file: new content, new size, new time.
$changed = null;
foreach ($tree as $rel => $row) {
    if (isset($row['sha1'])) { $changed = "$source/$rel"; break; }
}
file_put_contents($changed, "changed at " . microtime(true) . "\n", FILE_APPEND);
[$up2, $t2] = backup($index, $source, $snapPath, $snap, $follow, $log);
printf("second backup: %5d files uploaded, %8.3f s (changed: %s)\n", $up2, $t2, basename($changed));

// Browse.
$iter = $index->listDir($source, $source, $snap);
$top = 0;
while ($iter->hasNext()) { $iter->getNext(); $top++; }
$stat = $index->getFileStat($changed, $source, $snap);
printf("browse: %d entries at the top level; %s is %d bytes, mode %o\n",
       $top, $stat['path'], $stat['size'], $stat['mode']);
printf("usage: %d bytes stored\n", $index->getUsage());

// Restore into a fresh directory and compare.
$target = "$restore/" . date('Ymd-His');
mkdir($target, 0755, true);
$t = microtime(true);
$index->syncToLocal([[
    'source' => $snapPath,
    'destination' => $target,
    'exclude' => [],
    'include' => [],
    'flags' => 0,
]], $snapPath, $snap);
$t3 = microtime(true) - $t;
printf("restore:       %8.3f s into %s\n", $t3, $target);

$want = describe_tree($source);
$got = describe_tree($target);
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

$ok = $up2 == 1 && $diff === [];
printf("summary: %d entries compared, %d differences, second backup uploaded %d file(s): %s\n",
       count($want), count($diff), $up2, $ok ? 'PASS' : 'FAIL');
foreach (array_slice($diff, 0, 20) as $d) echo "  $d\n";
exit($ok ? 0 : 1);
