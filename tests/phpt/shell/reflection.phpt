--TEST--
Reflection shows the module's classes, constants and registered parameters
--EXTENSIONS--
zudurivi
--FILE--
<?php
function type_text(?ReflectionType $t): string { return $t === null ? '-' : (string)$t; }

$ext = new ReflectionExtension('zudurivi');
echo $ext->getName(), ' ', $ext->getVersion(), ' functions:', count($ext->getFunctions()), "\n";
echo implode(',', $ext->getClassNames()), "\n";

foreach (['ZudUrivi\SnapIndex', 'ZudUrivi\SnapIterator', 'Voriv\Destination'] as $name) {
    $c = new ReflectionClass($name);
    printf("%s%s parent:%s interfaces:%d abstract:%d final:%d properties:%d\n",
        $c->isInterface() ? 'interface ' : 'class ', $name,
        $c->getParentClass() ? $c->getParentClass()->getName() : '-',
        count($c->getInterfaceNames()), $c->isAbstract() && !$c->isInterface(), $c->isFinal(),
        count($c->getProperties()));
    foreach ($c->getMethods() as $m) {
        $params = [];
        foreach ($m->getParameters() as $p) {
            $params[] = sprintf('%s $%s%s%s%s', type_text($p->getType()), $p->getName(),
                $p->isOptional() ? ' optional' : '', $p->isPassedByReference() ? ' &' : '',
                $p->isVariadic() ? ' ...' : '');
        }
        printf("  %s %s(%s): %s required:%d\n",
            implode(' ', Reflection::getModifierNames($m->getModifiers())), $m->getName(), implode(', ', $params), type_text($m->getReturnType()),
            $m->getNumberOfRequiredParameters());
    }
}

$c = new ReflectionClass('ZudUrivi\SnapIndex');
foreach ($c->getReflectionConstants() as $k) {
    echo $k->getName(), '=', var_export($k->getValue(), true), "\n";
}
var_dump(ZudUrivi\SnapIndex::SNAP_INDEX_LOG_VERBOSE, ZudUrivi\SnapIndex::SNAP_INDEX_LOG_MESSAGE);

try {
    $ctor = new ReflectionMethod('ZudUrivi\SnapIterator', '__construct');
    var_dump($ctor->isPrivate(), $ctor->isConstructor());
    new ZudUrivi\SnapIterator();
} catch (Error $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
?>
--EXPECT--
zudurivi 1.0 functions:0
ZudUrivi\SnapIterator,ZudUrivi\SnapIndex,Voriv\Destination
class ZudUrivi\SnapIndex parent:- interfaces:0 abstract:0 final:0 properties:0
  public __construct(string $id, int $thread_number, int $queue_item_number, object $destination, string $so_path, string $workspace_path): - required:6
  public setLogger(string $log_file_name, int $log_verbosity_level): - required:2
  public syncToRemote(?array $sync_params, string $source_path, string $snap_name): - required:3
  public syncToLocal(?array $sync_params, string $source_path, string $snap_name): - required:3
  public removeSnap(): - required:0
  public getFileStat(): - required:0
  public listDir(): - required:0
  public getUsage(): - required:0
  public importSnap(): - required:0
  public static exportDB(): - required:0
  public static importDB(): - required:0
  public printFull(): - required:0
  public printSnap(): - required:0
  public listSnaps(): array required:0
class ZudUrivi\SnapIterator parent:- interfaces:0 abstract:0 final:0 properties:0
  private __construct(): - required:0
  public getNext(): ?array required:0
  public hasNext(): bool required:0
  public rewind(): bool required:0
interface Voriv\Destination parent:- interfaces:0 abstract:0 final:0 properties:0
  abstract public copyFileToRemote(string $source, string $destination): - required:2
  abstract public copyFileToLocal(string $source, string $destination): - required:2
  abstract public removeFile(string $file): - required:1
  abstract public removeDir(string $directory): - required:1
SNAP_INDEX_FAILED_DOWNLOAD=100
SNAP_INDEX_FAILED_UPLOAD=101
SNAP_INDEX_LOG_NOTICE=1
SNAP_INDEX_LOG_ERROR=2
SNAP_INDEX_LOG_DEBUG=4
SNAP_INDEX_LOG_VERBOSE=16
SNAP_INDEX_LOG_MESSAGE=8
int(16)
int(8)
bool(true)
bool(true)
Error: Call to private ZudUrivi\SnapIterator::__construct() from global scope
