--TEST--
S3: the gateway killed with SIGKILL in the middle of a backup fails the backup for what was not stored; after a restart a rerun stores the rest and the snapshot restores byte for byte
--EXTENSIONS--
zudurivi
--SKIPIF--
<?php require __DIR__ . '/s3.inc'; s3_skip(); ?>
--FILE--
<?php
require __DIR__ . '/s3.inc';

$prefix = s3_prefix();
$id = ZudTest\account_id();
// Few short retries, so the files after the kill fail fast.
$extra = '&attempts=2&retry_seconds=2&connect_timeout=2&low_speed_time=5';
$src = ZudTest\temp_dir('src');
$files = [];
for ($i = 0; $i < 600; $i++) {
    $files[sprintf('d%02d/f%04d.dat', $i % 13, $i)] = random_bytes(2000 + $i);
}
make_tree($src, $files);
$log = ZudTest\temp_dir('log') . '/s3.log';
touch($log);

// The backup runs in a child process; the gateway is killed under it once
// it has stored some of the files.  The backup is held still (SIGSTOP) while
// the gateway dies, so that the kill lands in its middle however fast or
// slow the uploads go: at most its four workers' uploads are in flight.
$code = sprintf('require %s; $idx = s3_index(%s, %s, %s); $idx->setLogger(%s, LOG_ALL);'
              . ' try { backup($idx, %s, "acct", "SNAP01"); echo "completed"; }'
              . ' catch (Exception $e) { echo get_class($e), "(", $e->getCode(), "): ", $e->getMessage(); }',
                var_export(__DIR__ . '/s3.inc', true), var_export($id, true), var_export($prefix, true),
                var_export($extra, true), var_export($log, true), var_export($src, true));
$child = proc_open([PHP_BINARY, '-n', '-d', 'extension=' . ZudTest\build_dir() . '/ext/zudurivi.so', '-r', $code],
                   [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
$child_pid = proc_get_status($child)['pid'];
for ($t = 0; $t < 6000 && uploads_logged($log) < 120; $t++) {
    usleep(20000);
}
exec("kill -STOP $child_pid");
rgw_control('kill-rgw');
exec("kill -CONT $child_pid");
$out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
proc_close($child);
rgw_control('start-rgw');
echo 'first run: ', preg_replace('#/\S+#', '<file>', $out), "\n";
$text = file_get_contents($log);
$failed = preg_match_all('/upload failed, file/', $text);
$tried = uploads_logged($log);
echo 'some stored before the kill: ', var_export($tried - $failed >= 100, true), "\n";
echo 'some failed after it: ', var_export($failed > 0, true), "\n";
echo 'secret in the log: ', var_export(str_contains($text, rgw('SECRET_KEY')), true), "\n";

// The rerun uploads what the first did not store, and nothing twice.
file_put_contents($log, '');
$idx = s3_index($id, $prefix, $extra);
$idx->setLogger($log, LOG_ALL);
backup($idx, $src, 'acct', 'SNAP01');
$again = uploads_logged($log);
echo 'rerun uploaded only what was missing: ', var_export($again === $failed, true), "\n";
echo 'objects: ', count(s3_keys($prefix . 'acct/files/')), "\n";
$target = ZudTest\temp_dir('restore');
restore($idx, 'acct', 'SNAP01', $target);
echo 'restored byte for byte: ', var_export(tree_state($target) === tree_state($src), true), "\n";
?>
--EXPECTF--
first run: Exception(%d): %s
some stored before the kill: true
some failed after it: true
secret in the log: false
rerun uploaded only what was missing: true
objects: 600
restored byte for byte: true
