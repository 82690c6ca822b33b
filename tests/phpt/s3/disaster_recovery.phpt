--TEST--
S3: a fresh index server rebuilds every snapshot from the bucket alone (importSnap of each export listed there) and restores them byte for byte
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
$src = ZudTest\temp_dir('src');
sample_tree($src, true);
backup($idx, $src, 'acct', 'SNAP01');
$state1 = tree_state($src);
file_put_contents("$src/top.txt", 'second version');
touch("$src/top.txt", 1700000500);
unlink("$src/docs/sub/deep.bin");
make_tree($src, ['new/file.txt' => 'only in SNAP02']);
backup($idx, $src, 'acct', 'SNAP02');
$state2 = tree_state($src);
$entries = ['SNAP01' => snap_dump($id, 'SNAP01'), 'SNAP02' => snap_dump($id, 'SNAP02')];
unset($idx);

// The machine is lost: a new index server with an empty data directory,
// and only the bucket to go by.
[$root, $pid] = start_private_server();
switch_root($root);
$snaps = [];
foreach (s3_keys($prefix . 'acct/export/') as $key) {
    $snaps[] = basename($key);
}
echo 'exports in the bucket: ', json_encode($snaps), "\n";
$idx = s3_index($id, $prefix);
foreach ($snaps as $snap) {
    $idx->importSnap('/acct/', $snap);
}
foreach (['SNAP01' => $state1, 'SNAP02' => $state2] as $snap => $state) {
    echo "$snap same entries: ", var_export(snap_dump($id, $snap) === $entries[$snap], true), "\n";
    $target = ZudTest\temp_dir('restore');
    restore($idx, 'acct', $snap, $target);
    echo "$snap restored byte for byte: ", var_export(tree_state($target) === $state, true), "\n";
}
stop_private_server($pid);
?>
--EXPECT--
exports in the bucket: ["SNAP01","SNAP02"]
SNAP01 same entries: true
SNAP01 restored byte for byte: true
SNAP02 same entries: true
SNAP02 restored byte for byte: true
