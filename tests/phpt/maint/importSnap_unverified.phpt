--TEST--
SnapIndex::importSnap does not trust that imported contents are still stored: after a removal with cleanup deleted them, the next backup uploads them again and the imported snapshot restores
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/maint.inc';

$dest = ZudTest\temp_dir('dest');
$id = ZudTest\account_id();
$src = ZudTest\temp_dir('src');
make_tree($src, ['a.txt' => 'first file', 'docs/b.txt' => str_repeat('b', 5000)]);
$idx = dest_index($id, $dest);
backup($idx, $src, 'acct', 'SNAP01');
$export = file_get_contents("$dest/acct/export/SNAP01");
$contents = fn() => count(array_filter(files_below($dest), fn($f) => str_starts_with($f, 'acct/files/')));
echo "after the backup: contents on the destination: ", $contents(), "\n";

// The removal with cleanup deletes the contents and the export file.
var_dump($idx->removeSnap('/acct/SNAP01', 'SNAP01'));
echo "after the removal: contents: ", $contents(), ", records: ", count(full_dump($id)), "\n";

// The old export comes back (a copy kept elsewhere) and is imported.
file_put_contents("$dest/acct/export/SNAP01", $export);
var_dump($idx->importSnap('/acct', 'SNAP01'));
$states = array_count_values(array_map(fn($l) => 'state ' . explode(' ', $l)[5], full_dump($id)));
echo "imported records: ", json_encode($states), "\n";

// The next backup of the same tree cannot reuse what it cannot know is
// stored: it uploads both files again, under the imported records' ids.
backup($idx, $src, 'acct', 'SNAP02');
echo "after the next backup: contents: ", $contents(), "\n";
$records = full_dump($id);
$states = array_count_values(array_map(fn($l) => 'state ' . explode(' ', $l)[5] . ' refs ' . explode(' ', $l)[4],
                                       $records));
echo "records: ", json_encode($states), "\n";

// Both snapshots restore byte for byte.
foreach (['SNAP01', 'SNAP02'] as $snap) {
    $target = ZudTest\temp_dir('restore');
    echo "restore $snap: ";
    ZudTest\show_throw(fn() => restore($idx, 'acct', $snap, $target));
    echo "  same tree: ", var_export(tree_state($target) === tree_state($src), true), "\n";
}

// A backup after that reuses the contents again: nothing more is uploaded.
$before = files_below($dest);
backup($idx, $src, 'acct', 'SNAP03');
echo "third backup uploaded: ", count(array_diff(files_below($dest), $before)) - 1, " contents\n";
?>
--EXPECT--
after the backup: contents on the destination: 2
NULL
after the removal: contents: 0, records: 0
NULL
imported records: {"state 1":2}
after the next backup: contents: 2
records: {"state 2 refs 2":2}
restore SNAP01: no exception
  same tree: true
restore SNAP02: no exception
  same tree: true
third backup uploaded: 0 contents
