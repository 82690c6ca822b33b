--TEST--
SnapIndex::syncToRemote of the file-system root below the snapshot's root: the element's own directory is recorded, so a walk from the snapshot's top (a whole restore, the export) reaches what lies below it
--EXTENSIONS--
zudurivi
posix
--SKIPIF--
<?php if (posix_geteuid() !== 0) die('skip restores set owners: run as root'); ?>
--FILE--
<?php
require __DIR__ . '/../lib/restore.inc';
use ZudTest as T;

$src = T\temp_dir('src');
T\make_files($src, ['a.txt' => 'abc', 'd/b.txt' => 'xy']);
// Only the way down to $src is scanned: every other name below "/" is
// excluded, the directories on the way and $src's tree are included.
$parts = explode('/', trim($src, '/'));
$include = [];
for ($i = 1; $i < count($parts); $i++) $include[] = implode('/', array_slice($parts, 0, $i)) . '/';
$include[] = implode('/', $parts) . '/***';
$store = T\temp_dir('store');
$id = T\account_id();
T\show_throw(fn() => T\backup_index($id, T\local_plugin(), $store)->syncToRemote(
    [T\element('/', '/acct/SNAP01/sys', ['include' => $include, 'exclude' => ['*']])],
    '/acct/SNAP01', 'SNAP01'));
$entries = T\snap_entries($id, 'SNAP01');
$rel = 'sys/' . implode('/', $parts);
echo "element entry: ", isset($entries['sys']) ? $entries['sys']['mode'] : 'missing', "\n";
var_dump(isset($entries["$rel/a.txt"]), isset($entries["$rel/d/b.txt"]));
$exported = T\export_file_paths("$store/acct/export/SNAP01");
var_dump(in_array("$rel/d/b.txt", $exported, true));

$dest = T\temp_dir('dest');
T\restore(T\restore_index($id, $store), [T\item('/acct/SNAP01', $dest)], '/acct/SNAP01', 'SNAP01');
echo T\compare_trees($src, "$dest/sys$src"), "\n";
?>
--EXPECT--
no exception
element entry: 40755
bool(true)
bool(true)
bool(true)
returned NULL
same
