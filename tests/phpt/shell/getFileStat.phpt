--TEST--
SnapIndex::getFileStat returns the recorded details of one path, or null
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/browse.inc';

$id = ZudTest\account_id();
fill_browse_snapshot($id);
$idx = ZudTest\new_index($id);

foreach ([
    'file two levels down' => ['/home/u/docs/a.txt', '/home/u'],
    'path with a trailing slash (kept in the result)' => ['/home/u/docs/a.txt', '/home/u/'],
    'file at the top' => ['/home/u/top.txt', '/home/u'],
    'directory' => ['/home/u/docs', '/home/u'],
    'directory with a trailing slash' => ['/home/u/docs/', '/home/u'],
    'file three levels down' => ['/home/u/docs/sub/c.txt', '/home/u'],
    'link' => ['/home/u/link', '/home/u'],
    'prefix cut by length, not compared' => ['/home/uc', '/home/u'],
    'missing file' => ['/home/u/docs/zz.txt', '/home/u'],
    'snapshot root' => ['/home/u', '/home/u'],
] as $what => [$file_path, $path]) {
    $e = $idx->getFileStat($file_path, $path, 'SNAP01');
    echo "$what: ", $e === null ? 'null' : json_encode($e), "\n";
}
echo 'unknown snapshot: ', json_encode($idx->getFileStat('/home/u/top.txt', '/home/u', 'NOSUCH')), "\n";
?>
--EXPECT--
file two levels down: {"path":"\/home\/u\/docs\/a.txt","user":"alice","group":"staff","mtime":1700000001,"size":5,"mode":33188}
path with a trailing slash (kept in the result): {"path":"\/home\/u\/\/docs\/a.txt","user":"alice","group":"staff","mtime":1700000001,"size":5,"mode":33188}
file at the top: {"path":"\/home\/u\/top.txt","user":"alice","group":"staff","mtime":1700000006,"size":9,"mode":33188}
directory: {"path":"\/home\/u\/docs","user":"alice","group":"staff","mtime":1700000100,"size":4096,"mode":16877}
directory with a trailing slash: {"path":"\/home\/u\/docs","user":"alice","group":"staff","mtime":1700000100,"size":4096,"mode":16877}
file three levels down: {"path":"\/home\/u\/docs\/sub\/c.txt","user":"bob","group":"wheel","mtime":1700000004,"size":7,"mode":33188}
link: {"path":"\/home\/u\/link","user":"alice","group":"staff","mtime":1700000005,"size":8,"mode":41471}
prefix cut by length, not compared: {"path":"\/home\/u\/c","user":"carol","group":"staff","mtime":1700000007,"size":10,"mode":33188}
missing file: null
snapshot root: null
unknown snapshot: null
