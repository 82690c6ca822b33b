--TEST--
SnapIndex::__construct makes the workspace directory dozorurur, with one trailing "/" of the path dropped
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';
use ZudUrivi\SnapIndex;

umask(022);
$dest = new ZudTest\Destination();
foreach (['' => 'no slash', '/' => 'one slash', '//' => 'two slashes'] as $suffix => $what) {
    $ws = ZudTest\temp_dir();
    $idx = new SnapIndex(ZudTest\account_id(), 4, 10, $dest, '/p.so', $ws . $suffix, '');
    $made = "$ws/dozorurur";
    printf("%s: dir %s mode %o, entries in workspace: %s\n", $what, var_export(is_dir($made), true),
           fileperms($made) & 0777, implode(',', array_diff(scandir($ws), ['.', '..'])));
}

// An existing directory is reused.
$ws = ZudTest\temp_dir();
mkdir("$ws/dozorurur");
touch("$ws/dozorurur/kept");
$idx = new SnapIndex(ZudTest\account_id(), 4, 10, $dest, '/p.so', $ws, '');
var_dump(file_exists("$ws/dozorurur/kept"));
// A missing workspace is made with its parents, each 0755.
$idx = new SnapIndex(ZudTest\account_id(), 4, 10, $dest, '/p.so', "$ws/missing/parent", '');
foreach (['missing', 'missing/parent', 'missing/parent/dozorurur'] as $d) {
    printf("%s: dir %s mode %o\n", $d, var_export(is_dir("$ws/$d"), true), fileperms("$ws/$d") & 0777);
}
// One that cannot be made (a file stands in the way) is no error here: the
// operations that write there say so.
touch("$ws/file");
$idx = new SnapIndex(ZudTest\account_id(), 4, 10, $dest, '/p.so', "$ws/file/ws", '');
echo "constructed\n";
?>
--EXPECT--
no slash: dir true mode 755, entries in workspace: dozorurur
one slash: dir true mode 755, entries in workspace: dozorurur
two slashes: dir true mode 755, entries in workspace: dozorurur
bool(true)
missing: dir true mode 755
missing/parent: dir true mode 755
missing/parent/dozorurur: dir true mode 755
constructed
