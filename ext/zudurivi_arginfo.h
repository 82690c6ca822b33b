/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: 8cb860646bcfc4743be08ba61d893a1d3f9b5f4a */

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_ZudUrivi_SnapIndex___construct, 0, 0, 6)
	ZEND_ARG_TYPE_INFO(0, id, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, thread_number, IS_LONG, 0)
	ZEND_ARG_TYPE_INFO(0, queue_item_number, IS_LONG, 0)
	ZEND_ARG_TYPE_INFO(0, destination, IS_OBJECT, 0)
	ZEND_ARG_TYPE_INFO(0, so_path, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, workspace_path, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_ZudUrivi_SnapIndex_setLogger, 0, 0, 2)
	ZEND_ARG_TYPE_INFO(0, log_file_name, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, log_verbosity_level, IS_LONG, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_ZudUrivi_SnapIndex_syncToRemote, 0, 0, 3)
	ZEND_ARG_TYPE_INFO(0, sync_params, IS_ARRAY, 1)
	ZEND_ARG_TYPE_INFO(0, source_path, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, snap_name, IS_STRING, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_ZudUrivi_SnapIndex_syncToLocal arginfo_class_ZudUrivi_SnapIndex_syncToRemote

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_ZudUrivi_SnapIndex_removeSnap, 0, 0, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_ZudUrivi_SnapIndex_getFileStat arginfo_class_ZudUrivi_SnapIndex_removeSnap

#define arginfo_class_ZudUrivi_SnapIndex_listDir arginfo_class_ZudUrivi_SnapIndex_removeSnap

#define arginfo_class_ZudUrivi_SnapIndex_getUsage arginfo_class_ZudUrivi_SnapIndex_removeSnap

#define arginfo_class_ZudUrivi_SnapIndex_importSnap arginfo_class_ZudUrivi_SnapIndex_removeSnap

#define arginfo_class_ZudUrivi_SnapIndex_exportDB arginfo_class_ZudUrivi_SnapIndex_removeSnap

#define arginfo_class_ZudUrivi_SnapIndex_importDB arginfo_class_ZudUrivi_SnapIndex_removeSnap

#define arginfo_class_ZudUrivi_SnapIndex_printFull arginfo_class_ZudUrivi_SnapIndex_removeSnap

#define arginfo_class_ZudUrivi_SnapIndex_printSnap arginfo_class_ZudUrivi_SnapIndex_removeSnap

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_ZudUrivi_SnapIndex_listSnaps, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_ZudUrivi_SnapIterator___construct arginfo_class_ZudUrivi_SnapIndex_removeSnap

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_ZudUrivi_SnapIterator_getNext, 0, 0, IS_ARRAY, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_ZudUrivi_SnapIterator_hasNext, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_ZudUrivi_SnapIterator_rewind arginfo_class_ZudUrivi_SnapIterator_hasNext

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Voriv_Destination_copyFileToRemote, 0, 0, 2)
	ZEND_ARG_TYPE_INFO(0, source, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, destination, IS_STRING, 0)
ZEND_END_ARG_INFO()

#define arginfo_class_Voriv_Destination_copyFileToLocal arginfo_class_Voriv_Destination_copyFileToRemote

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Voriv_Destination_removeFile, 0, 0, 1)
	ZEND_ARG_TYPE_INFO(0, file, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Voriv_Destination_removeDir, 0, 0, 1)
	ZEND_ARG_TYPE_INFO(0, directory, IS_STRING, 0)
ZEND_END_ARG_INFO()
