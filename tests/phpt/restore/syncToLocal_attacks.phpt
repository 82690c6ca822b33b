--TEST--
SnapIndex::syncToLocal as root into a tree its owner controls: planted links are replaced, not followed; snapshot paths that leave the destination are refused
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip the attacks matter when restoring as root'); ?>
--FILE--
<?php
require __DIR__ . '/../lib/restore.inc';
use function ZudTest\{temp_dir, tree, show_tree, restore, item};
use const ZudTest\SNAP_PATH;

$outside = temp_dir('outside');
file_put_contents("$outside/secret", 'top secret');
chmod("$outside/secret", 0600);
touch("$outside/secret", 1600000000);
mkdir("$outside/dir");
$before = tree($outside);

// The tree's owner links the names the snapshot holds to the outside: a
// directory, a file of the same size and time as the link's target, and a
// local directory holding a link, removed with flag 4.
$store = temp_dir('store');
$id = ZudTest\account_id();
ZudTest\fill_snapshot($id, $store, [
    'dir' => [040777, 4096, 1600000000, 'daemon', 'users'],
    'dir/planted.txt' => [0100666, 5, 1600000000, 'daemon', 'users'],
    'secret' => [0100666, 10, 1600000000, 'daemon', 'users'],
]);
$d = temp_dir('home');
symlink("$outside/dir", "$d/dir");
symlink("$outside/secret", "$d/secret");
mkdir("$d/extra");
symlink($outside, "$d/extra/escape");
restore(ZudTest\restore_index($id, $store), [item(SNAP_PATH, $d, 4)]);
show_tree($d);
var_dump(tree($outside) === $before);

// Entries an imported snapshot could hold.
foreach (['..', '.', '/etc', 'x/..'] as $path) {
    $store = temp_dir('store');
    $id = ZudTest\account_id();
    ZudTest\fill_snapshot($id, $store, ['x' => [040755, 4096, 1600000000],
                                        $path => [0100644, 4, 1600000000]]);
    echo "$path: ";
    restore(ZudTest\restore_index($id, $store), [item(SNAP_PATH, temp_dir('home'))]);
}
var_dump(tree($outside) === $before);
?>
--EXPECT--
returned NULL
  dir d0777 daemon:users
  dir/planted.txt f0666 daemon:users 5 'xxxxx'
  secret f0666 daemon:users 10 'xxxxxxxxxx'
bool(true)
..: Exception(0): Unsafe path in backup ..: it could lead outside the destination
.: Exception(0): Unsafe path in backup .: it could lead outside the destination
/etc: Exception(0): Unsafe path in backup /etc: it could lead outside the destination
x/..: Exception(0): Unsafe path in backup x/..: it could lead outside the destination
bool(true)
