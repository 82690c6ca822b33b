--TEST--
SnapIndex::syncToRemote stops when "setSize" cannot be called, leaving no thread and no lock
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/backup.inc';

$src = ZudTest\temp_dir('src');
ZudTest\make_files($src, ['a.txt' => 'abc']);
$dest = ZudTest\temp_dir('dest');
$id = ZudTest\account_id();
$idx = ZudTest\backup_index($id, ZudTest\local_plugin(), $dest, threads: 8);
$snap = '/acct/SNAP01';

class NoSetSize {}
class Throwing { function setSize(int $size) { throw new LogicException("refused $size"); } }
class Recording { public array $sizes = [];
                  function setSize(int $size) { $this->sizes[] = $size; return 'ignored'; } }

$second = new Recording();
foreach ([new NoSetSize(), new Throwing()] as $item) {
    echo get_class($item), ": ";
    ZudTest\show_throw(fn() => $idx->syncToRemote([
        ZudTest\element($src, $snap, ['snap_item' => $item]),
        ZudTest\element($src, "$snap/again", ['snap_item' => $second]),
    ], $snap, 'SNAP01'));
    echo "  threads: ", ZudTest\thread_count(), "\n";
}
// The element after the failing one was not processed, nothing was exported.
var_dump($second->sizes, ZudTest\files_below("$dest/acct/export"));

// The lock was released: the next backup runs, and its item hears the size.
$idx->syncToRemote([ZudTest\element($src, $snap, ['snap_item' => $second])], $snap, 'SNAP01');
echo "sizes: ", implode(',', $second->sizes), "  threads: ", ZudTest\thread_count(), "\n";

// The previous exception of the throwing case is the script's own.
try {
    $idx->syncToRemote([ZudTest\element($src, $snap, ['snap_item' => new Throwing()])], $snap, 'SNAP01');
} catch (Exception $e) {
    echo $e->getMessage(), " <- ", get_class($e->getPrevious()), ": ", $e->getPrevious()->getMessage(), "\n";
}
?>
--EXPECT--
NoSetSize: Exception(0): Unable to set snapshot item size
  threads: 1
Throwing: Exception(0): Unable to set snapshot item size [previous LogicException]
  threads: 1
array(0) {
}
array(0) {
}
sizes: 3  threads: 1
Unable to set snapshot item size <- LogicException: refused 3
