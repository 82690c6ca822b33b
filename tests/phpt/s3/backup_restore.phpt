--TEST--
S3: a backup stores every content once under the account folder, an unchanged backup uploads nothing, a restore is byte for byte with modes and times
--EXTENSIONS--
zudurivi
--SKIPIF--
<?php require __DIR__ . '/s3.inc'; s3_skip(); ?>
--FILE--
<?php
require __DIR__ . '/s3.inc';

$prefix = s3_prefix();
$id = ZudTest\account_id();
$idx = s3_index($id, $prefix, '&multipart_threshold=5M&part_size=5M');
$log = ZudTest\temp_dir('log') . '/s3.log';
$idx->setLogger($log, LOG_ALL);
$src = ZudTest\temp_dir('src');
sample_tree($src, true);

backup($idx, $src, 'acct', 'SNAP01');
echo 'first backup uploads: ', uploads_logged($log), "\n";
echo "bucket:\n  ", implode("\n  ", s3_layout($prefix)), "\n";
[$status, $uploads] = s3_request('GET', '', 'prefix=' . rawurlencode($prefix) . '&uploads=');
echo 'no multipart upload left: ', var_export($status === 200 && !str_contains($uploads, '<Upload>'), true), "\n";

file_put_contents($log, '');
$before = rgw_requests();
backup($idx, $src, 'acct', 'SNAP02');
$requests = rgw_requests() - $before;
echo 'unchanged backup uploads: ', uploads_logged($log), "\n";
// The tests of this folder run one at a time, so every request counted is ours.
echo 'unchanged backup requests (the export only): ', $requests, "\n";
echo 'exports: ', json_encode(array_values(preg_grep('#/export/#', s3_layout($prefix)))), "\n";

// One changed file travels alone.
file_put_contents("$src/docs/a.txt", 'changed', FILE_APPEND);
file_put_contents($log, '');
backup($idx, $src, 'acct', 'SNAP03');
echo 'after one change uploads: ', uploads_logged($log), "\n";

$target = ZudTest\temp_dir('restore');
restore($idx, 'acct', 'SNAP03', $target);
echo 'restored byte for byte: ', var_export(tree_state($target) === tree_state($src), true), "\n";
$stat = stat("$target/top.txt");
printf("top.txt mode %o mtime %d\n", $stat['mode'] & 07777, $stat['mtime']);
echo 'errors logged: ', preg_match_all('/\[ERROR/', file_get_contents($log)), "\n";
?>
--EXPECT--
first backup uploads: 7
bucket:
  acct/export/SNAP01
  acct/files/{id}
  acct/files/{id}
  acct/files/{id}
  acct/files/{id}
  acct/files/{id}
  acct/files/{id}
  acct/files/{id}
no multipart upload left: true
unchanged backup uploads: 0
unchanged backup requests (the export only): 1
exports: ["acct\/export\/SNAP01","acct\/export\/SNAP02"]
after one change uploads: 1
restored byte for byte: true
top.txt mode 600 mtime 1700000000
errors logged: 0
