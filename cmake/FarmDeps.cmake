# Third-party libraries, all from Debian packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)

find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
add_library(tinyxml_dep INTERFACE)
target_include_directories(tinyxml_dep INTERFACE ${TINYXML_INCLUDE_DIR})
target_link_libraries(tinyxml_dep INTERFACE ${TINYXML_LIBRARY})

find_package(Boost 1.74 REQUIRED)
