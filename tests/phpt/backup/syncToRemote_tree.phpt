--TEST--
SnapIndex::syncToRemote stores a real tree: contents, links, directory sizes, the export file
--EXTENSIONS--
zudurivi
posix
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
$dest = ZudTest\temp_dir('dest');
ZudTest\make_files($src, [
    'a.txt' => '0123456789',          // 10
    'docs/b.txt' => '12345',          // 5
    'docs/deep/c.txt' => 'abc',       // 3
    'docs/deep/empty.txt' => '',      // 0
    'empty' => null,
]);
symlink('docs/b.txt', "$src/ln");     // 10 bytes of target
posix_mkfifo("$src/fifo", 0644);

class Item { public array $sizes = [];
             function setSize(int $size) { $this->sizes[] = $size; } }
$item = new Item();

$id = ZudTest\account_id();
$idx = ZudTest\backup_index($id, ZudTest\local_plugin(), $dest);
$snap = '/acct/SNAP01';
$idx->syncToRemote([ZudTest\element($src, $snap, ['snap_item' => $item])], $snap, 'SNAP01');
echo "setSize: ", implode(',', $item->sizes), "\n";

echo "snapshot:\n";
ZudTest\show_snap($id, 'SNAP01');
$entries = ZudTest\snap_entries($id, 'SNAP01');

echo "destination:\n";
$lines = [];
foreach (ZudTest\files_below($dest) as $f) {
    if (str_starts_with($f, 'acct/files/')) {
        // Each content lies under the id its snapshot entry points at.
        $owner = array_keys(array_filter($entries, fn($e) => "acct/files/{$e['id']}" === $f));
        $lines[] = "  content of '" . implode(',', $owner) . "': " . var_export(file_get_contents("$dest/$f"), true);
    } else {
        $lines[] = "  $f";
    }
}
sort($lines);
echo implode("\n", $lines), "\n";

// The export lists every entry once, each directory before its contents.
$paths = ZudTest\export_file_paths("$dest/acct/export/SNAP01");
$sorted = $paths;
sort($sorted);
var_dump($sorted === array_keys($entries));
var_dump(array_search('docs', $paths) < array_search('docs/deep', $paths),
         array_search('docs/deep', $paths) < array_search('docs/deep/c.txt', $paths));

// Nothing is left in the workspace's export folder.
var_dump(glob(ZudTest\root() . "/phpt-ws-*/dozorurur/export/{$id}_*"));

// Browsing sees the same snapshot.
$st = $idx->getFileStat("/r/docs/deep", "/r", 'SNAP01');
echo "getFileStat docs/deep: size {$st['size']} mode ", decoct($st['mode']), "\n";
?>
--EXPECT--
setSize: 28
snapshot:
  '/' 40755 28
  'a.txt' 100644 10
  'docs' 40755 8
  'docs/b.txt' 100644 5
  'docs/deep' 40755 3
  'docs/deep/c.txt' 100644 3
  'docs/deep/empty.txt' 100644 0
  'empty' 40755 0
  'ln' 120777 10 -> docs/b.txt
destination:
  acct/export/SNAP01
  content of 'a.txt': '0123456789'
  content of 'docs/b.txt': '12345'
  content of 'docs/deep/c.txt': 'abc'
  content of 'docs/deep/empty.txt': ''
bool(true)
bool(true)
bool(true)
array(0) {
}
getFileStat docs/deep: size 3 mode 40755
