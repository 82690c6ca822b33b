--TEST--
SnapIndex::syncToRemote applies the include and exclude patterns to files and directories
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
ZudTest\make_files($src, [
    'a.log' => 'a', 'keep.txt' => 'k',
    'docs/b.log' => 'b', 'docs/c.log' => 'c', 'docs/d.txt' => 'd',
    'tmp/x.txt' => 'x', 'tmp/keep.txt' => 'k',
    'all/e.bin' => 'e', 'all/sub/f.bin' => 'f',
]);
$log = ZudTest\temp_dir('log') . '/backup.log';
$id = ZudTest\account_id();
$idx = ZudTest\backup_index($id, ZudTest\local_plugin(), ZudTest\temp_dir('dest'), $log);
$snap = '/acct/SNAP01';
$idx->syncToRemote([ZudTest\element("$src/", $snap, [
    // '*' matches across "/"; one leading "/" of a pattern is ignored.
    'exclude' => ['*.log', '/tmp', 'all/*'],
    // An include wins over the excludes; an excluded directory is not
    // entered, so 'tmp/keep.txt' cannot come back; 'all/***' brings back the
    // directory 'all' and everything below it.
    'include' => ['docs/b.log', 'tmp/keep.txt', 'all/***'],
])], $snap, 'SNAP01');
ZudTest\show_snap($id, 'SNAP01');
$excluded = preg_replace('/^.*The file \'' . preg_quote($src, '/') . '\/?(.*)\' has been excluded$/', '$1',
                         preg_grep('/has been excluded/', file($log, FILE_IGNORE_NEW_LINES)));
sort($excluded);
echo "excluded: ", implode(' ', $excluded), "\n";
?>
--EXPECT--
  '/' 40755 5
  'all' 40755 2
  'all/e.bin' 100644 1
  'all/sub' 40755 1
  'all/sub/f.bin' 100644 1
  'docs' 40755 2
  'docs/b.log' 100644 1
  'docs/d.txt' 100644 1
  'keep.txt' 100644 1
excluded: a.log docs/c.log tmp
