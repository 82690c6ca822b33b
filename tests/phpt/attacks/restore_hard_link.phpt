--TEST--
Root restores with flags 0 into a tree whose owner planted a hard link to another user's file of the same size and time: that file keeps its owner, mode and contents, and the tree gets a file of its own
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip the attack needs a root restore and a second user: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/attacks.inc';
use ZudTest as T;

// Another user's file the tenant may read and write (protected_hardlinks
// lets them link it), of the size and time of the snapshot's entry.
$outside = T\temp_dir('outside');
chmod($outside, 0755);
file_put_contents("$outside/victim", 'root data');
chmod("$outside/victim", 0666);
touch("$outside/victim", 1600000000);
clearstatcache();
$victim_before = array_intersect_key(stat("$outside/victim"), array_flip(['uid', 'gid', 'mode', 'size', 'mtime']));

$store = T\temp_dir('store');
$id = T\account_id();
T\fill_snapshot($id, $store, [
    'f' => [0100600, 9, 1600000000, T\TENANT, T\TENANT_GROUP],
    'd' => [040700, 4096, 1600000000, T\TENANT, T\TENANT_GROUP],
    'd/g' => [0100600, 9, 1600000000, T\TENANT, T\TENANT_GROUP],
]);
$home = T\tenant_dir('home');
T\tenant_run(['mkdir', "$home/d"]);
T\tenant_run(['ln', "$outside/victim", "$home/f"]);
T\tenant_run(['ln', "$outside/victim", "$home/d/g"]);
$log = T\temp_dir('log') . '/restore.log';
$idx = T\restore_index($id, $store);
$idx->setLogger($log, 31);
T\restore($idx, [T\item(T\SNAP_PATH, $home)]);

clearstatcache();
$victim_after = array_intersect_key(stat("$outside/victim"), array_flip(['uid', 'gid', 'mode', 'size', 'mtime']));
var_dump($victim_after === $victim_before);
echo "victim: ", file_get_contents("$outside/victim"), ", links ", stat("$outside/victim")['nlink'], "\n";
T\show_tree($home);
echo "kept as equal: ", count(T\log_lines($log, ['equal to the file in the destination'])), "\n";
?>
--EXPECT--
returned NULL
bool(true)
victim: root data, links 1
  d d0700 nobody:nogroup
  d/g f0600 nobody:nogroup 9 'xxxxxxxxx'
  f f0600 nobody:nogroup 9 'xxxxxxxxx'
kept as equal: 0
