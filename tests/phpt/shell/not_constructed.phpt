--TEST--
A SnapIndex whose constructor did not complete, and clones, cannot reach native state
--EXTENSIONS--
zudurivi
--FILE--
<?php
require __DIR__ . '/../lib/common.inc';
use ZudUrivi\SnapIndex;

class Skipping extends SnapIndex
{
    public function __construct() {}
}

class Swallowing extends SnapIndex
{
    public function __construct(string $ws)
    {
        $root = getenv('ZUDURIVI_ROOT');
        putenv('ZUDURIVI_ROOT=' . ZudTest\temp_dir('root'));  // no server there
        try {
            parent::__construct(ZudTest\account_id(), 4, 10, new ZudTest\Destination(), '/p.so', $ws, '');
        } catch (Exception $e) {
            echo 'swallowed: ', $e->getMessage(), "\n";
        } finally {
            putenv("ZUDURIVI_ROOT=$root");
        }
    }
}

$objects = [
    'constructor skipped' => new Skipping(),
    'constructor failed' => new Swallowing(ZudTest\temp_dir()),
    'made without constructor' => (new ReflectionClass(SnapIndex::class))->newInstanceWithoutConstructor(),
];
foreach ($objects as $what => $o) {
    echo "$what:\n";
    foreach ([
        'setLogger' => fn() => $o->setLogger('/tmp/never.log'),
        'getUsage' => fn() => $o->getUsage(),
        'listDir' => fn() => $o->listDir('/a', '/a', 'SNAP01'),
        'getFileStat' => fn() => $o->getFileStat('/a/b', '/a', 'SNAP01'),
        'printFull' => fn() => $o->printFull(),
        'printSnap' => fn() => $o->printSnap('SNAP01'),
    ] as $method => $call) {
        echo "  $method: ";
        ZudTest\show_throw($call);
    }
}

echo "iterator made without listDir:\n";
$bare = (new ReflectionClass(ZudUrivi\SnapIterator::class))->newInstanceWithoutConstructor();
var_dump($bare->hasNext(), $bare->getNext(), $bare->rewind());

$idx = ZudTest\new_index();
$it = $idx->listDir('/a', '/a', 'SNAP01');
ZudTest\show_throw(fn() => clone $idx);
ZudTest\show_throw(fn() => clone $it);
?>
--EXPECT--
swallowed: Unable to connect to the ZudUrivi server
constructor skipped:
  setLogger: Exception(0): The SnapIndex object is not constructed
  getUsage: Exception(0): The SnapIndex object is not constructed
  listDir: Exception(0): The SnapIndex object is not constructed
  getFileStat: Exception(0): The SnapIndex object is not constructed
  printFull: Exception(0): The SnapIndex object is not constructed
  printSnap: Exception(0): The SnapIndex object is not constructed
constructor failed:
  setLogger: Exception(0): The SnapIndex object is not constructed
  getUsage: Exception(0): The SnapIndex object is not constructed
  listDir: Exception(0): The SnapIndex object is not constructed
  getFileStat: Exception(0): The SnapIndex object is not constructed
  printFull: Exception(0): The SnapIndex object is not constructed
  printSnap: Exception(0): The SnapIndex object is not constructed
made without constructor:
  setLogger: Exception(0): The SnapIndex object is not constructed
  getUsage: Exception(0): The SnapIndex object is not constructed
  listDir: Exception(0): The SnapIndex object is not constructed
  getFileStat: Exception(0): The SnapIndex object is not constructed
  printFull: Exception(0): The SnapIndex object is not constructed
  printSnap: Exception(0): The SnapIndex object is not constructed
iterator made without listDir:
bool(false)
NULL
bool(false)
Error(0): Trying to clone an uncloneable object of class ZudUrivi\SnapIndex
Error(0): Trying to clone an uncloneable object of class ZudUrivi\SnapIterator
