--TEST--
A null for a string parameter beyond the declared ones gets the engine's notice with the parsed type (regression: the notice read past the method's argument information)
--EXTENSIONS--
zudurivi
--FILE--
<?php
set_error_handler(function ($no, $msg) { echo "notice: $msg\n"; return true; });
$calls = [
    // Against a root with no server, so that nothing is exported (into "/")
    // and the outcome does not depend on the folder's other tests.
    'exportDB(null)' => function () {
        $root = getenv('ZUDURIVI_ROOT');
        putenv('ZUDURIVI_ROOT=' . sys_get_temp_dir() . '/null_arguments_no_server');
        try {
            ZudUrivi\SnapIndex::exportDB(null);
        } finally {
            putenv("ZUDURIVI_ROOT=$root");
        }
    },
    'importDB level null' => fn() => ZudUrivi\SnapIndex::importDB('/nonexistent',
                                                                 sys_get_temp_dir() . '/null_arguments.log', null),
    'constructor hash null' => fn() => new ZudUrivi\SnapIndex(str_repeat('a', 41), 1, 1,
                                                             new stdClass, 'x', sys_get_temp_dir(), null),
];
foreach ($calls as $name => $call) {
    echo "$name\n";
    try { $call(); } catch (Throwable $e) { echo '  ', get_class($e), "\n"; }
}
@unlink(sys_get_temp_dir() . '/null_arguments.log');
?>
--EXPECT--
exportDB(null)
notice: ZudUrivi\SnapIndex::exportDB(): Passing null to parameter #1 of type string is deprecated
  Exception
importDB level null
notice: ZudUrivi\SnapIndex::importDB(): Passing null to parameter #3 of type int is deprecated
constructor hash null
notice: ZudUrivi\SnapIndex::__construct(): Passing null to parameter #7 of type string is deprecated
  Exception
