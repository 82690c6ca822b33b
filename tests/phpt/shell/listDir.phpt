--TEST--
SnapIndex::listDir returns a SnapIterator over one directory of the snapshot
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/browse.inc';

$id = ZudTest\account_id();
fill_browse_snapshot($id);
$idx = ZudTest\new_index($id);

foreach ([
    'root (file_path equals path)' => ['/home/u', '/home/u'],
    'docs' => ['/home/u/docs', '/home/u'],
    'docs with trailing slashes on both' => ['/home/u/docs/', '/home/u/'],
    'docs/sub' => ['/home/u/docs/sub', '/home/u'],
    'a directory the snapshot lacks' => ['/home/u/none', '/home/u'],
] as $what => [$file_path, $path]) {
    echo "$what:\n";
    show_iterator($idx->listDir($file_path, $path, 'SNAP01'));
}

echo "unknown snapshot:\n";
$it = $idx->listDir('/home/u', '/home/u', 'NOSUCH');
var_dump($it instanceof ZudUrivi\SnapIterator, $it->hasNext(), $it->getNext());

echo "one entry in full:\n";
$it = $idx->listDir('/home/u/docs', '/home/u', 'SNAP01');
var_dump($it->getNext());
?>
--EXPECT--
root (file_path equals path):
  /home/u/c carol:staff 1700000007 10 100644
  /home/u/docs alice:staff 1700000100 4096 40755
  /home/u/link alice:staff 1700000005 8 120777
  /home/u/top.txt alice:staff 1700000006 9 100644
docs:
  /home/u/docs/a.txt alice:staff 1700000001 5 100644
  /home/u/docs/b.txt : 1700000002 6 100600
  /home/u/docs/sub bob:wheel 1700000003 4096 40700
docs with trailing slashes on both:
  /home/u/docs/a.txt alice:staff 1700000001 5 100644
  /home/u/docs/b.txt : 1700000002 6 100600
  /home/u/docs/sub bob:wheel 1700000003 4096 40700
docs/sub:
  /home/u/docs/sub/c.txt bob:wheel 1700000004 7 100644
a directory the snapshot lacks:
unknown snapshot:
bool(true)
bool(false)
NULL
one entry in full:
array(6) {
  ["path"]=>
  string(18) "/home/u/docs/a.txt"
  ["user"]=>
  string(5) "alice"
  ["group"]=>
  string(5) "staff"
  ["mtime"]=>
  int(1700000001)
  ["size"]=>
  int(5)
  ["mode"]=>
  int(33188)
}
