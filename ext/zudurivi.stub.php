<?php

/**
 * What scripts see of the zudurivi extension.  zudurivi_arginfo.h is generated
 * from this file by gen_arginfo.sh; the method tables and the class constants
 * are registered by hand in the sources.
 *
 * For IDE users: the declarations below are what reflection reports, and they
 * are kept so on purpose; they are not the whole story.  The constructor
 * declares six parameters and takes a seventh (the snapshot hash); the
 * methods declared without parameters take arguments all the same (their
 * handlers parse them); and every declared parameter reads as required, even
 * where the method has a default (setLogger's level).  Each method's comment
 * gives the parameters it really takes, as docs/php-api.md describes them.
 * listSnaps was added later and declares what it takes and returns.
 */

namespace ZudUrivi {

class SnapIndex
{
    /**
     * Takes seven arguments: the seventh, the snapshot hash (empty or 24
     * characters; backups need a non-empty one), is not declared.
     * @param string $id
     * @param int $thread_number
     * @param int $queue_item_number
     * @param object $destination
     * @param string $so_path
     * @param string $workspace_path
     * @param string $hash_val (seventh, undeclared)
     */
    public function __construct(string $id, int $thread_number, int $queue_item_number, object $destination, string $so_path, string $workspace_path) {}

    /**
     * The level may be left out (default 10: errors and messages), although
     * reflection reports it as required.
     * @param string $log_file_name
     * @param int $log_verbosity_level = 10
     * @return bool
     */
    public function setLogger(string $log_file_name, int $log_verbosity_level) {}

    /**
     * $sync_params must be an array: null is refused, although declared nullable.
     * @return null
     */
    public function syncToRemote(?array $sync_params, string $source_path, string $snap_name) {}

    /**
     * $sync_params must be an array: null is refused, although declared nullable.
     * @return null
     */
    public function syncToLocal(?array $sync_params, string $source_path, string $snap_name) {}

    /**
     * Takes (string $source_path, string $snap_name, bool $cleanup = true).
     * @param string $source_path
     * @param string $snap_name
     * @param bool $cleanup = true
     * @return bool|null
     */
    public function removeSnap() {}

    /**
     * Takes (string $file_path, string $path, string $snap_name).
     * @param string $file_path
     * @param string $path
     * @param string $snap_name
     * @return array|null
     */
    public function getFileStat() {}

    /**
     * Takes (string $file_path, string $path, string $snap_name).
     * @param string $file_path
     * @param string $path
     * @param string $snap_name
     * @return SnapIterator
     */
    public function listDir() {}

    /** @return int */
    public function getUsage() {}

    /**
     * Takes (string $file_path, string $snap_name).
     * @param string $file_path
     * @param string $snap_name
     * @return null
     */
    public function importSnap() {}

    /**
     * Takes (string $export_path, string $log_file_name = ?, int $log_verbosity_level = 10).
     * @param string $export_path
     * @param string $log_file_name
     * @param int $log_verbosity_level = 10
     * @return null
     */
    public static function exportDB() {}

    /**
     * Takes (string $import_path, string $log_file_name = ?, int $log_verbosity_level = 10).
     * @param string $import_path
     * @param string $log_file_name
     * @param int $log_verbosity_level = 10
     * @return null
     */
    public static function importDB() {}

    /** @return null */
    public function printFull() {}

    /**
     * Takes (string $snap_name).
     * @param string $snap_name
     * @return null
     */
    public function printSnap() {}

    /**
     * The account's snapshots in the index's order, each as
     * ['name' => string, 'hash' => string].  Raises when the index server
     * cannot be asked (never an empty array for a failed exchange).
     * @return array<int, array{name: string, hash: string}>
     */
    public function listSnaps(): array {}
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
