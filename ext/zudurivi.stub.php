<?php

/**
 * What scripts see of the zudurivi extension.  zudurivi_arginfo.h is generated
 * from this file by gen_arginfo.sh; the method tables and the class constants
 * are registered by hand in the sources.
 *
 * Methods declared without parameters here take arguments all the same: their
 * handlers parse them, reflection reports none.  Every declared parameter is
 * required (no defaults), whatever the handler accepts.
 */

namespace ZudUrivi {

class SnapIndex
{
    public function __construct(string $id, int $thread_number, int $queue_item_number, object $destination, string $so_path, string $workspace_path) {}

    /** @return bool */
    public function setLogger(string $log_file_name, int $log_verbosity_level) {}

    /** @return null */
    public function syncToRemote(?array $sync_params, string $source_path, string $snap_name) {}

    /** @return null */
    public function syncToLocal(?array $sync_params, string $source_path, string $snap_name) {}

    /** @return bool|null */
    public function removeSnap() {}

    /** @return array|null */
    public function getFileStat() {}

    /** @return SnapIterator */
    public function listDir() {}

    /** @return int */
    public function getUsage() {}

    /** @return null */
    public function importSnap() {}

    /** @return null */
    public static function exportDB() {}

    /** @return null */
    public static function importDB() {}

    /** @return null */
    public function printFull() {}

    /** @return null */
    public function printSnap() {}
}

class SnapIterator
{
    private function __construct() {}

    public function getNext(): ?array {}

    public function hasNext(): bool {}

    public function rewind(): bool {}
}

}

namespace Voriv {

interface Destination
{
    /** @return mixed */
    public function copyFileToRemote(string $source, string $destination);

    /** @return mixed */
    public function copyFileToLocal(string $source, string $destination);

    /** @return mixed */
    public function removeFile(string $file);

    /** @return mixed */
    public function removeDir(string $directory);
}

}
