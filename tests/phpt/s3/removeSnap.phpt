--TEST--
S3: removeSnap with cleanup deletes the objects no other snapshot refers to and the export; the rest restores
--EXTENSIONS--
zudurivi
--SKIPIF--
<?php require __DIR__ . '/s3.inc'; s3_skip(); ?>
--FILE--
<?php
require __DIR__ . '/s3.inc';

$prefix = s3_prefix();
$idx = s3_index(ZudTest\account_id(), $prefix);
$s1 = ZudTest\temp_dir('src');
make_tree($s1, ['shared.txt' => 'shared by both', 'only1.txt' => 'one', 'sub/deep.txt' => 'deep']);
$s2 = ZudTest\temp_dir('src');
make_tree($s2, ['shared.txt' => 'shared by both', 'only2.txt' => 'two!']);
backup($idx, $s1, 'acct', 'SNAP01');
backup($idx, $s2, 'acct', 'SNAP02');
$before = s3_keys($prefix);
echo "before:\n  ", implode("\n  ", s3_layout($prefix)), "\n";

echo 'remove SNAP01 with cleanup: ';
var_dump($idx->removeSnap('/acct/SNAP01', 'SNAP01'));
echo "after:\n  ", implode("\n  ", s3_layout($prefix)), "\n";
echo 'nothing new appeared: ', var_export(array_diff(s3_keys($prefix), $before) === [], true), "\n";
$target = ZudTest\temp_dir('restore');
restore($idx, 'acct', 'SNAP02', $target);
echo 'SNAP02 restored byte for byte: ', var_export(tree_state($target) === tree_state($s2), true), "\n";

// Removing the last snapshot leaves the account folder empty.
$idx->removeSnap('/acct/SNAP02', 'SNAP02');
echo 'after the last: ', json_encode(s3_layout($prefix)), "\n";
?>
--EXPECT--
before:
  acct/export/SNAP01
  acct/export/SNAP02
  acct/files/{id}
  acct/files/{id}
  acct/files/{id}
  acct/files/{id}
remove SNAP01 with cleanup: NULL
after:
  acct/export/SNAP02
  acct/files/{id}
  acct/files/{id}
nothing new appeared: true
SNAP02 restored byte for byte: true
after the last: []
