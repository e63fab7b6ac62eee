# Fuzz targets of the archive codecs, the archive tables, whole archives and the patch appliers.
kestrave_add_fuzz_target(fuzz_scomp_decompress
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_scomp_decompress.cpp
    LIBS kestrave_tesral)
kestrave_add_fuzz_target(fuzz_pkware_explode
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pkware_explode.cpp
    LIBS kestrave_tesral)
kestrave_add_fuzz_target(fuzz_patch_apply
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_patch_apply.cpp
    LIBS kestrave_core)
kestrave_add_fuzz_target(fuzz_tsr_tables
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tsr_tables.cpp
    LIBS kestrave_tesral)
kestrave_add_fuzz_target(fuzz_sector_read
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sector_read.cpp
    LIBS kestrave_tesral)
kestrave_add_fuzz_target(fuzz_tsr_archive
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tsr_archive.cpp
    LIBS kestrave_tesral)
