# Helpers shared by the project's CMake files.

# Collects every C and C++ source file below the given folders (relative to the project root).
function(vellicor_glob_sources out)
    set(patterns)
    foreach(dir IN LISTS ARGN)
        list(APPEND patterns
            ${PROJECT_SOURCE_DIR}/${dir}/*.cpp
            ${PROJECT_SOURCE_DIR}/${dir}/*.c)
    endforeach()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${patterns})
    list(SORT files)
    set(${out} ${files} PARENT_SCOPE)
endfunction()
