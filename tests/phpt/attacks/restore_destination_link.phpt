--TEST--
Root restores into a destination whose last component the tenant made a link to elsewhere: the restore is refused before anything is written there
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip the attack needs a root restore and a second user: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/attacks.inc';
use ZudTest as T;

$outside = T\temp_dir('outside');
file_put_contents("$outside/file", 'root data');
$before = T\tree($outside);

$store = T\temp_dir('store');
$id = T\account_id();
T\fill_snapshot($id, $store, [
    'planted.txt' => [0100644, 5, 1600000000, T\TENANT, T\TENANT_GROUP],
    'sub' => [040755, 4096, 1600000000, T\TENANT, T\TENANT_GROUP],
    'sub/more.txt' => [0100644, 4, 1600000000, T\TENANT, T\TENANT_GROUP],
]);
$home = T\tenant_dir('home');
T\tenant_run(['ln', '-s', $outside, "$home/rest"]);
T\tenant_run(['ln', '-s', "$outside/file", "$home/one"]);
T\tenant_run(['mkdir', "$home/real", "$home/real/x"]);
T\tenant_run(['ln', '-s', "$home/real", "$home/parent"]);

$cases = [
    'whole snapshot into a link' => [T\SNAP_PATH, "$home/rest"],
    'whole snapshot into a link/' => [T\SNAP_PATH, "$home/rest/"],
    'a directory into a link' => [T\SNAP_PATH . '/sub', "$home/rest"],
    'a file onto a link to a file' => [T\SNAP_PATH . '/planted.txt', "$home/one"],
    'a file into a link to a directory' => [T\SNAP_PATH . '/planted.txt', "$home/rest/"],
];
foreach ($cases as $what => [$source, $dest]) {
    echo "$what: ";
    T\restore(T\restore_index($id, $store), [T\item($source, $dest, 6)]);
}
var_dump(T\tree($outside) === $before);
// A link above the last component is the caller's own path and is followed.
echo "through a linked parent: ";
T\restore(T\restore_index($id, $store), [T\item(T\SNAP_PATH . '/sub', "$home/parent/x")]);
T\show_tree("$home/real");
?>
--EXPECTF--
whole snapshot into a link: Exception(0): Refusing the destination %s/rest: it is a symbolic link
whole snapshot into a link/: Exception(0): Refusing the destination %s/rest/: it is a symbolic link
a directory into a link: Exception(0): Refusing the destination %s/rest: it is a symbolic link
a file onto a link to a file: Exception(0): Refusing the destination %s/one: it is a symbolic link
a file into a link to a directory: Exception(0): Refusing the destination %s/rest/: it is a symbolic link
bool(true)
through a linked parent: returned NULL
  x d0755 nobody:nogroup
  x/more.txt f0644 nobody:nogroup 4 'xxxx'
